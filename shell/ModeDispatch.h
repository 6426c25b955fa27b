// Runs exactly one mode of the command line and gives the process's exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/res/ResourceModule.h"

class OptionMap;

// What the modes run; tests put their own in place to see which mode ran with what.
struct ModeHandlers {
  std::function<int(const std::string* modeWord, const OptionMap* options, const std::string* handover)> appMain;
  std::function<int()> runService;
  std::function<int(bool on)> switchServiceMode;
  std::function<int(bool silent)> installService;
  std::function<int()> removeService;
  std::function<int(const std::string& resultFile)> clipFilesReader;
  std::function<void()> killInstances;
  std::function<void()> postServiceHelper;
  std::function<bool()> runsAsLocalSystem;
  // One line of standard input, for a password given as "-".
  std::function<std::optional<std::string>()> readPasswordLine;
};

// The program's own: AppMain, the service seams, the tray helpers, standard input.
ModeHandlers DefaultModeHandlers();

// The process runs as LocalSystem (here: as root).
bool RunsAsLocalSystem();

// The partner ID of the halvekvisor option: digits, and '#' only as the first kept character; at
// most 31 characters.
std::string FilterPartnerId(const std::string& value);

// Starts the socket library, picks the text to split (a halvek: link's ID or the command line),
// builds the option map and runs the mode its first word names; the usage box for an unknown one.
int ModeDispatch(win::HINSTANCE instance, const std::string& commandLine,
                 const ModeHandlers& handlers = DefaultModeHandlers());
// The same for the words as the program receives them (already split): they are taken as they
// are; a halvek: link as the first word is read as above.
int ModeDispatch(win::HINSTANCE instance, const std::vector<std::string>& arguments,
                 const ModeHandlers& handlers = DefaultModeHandlers());

// The usage box, and any box of the entry: with HALVEK_AUTOMATION=1 the automation socket is started
// first, as for the first dialog, so that it can be read and answered from outside.
void ShowUsageBox();
int ShowEntryBox(const std::string& text, const std::string& caption, win::UINT type);
