// How Orvane finds and tests Strovin: the registration key with the program's path and version,
// the per-session single-instance mutex, and the information boxes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway/internal/wire/errors.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/Registry.h"

namespace strovin {

inline constexpr const char* kVersion = "0.4.0";
inline constexpr const char* kRegKey = "SOFTWARE\\Orvane\\Gate";
inline constexpr const char* kInstanceMutex = "StrovinInstance";
inline constexpr const char* kBoxTitle = "Strovin";

// An information box with an OK button, brought to the foreground; waits until it is closed.
void ShowMessage(const std::string& title, const std::string& text);

using ShowFn = std::function<void(const std::string& title, const std::string& text)>;

// The mutex when this process is the session's only Strovin; null when another holds it or it
// cannot be created. The caller keeps it for the life of the process.
std::unique_ptr<win::NamedMutex> AcquireSingleInstance();

// Writes AppPath and Version under root (the view is passed on); the system's error text on failure.
wire::Error SetRegValues(win::HKEY root, win::REGSAM view, const std::string& exePath);

// Deletes the old router component's keys under both roots; failures ignored.
void RemoveOldKeys();

// Old keys go, HKEY_CURRENT_USER is written; with installWritten also HKEY_LOCAL_MACHINE, whose
// failure is an error only with quietWritten (else a box says so). Boxes go through show.
wire::Error Register(const std::string& exePath, bool installWritten, bool quietWritten, const ShowFn& show);

// Deletes the key under both roots and the old keys; never fails.
void Unregister();

}  // namespace strovin
