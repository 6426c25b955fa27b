// The entry's two update callbacks: Orvane's installed version from its installer's uninstall key,
// and the installer's start (silent as the system account, else after the user agreed).
#pragma once

#include <string>

#include "gateway/internal/wire/errors.h"

namespace strovin {

class Logger;

// The installer's application identifier, fixed when the installer is built.
inline constexpr const char* kInstallerAppId = "{5B7E2C91-4A3D-4F08-9C6E-1D2A8B3F7E40}";
inline constexpr const char* kUninstallKeyBase = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr const char* kUpdateBoxCaption = "Halvek Remote";

// The version of the Orvane that this program was built and installed with.
inline constexpr const char* kProductVersion = HALVEK_PRODUCT_VERSION;

// "DisplayVersion" of the uninstall key when it is a plain string of at most 64 UTF-16 units; else empty.
std::string InstalledVersion();
// The install mode's record of the installed version there (no installer writes it on this
// platform), and its removal; the system's error text on failure.
wire::Error RecordInstalledVersion();
void ForgetInstalledVersion();

// The consent box's text for that version.
std::string UpdateConsentText(const std::string& version);

// Starts the verified installer (its hash checked again first); failures are logged. asSystem: silent;
// otherwise only after Yes in the consent box (a box no one can answer is No), elevated through
// pkexec. True when the installer (or pkexec) was started.
bool ApplyUpdate(const std::string& path, const std::string& version, const std::string& sha, bool asSystem,
                 Logger* log);

}  // namespace strovin
