// The root folder of the layer's state and the fixed areas under it: one system folder for the whole
// machine, shared by every account; an account's own folder only while root never made the system one;
// $HALVEK_ROOT in place of both (tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace win {

enum class RootArea { Registry, Pipes, Sessions, ProgramData, System32 };

// The area's folder name under the root: "registry", "pipes", "sessions", "ProgramData", "System32".
const char* RootAreaName(RootArea area);

// The machine's system folder.
inline constexpr char kSystemFolder[] = "/var/lib/halvek";

// What decides the root folder; empty or null texts count as unset.
struct RootFolderInputs {
  const char* halvekRoot;    // HALVEK_ROOT
  const char* xdgStateHome;  // XDG_STATE_HOME; used only when absolute
  const char* home;          // the user's home folder
  bool superuser;
  bool systemReady = false;  // the system folder is there as root made it (SystemFolderReady)
};

// HALVEK_ROOT (made absolute) when set; else the system folder for the superuser, and for every other
// account once it is ready; else the account's own $XDG_STATE_HOME/halvek, else ~/.local/state/halvek.
// Empty when nothing gives a folder.
std::filesystem::path ChooseRootFolder(const RootFolderInputs& inputs);

// The account's own folder of the inputs (the last choice above); empty when there is none.
std::filesystem::path AccountRootFolder(const char* xdgStateHome, const char* home);

// Whether the folder is a system folder other accounts may use: a real folder of root that only root
// may change, with its shared areas made (PrepareSystemFolder).
bool SystemFolderReady(const std::filesystem::path& folder);

// Root only: makes the folder and its areas with their rights: the folder, registry, ProgramData and
// System32 0755; registry/HKCU, pipes, sessions, temp and ProgramData/Orvane 1777 (every account makes
// its own entries there, as in /tmp, and removes only its own). Existing folders keep what they hold;
// a shared one gets its mode again. 0, or an errno value.
int PrepareSystemFolder(const std::filesystem::path& folder);

// The root folder of this process. With HALVEK_ROOT it is read at each call; without it the choice is
// made once per process (a process never changes worlds midway), root making the system folder then.
std::filesystem::path GetRootFolder();

// Whether this process's root is the machine's system folder (no HALVEK_ROOT, system folder chosen).
bool UsesSystemFolder();

// Where the account uid kept its own root folder while the system folder was absent (its state
// folder, from this process's environment when it runs as that account, and from the account's home
// in the password database), for carrying what it holds over once. Absolute paths, no duplicates.
std::vector<std::filesystem::path> AccountRootFolders(std::uint32_t uid);

// The area's folder, created with its parents when missing. Empty on failure, with the last error set.
std::filesystem::path GetRootArea(RootArea area);

}  // namespace win
