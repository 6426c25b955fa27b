// Where Strovin keeps its data in each mode, the per-user folders it builds on, and the carry-over
// of the earlier product's folders.
#pragma once

#include <filesystem>
#include <string>

namespace strovin {

enum class Mode { Normal, Portable, Lumaro };

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config) and cache folder
// ($XDG_CACHE_HOME, else ~/.cache); empty when the environment gives none (relative values count as none).
std::filesystem::path UserConfigDir();
std::filesystem::path UserCacheDir();

// Lumaro: cache/HalvekVoradur; portable: the program's folder; normal: config/Strovin; the program's
// folder when the per-user folder is missing.
std::filesystem::path ChooseDataDir(Mode mode, const std::filesystem::path& exeDir);

// For a data folder named Strovin or HalvekVoradur that does not exist yet: renames FennikGate or
// FennikVoradur beside it into its place. Errors ignored; nothing is copied.
void MigrateOldDataDir(const std::filesystem::path& dataDir);

// Creates the folder and its parents with 0700; false on failure.
bool MakeDataDir(const std::filesystem::path& dataDir);

}  // namespace strovin
