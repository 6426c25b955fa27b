// An open registry key that closes itself, with typed readers and writers over the registry functions.
#pragma once

#include <string>
#include <vector>

#include "win/sys/Registry.h"

namespace win {

class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  ~RegKey() { Close(); }
  RegKey(RegKey&& other) noexcept : key_(other.Release()) {}
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LONG Create(HKEY root, const std::string& path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr);
  LONG Open(HKEY root, const std::string& path, REGSAM sam = KEY_READ);
  void Close();

  HKEY Get() const { return key_; }
  bool IsOpen() const { return key_ != nullptr; }
  HKEY Release();

  LONG QueryValue(const std::string& name, DWORD& type, std::vector<BYTE>& data) const;
  // REG_SZ or REG_EXPAND_SZ up to its first terminator, if any; another type gives 1630.
  LONG QueryString(const std::string& name, std::string& text) const;
  // A 4-byte REG_DWORD; another type or size gives 1630.
  LONG QueryDword(const std::string& name, DWORD& value) const;

  // Stored with its terminating zero.
  LONG SetString(const std::string& name, const std::string& text, DWORD type = REG_SZ);
  LONG SetDword(const std::string& name, DWORD value);
  LONG SetBinary(const std::string& name, const void* data, DWORD size);
  LONG DeleteValue(const std::string& name);

 private:
  HKEY key_ = nullptr;
};

}  // namespace win
