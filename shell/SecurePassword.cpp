/*
 * Reads and writes the fixed password in the protected machine key. A read falls back to the
 * settings key and passes what it finds there to the write, which deletes the old copy last, so a
 * failed move leaves the password readable.
 */
#include "shell/SecurePassword.h"

#include <algorithm>
#include <iterator>

#include "shell/vncProperties.h"
#include "morvex/vncLog.h"
#include "win/sys/RegKey.h"

namespace {

constexpr char kPasswordValue[] = "Password";

// The value when it is exactly 8 bytes.
bool ReadPasswordValue(win::HKEY root, const char* path, std::uint8_t password[rfb::StoredPasswordSize]) {
  win::RegKey key;
  if (key.Open(root, path, win::KEY_QUERY_VALUE) != win::ERROR_SUCCESS) return false;
  std::uint8_t bytes[rfb::StoredPasswordSize] = {};
  win::DWORD type = 0, size = sizeof bytes;
  // size goes in as the buffer's 8 bytes and comes back as the value's length: a 5-byte value is
  // refused and the caller's buffer stays untouched.
  const bool ok = win::RegQueryValueEx(key.Get(), kPasswordValue, &type, bytes, &size) == win::ERROR_SUCCESS &&
                  size == rfb::StoredPasswordSize;
  if (ok) std::copy(std::begin(bytes), std::end(bytes), password);
  std::fill(std::begin(bytes), std::end(bytes), std::uint8_t(0));
  return ok;
}

}  // namespace

bool ReadSecurePassword(std::uint8_t password[rfb::StoredPasswordSize]) {
  if (ReadPasswordValue(win::HKEY_LOCAL_MACHINE, kSecureKey, password)) return true;
  if (!ReadPasswordValue(win::HKEY_LOCAL_MACHINE, kSettingsKey, password)) return false;
  // A failed move does not fail the read; the next read finds the old value and tries again.
  if (WriteSecurePassword(password)) vnclog.Print(LL_DETAIL, VNCLOG("contrasena fija movida a la clave protegida"));
  return true;
}

bool WriteSecurePassword(const std::uint8_t password[rfb::StoredPasswordSize]) {
  win::RegKey key;
  if (key.Create(win::HKEY_LOCAL_MACHINE, kSecureKey, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return false;
  // Protected before the value is written, so no password goes into a key whose protection failed.
  if (win::RegSetKeyProtected(key.Get(), true) != win::ERROR_SUCCESS) return false;
  if (key.SetBinary(kPasswordValue, password, rfb::StoredPasswordSize) != win::ERROR_SUCCESS) return false;
  win::RegKey old;
  if (old.Open(win::HKEY_LOCAL_MACHINE, kSettingsKey, win::KEY_SET_VALUE) == win::ERROR_SUCCESS)
    old.DeleteValue(kPasswordValue);
  return true;
}
