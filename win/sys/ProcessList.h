// Finding processes: the process list (CreateToolhelp32Snapshot's role), image paths, and the mapping of
// the platform's image names to this system's program files ("Strovin.exe" is the file Strovin).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

struct ProcessEntry {
  DWORD pid = 0;
  DWORD parentPid = 0;
  std::string exeFile;    // the image's file name, as the system names it (no folder)
  std::string imagePath;  // empty when this account may not read it
};

std::vector<ProcessEntry> EnumProcesses();
// Every process whose image name matches (ImageNameMatches), in pid order.
std::vector<ProcessEntry> FindProcessesByImageName(std::string_view imageName);

// Whether a platform image name ("Strovin.exe", any case) names the file of a path (".../Strovin").
bool ImageNameMatches(std::string_view imageName, std::string_view path);
// A program path as the platform names it ("/opt/halvek/Strovin.exe") to the file that exists:
// the path itself when it exists, else the path without ".exe" when that exists, else the path.
std::string MapImagePath(const std::string& path);

// QueryFullProcessImageName: 87 for no such process, 5 when this account may not read it.
DWORD QueryFullProcessImageName(DWORD pid, std::string& path);
// This process's image (GetModuleFileName of the program).
std::string CurrentImagePath();

}  // namespace win
