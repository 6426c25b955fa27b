// Key record layout: "HVKREG1\n", u32 flags, u32 value count, per value (u32 name length, name,
// u32 type, u32 data length, data), then the CRC-32 of all that; integers little-endian.
#include "win/sys/RegistryRecord.h"

#include <unordered_set>

#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win::sys {

namespace {

// Turns a key's flags and values into one byte string and back. Encoding appends the fields in
// order and seals them with a checksum; decoding checks size, magic and checksum before it reads a
// single field, then reads through a bounded cursor. A record is accepted whole or not at all.
constexpr std::string_view kMagic = "HVKREG1\n";

void PutU32(std::string& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U32(DWORD& v) {
    // Since pos_ never passes the end, the subtraction cannot wrap, whereas pos_ + n could for a
    // huge length.
    if (bytes_.size() - pos_ < 4) return false;
    v = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t n, std::string& out) {
    if (bytes_.size() - pos_ < n) return false;
    out.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// The pointer refers into values, so adding or erasing a value may invalidate it.
RegValue* KeyRecord::Find(std::string_view name) {
  for (RegValue& v : values) {
    if (EqualsIgnoreCaseAscii(v.name, name)) return &v;
  }
  return nullptr;
}

const RegValue* KeyRecord::Find(std::string_view name) const {
  return const_cast<KeyRecord*>(this)->Find(name);
}

std::string EncodeKeyRecord(const KeyRecord& record) {
  std::string out(kMagic);
  PutU32(out, record.flags);
  PutU32(out, static_cast<DWORD>(record.values.size()));
  for (const RegValue& v : record.values) {
    PutU32(out, static_cast<DWORD>(v.name.size()));
    out += v.name;
    PutU32(out, v.type);
    PutU32(out, static_cast<DWORD>(v.data.size()));
    out += v.data;
  }
  // The checksum is computed before PutU32 appends, so it covers everything but itself.
  PutU32(out, Crc32(out));
  return out;
}

DWORD DecodeKeyRecord(std::string_view bytes, KeyRecord& record) {
  record = KeyRecord{};
  // The 12 bytes are flags, count and checksum, so a key without values takes exactly 8 + 12 = 20
  // bytes.
  if (bytes.size() > kMaxKeyRecordSize || bytes.size() < kMagic.size() + 12) return ERROR_REGISTRY_CORRUPT;
  if (bytes.substr(0, kMagic.size()) != kMagic) return ERROR_REGISTRY_CORRUPT;
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  Reader tail(bytes.substr(bytes.size() - 4));
  DWORD crc = 0;
  if (!tail.U32(crc) || crc != Crc32(body)) return ERROR_REGISTRY_CORRUPT;

  Reader in(body.substr(kMagic.size()));
  DWORD flags = 0, count = 0;
  if (!in.U32(flags) || !in.U32(count)) return ERROR_REGISTRY_CORRUPT;
  // Each value takes at least 12 bytes, so a count beyond that cannot be genuine.
  if (count > in.Left() / 12) return ERROR_REGISTRY_CORRUPT;
  KeyRecord result;
  result.flags = flags;
  // Memory is reserved only after the count has been checked against the bytes left.
  result.values.reserve(count);
  std::unordered_set<std::string> seen;
  for (DWORD i = 0; i < count; ++i) {
    RegValue v;
    DWORD nameLen = 0, dataLen = 0;
    if (!in.U32(nameLen) || nameLen > kMaxValueNameLength || !in.Bytes(nameLen, v.name)) return ERROR_REGISTRY_CORRUPT;
    if (!in.U32(v.type) || !in.U32(dataLen) || dataLen > kMaxValueDataSize || !in.Bytes(dataLen, v.data)) {
      return ERROR_REGISTRY_CORRUPT;
    }
    // Names differing only in case count as duplicates, because Find would never reach the second
    // one.
    if (!seen.insert(FoldCaseAscii(v.name)).second) return ERROR_REGISTRY_CORRUPT;
    result.values.push_back(std::move(v));
  }
  if (in.Left() != 0) return ERROR_REGISTRY_CORRUPT;
  // The caller's record is filled only here; after any error it stays empty.
  record = std::move(result);
  return ERROR_SUCCESS;
}

}  // namespace win::sys
