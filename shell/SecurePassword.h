// The fixed password's protected home: the value "Password" (8 enciphered bytes) of
// HKEY_LOCAL_MACHINE\Software\Orvane\Secure, which only root may open.
#pragma once

#include <cstdint>

#include "rfb/vncauth.h"

constexpr char kSecureKey[] = "Software\\Orvane\\Secure";

// The protected value when it is exactly 8 bytes; else the old machine value of the settings key,
// which is moved into the protected key. True when a password was found.
bool ReadSecurePassword(std::uint8_t password[rfb::StoredPasswordSize]);
// Creates the protected key (protecting it again when it exists) and writes the value; on success
// the old machine value of the settings key is deleted.
bool WriteSecurePassword(const std::uint8_t password[rfb::StoredPasswordSize]);
