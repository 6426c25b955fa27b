// The root folder of the layer's machine-wide state ($HALVEK_ROOT) and the fixed areas under it.
#pragma once

#include <filesystem>

namespace win {

enum class RootArea { Registry, Pipes, Sessions, ProgramData, System32 };

// The area's folder name under the root: "registry", "pipes", "sessions", "ProgramData", "System32".
const char* RootAreaName(RootArea area);

// What decides the root folder; empty or null texts count as unset.
struct RootFolderInputs {
  const char* halvekRoot;    // HALVEK_ROOT
  const char* xdgStateHome;  // XDG_STATE_HOME; used only when absolute
  const char* home;          // the user's home folder
  bool superuser;
};

// HALVEK_ROOT (made absolute) when set; else /var/lib/halvek for the superuser; else
// $XDG_STATE_HOME/halvek, else ~/.local/state/halvek. Empty when nothing gives a folder.
std::filesystem::path ChooseRootFolder(const RootFolderInputs& inputs);

// The root folder for this process's environment, read at each call; not created.
std::filesystem::path GetRootFolder();

// The area's folder, created with its parents when missing. Empty on failure, with the last error set.
std::filesystem::path GetRootArea(RootArea area);

}  // namespace win
