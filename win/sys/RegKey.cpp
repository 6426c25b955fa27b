// RegKey: ownership of one key handle and the typed value helpers.
#include "win/sys/RegKey.h"

#include <utility>

namespace win {

// Closes its own key before taking the other's; the self-check keeps an assignment to itself from
// closing the key it should keep.
RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.Release();
  }
  return *this;
}

LONG RegKey::Create(HKEY root, const std::string& path, REGSAM sam, DWORD* disposition) {
  // The call writes a new handle into key_, so the old one must be closed first or it would leak.
  Close();
  return RegCreateKeyEx(root, path.c_str(), sam, &key_, disposition);
}

LONG RegKey::Open(HKEY root, const std::string& path, REGSAM sam) {
  Close();
  return RegOpenKeyEx(root, path.c_str(), sam, &key_);
}

void RegKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

// The caller now owns the handle and must close it; this object forgets it.
HKEY RegKey::Release() { return std::exchange(key_, nullptr); }

LONG RegKey::QueryValue(const std::string& name, DWORD& type, std::vector<BYTE>& data) const {
  data.clear();
  // The value may change between the size query and the read; retry a few times, then report.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key_, name.c_str(), &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    rc = RegQueryValueEx(key_, name.c_str(), &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    // The value may have shrunk since the size query, so the buffer is cut to what was read, and
    // emptied on an error.
    data.resize(rc == ERROR_SUCCESS ? size : 0);
    return rc;
  }
  data.clear();
  return ERROR_MORE_DATA;
}

// Stops at the first zero byte, so "abc" stored with or without its terminator reads as "abc".
// REG_EXPAND_SZ text comes back with its variables unexpanded.
LONG RegKey::QueryString(const std::string& name, std::string& text) const {
  text.clear();
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG rc = QueryValue(name, type, data); rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::size_t len = 0;
  while (len < data.size() && data[len] != 0) ++len;
  text.assign(reinterpret_cast<const char*>(data.data()), len);
  return ERROR_SUCCESS;
}

LONG RegKey::QueryDword(const std::string& name, DWORD& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG rc = QueryValue(name, type, data); rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || data.size() != 4) return ERROR_UNSUPPORTED_TYPE;
  // Lowest byte first, whatever the host's order: 78 56 34 12 gives 0x12345678. On any failure
  // value stays untouched.
  value = DWORD{data[0]} | DWORD{data[1]} << 8 | DWORD{data[2]} << 16 | DWORD{data[3]} << 24;
  return ERROR_SUCCESS;
}

LONG RegKey::SetString(const std::string& name, const std::string& text, DWORD type) {
  // The size counts the terminating zero, so "abc" is stored as 4 bytes.
  return RegSetValueEx(key_, name.c_str(), type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

LONG RegKey::SetDword(const std::string& name, DWORD value) {
  // Writes the byte order that QueryDword reads back.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 24)};
  return RegSetValueEx(key_, name.c_str(), REG_DWORD, bytes, 4);
}

LONG RegKey::SetBinary(const std::string& name, const void* data, DWORD size) {
  return RegSetValueEx(key_, name.c_str(), REG_BINARY, static_cast<const BYTE*>(data), size);
}

LONG RegKey::DeleteValue(const std::string& name) { return RegDeleteValue(key_, name.c_str()); }

}  // namespace win
