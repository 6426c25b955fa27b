// The entry's two update callbacks: Orvane's installed version from its installer's uninstall key,
// and the installer's start (silent as the system account, else after the user agreed).
#pragma once

#include <string>

namespace strovin {

class Logger;

// The installer's application identifier, fixed when the installer is built.
inline constexpr const char* kInstallerAppId = "{5B7E2C91-4A3D-4F08-9C6E-1D2A8B3F7E40}";
inline constexpr const char* kUninstallKeyBase = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr const char* kUpdateBoxCaption = "Halvek Remote";

// "DisplayVersion" of the uninstall key when it is a plain string of at most 64 UTF-16 units; else empty.
std::string InstalledVersion();

// The consent box's text for that version.
std::string UpdateConsentText(const std::string& version);

// Starts the verified installer (its hash checked again first); failures are logged. asSystem: silent;
// otherwise only after Yes in the consent box, started as this user (the layer's "runas").
void ApplyUpdate(const std::string& path, const std::string& version, const std::string& sha, bool asSystem,
                 Logger* log);

}  // namespace strovin
