// Data folder choice and carry-over.
#include "gateway/cmd/strovin/DataFolders.h"

#include <cstdlib>
#include <system_error>

namespace strovin {
namespace {

// Picks the data folder from the mode and the environment, moves an older folder into its place
// and creates what is missing. An absolute value in the variable wins; a relative one gives an
// empty path without trying HOME, and an empty base makes ChooseDataDir fall back to the program's
// folder. The carry-over must come before MakeDataDir, since it does nothing once the new folder
// exists.
std::filesystem::path FromEnv(const char* var, const char* homeSub) {
  if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
    std::filesystem::path p(v);
    return p.is_absolute() ? p : std::filesystem::path();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / homeSub;
}

}  // namespace

std::filesystem::path UserConfigDir() { return FromEnv("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path UserCacheDir() { return FromEnv("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path ChooseDataDir(Mode mode, const std::filesystem::path& exeDir) {
  switch (mode) {
    case Mode::Lumaro: {
      const auto base = UserCacheDir();
      return base.empty() ? exeDir : base / "HalvekVoradur";
    }
    case Mode::Portable:
      return exeDir;
    case Mode::Normal:
      break;
  }
  const auto base = UserConfigDir();
  return base.empty() ? exeDir : base / "Strovin";
}

void MigrateOldDataDir(const std::filesystem::path& dataDir) {
  const std::string last = dataDir.filename().string();
  const char* oldName = last == "Strovin" ? "FennikGate" : last == "HalvekVoradur" ? "FennikVoradur" : nullptr;
  if (oldName == nullptr) return;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under the new name counts as
  // present and stops the rename.
  if (std::filesystem::exists(std::filesystem::symlink_status(dataDir, ec))) return;
  const auto old = dataDir.parent_path() / oldName;
  if (!std::filesystem::is_directory(old, ec)) return;
  std::filesystem::rename(old, dataDir, ec);
}

bool MakeDataDir(const std::filesystem::path& dataDir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dataDir, ec)) return true;
  // Each folder made here gets 0700; the parents of a per-user folder are the user's own.
  std::filesystem::path built;
  // For /home/u/.config/Strovin this tries /, /home, /home/u and so on; parts that exist keep
  // their permissions.
  for (const auto& part : dataDir) {
    built /= part;
    if (std::filesystem::exists(built, ec)) continue;
    if (!std::filesystem::create_directory(built, ec)) return false;
    std::filesystem::permissions(built, std::filesystem::perms::owner_all, ec);
  }
  // A plain file under the last name passes the loop as existing, so this test is what reports the
  // failure.
  return std::filesystem::is_directory(dataDir, ec);
}

}  // namespace strovin
