// Private: the stored form of one registry key (its flags and values) and its checked decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sys {

constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxValueDataSize = 1 << 20;
constexpr std::size_t kMaxKeyRecordSize = 16 << 20;
constexpr std::size_t kMaxKeyDepth = 512;

constexpr DWORD kKeyProtected = 1;  // only root (SYSTEM, Administrators) may open the key and its sub-keys

struct RegValue {
  std::string name;  // as first written; compared without case
  DWORD type = 0;
  std::string data;
};

struct KeyRecord {
  DWORD flags = 0;
  std::vector<RegValue> values;  // in the order they were first written

  RegValue* Find(std::string_view name);
  const RegValue* Find(std::string_view name) const;
};

std::string EncodeKeyRecord(const KeyRecord& record);

// ERROR_REGISTRY_CORRUPT for anything that is not a whole, checksummed record within the limits.
DWORD DecodeKeyRecord(std::string_view bytes, KeyRecord& record);

}  // namespace win::sys
