// Message 7's file-transfer payloads: fixed layouts read field by field, every length checked
// against its limit before use, names from the other side checked as single path elements.
#include "rfb/FileTransferMsg.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "rfb/ByteOrder.h"
#include "rfb/messageConstants.h"

namespace rfb::ft {
namespace {

constexpr std::uint32_t kHighWordBytes = 4;
constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::int64_t kFileTimeEpochOffset = 11644473600;  // seconds from 1601 to 1970
constexpr int kMinYear = 1601, kMaxYear = 9999;

// Directory records and checksum lists are little-endian, unlike the message header, which goes
// through U32 and PutU32. Widening each byte before the shift keeps the top one out of an int's
// sign bit.
std::uint32_t LE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t LE64(const std::uint8_t* p) { return std::uint64_t{LE32(p)} | std::uint64_t{LE32(p + 4)} << 32; }
void PutLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void PutLE64(std::uint8_t* p, std::uint64_t v) {
  PutLE32(p, std::uint32_t(v));
  PutLE32(p + 4, std::uint32_t(v >> 32));
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string AsText(std::span<const std::uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table; ParseDate checks the month before it calls this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
  // January and February count as the end of the year before, which puts the leap day last. The
  // first day of 1970 thus has y 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // With months counted from March, (153 * month + 2) / 5 is the number of days before the month:
  // 0 for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates towards zero, so negative days are shifted first to land in the era below.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. For the last day of an era, 146096 - 100 +
  // 4 - 1 = 145999 gives year 399, where a plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  // Months 0 to 9 are March to December, 10 and 11 are January and February, which belong to the
  // next civil year; hence the addition to y below.
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

// The caller must make sure that at + n lies within t. Signs and spaces are refused.
std::optional<int> Digits(std::string_view t, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// Appends the upper half of a size, big-endian, behind a finished message. The header's length is
// already written and does not count these four bytes; TrailingBytes tells the reader to expect
// them.
Bytes WithHighWord(Bytes m, std::uint64_t size) {
  std::uint8_t high[kHighWordBytes];
  PutU32(high, std::uint32_t(size >> 32));
  m.insert(m.end(), high, high + kHighWordBytes);
  return m;
}

}  // namespace

// The two parameter bytes are kept raw because their reading depends on the content type. Byte 0,
// the message type, is not looked at here.
Header Header::Parse(std::span<const std::uint8_t, sz_FileTransferMsg> b) {
  namespace L = FileTransferLayout;
  Header h;
  h.contentType = b[L::contentType];
  h.param[0] = b[L::contentParam];
  h.param[1] = b[L::contentParam + 1];
  h.size = std::int32_t(U32(&b[L::size]));
  h.length = U32(&b[L::length]);
  return h;
}

void Header::Write(std::span<std::uint8_t, sz_FileTransferMsg> out) const {
  namespace L = FileTransferLayout;
  out[0] = FileTransferMsg;
  out[L::contentType] = contentType;
  out[L::contentParam] = param[0];
  out[L::contentParam + 1] = param[1];
  PutU32(&out[L::size], std::uint32_t(size));
  PutU32(&out[L::length], length);
}

// An unchanged block states its size in length, but no data follows. Reading length bytes there
// would swallow the start of the next message.
std::uint32_t DataBytes(const Header& h) {
  return h.contentType == FtFilePacket && h.size == kBlockUnchanged ? 0 : h.length;
}

// The limit depends on the direction as well as the type: a message going the wrong way gets 0, as
// does an unknown type or parameter. Zero means that no data may follow, so an empty message of
// such a type still passes WithinLimit.
std::uint32_t DataLimit(const Header& h, Dir dir) {
  const std::uint16_t p = h.OneByteParam();
  const bool toServed = dir == Dir::ToServed;
  switch (h.contentType) {
    case FtDirRequest: return toServed && p == kDirList ? kMaxDirPath : 0;
    case FtDirPacket:
      if (toServed) return 0;
      return p == kDirData ? kMaxFilePath : p == kDirDriveList ? kMaxDriveList : 0;
    case FtFileRequest: return toServed ? kMaxFilePath : 0;
    case FtFileHeader: return toServed ? 0 : kMaxFileHeaderData;
    case FtFilePacket:
      // For an unchanged block this bounds the size it states, not bytes to be read.
      return h.size == kBlockPlain || h.size == kBlockZlib || h.size == kBlockUnchanged ? kBlockSize : 0;
    case FtUploadOffer: return toServed ? kMaxFilePath : 0;
    case FtAcceptHeader: return toServed ? 0 : kMaxFilePath;
    case FtCommand:
      if (!toServed) return 0;
      // A rename has its own limit because its data holds two paths and the star between them.
      return p == kCmdRename ? kMaxRenameData : p == kCmdMkdir || p == kCmdRmdir || p == kCmdDelete ? kMaxDirPath : 0;
    case FtCommandResult: return toServed ? 0 : kMaxRenameData;
    case FtChecksums: return kMaxChecksumList;
    default: return 0;  // 6, 7, 14 carry no data; other types are not file transfer
  }
}

bool WithinLimit(const Header& h, Dir dir) { return h.length <= DataLimit(h, dir); }

// Counts the bytes that follow the data outside the header's length. The reader must consume
// exactly these, or the next message starts four bytes off. The viewer's answer to a file header
// has none, and neither does a refusal, matching EncodeFileAnswer and EncodeFileHeaderRefused.
std::size_t TrailingBytes(const Header& h, Dir dir, bool legacyPeer) {
  if (legacyPeer) return 0;
  if (h.contentType == FtUploadOffer && dir == Dir::ToServed) return kHighWordBytes;
  if (h.contentType == FtFileHeader && dir == Dir::ToViewer && h.size != FtRefused) return kHighWordBytes;
  return 0;
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (const char c : name) {
    // As a signed char, a byte from 0x80 up would compare below 0x20 and names in UTF-8 would be
    // refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Whole paths may hold separators and colons, so only a zero byte is refused; it would cut the
// path short in a C string.
bool IsPathText(std::string_view path) { return path.find('\0') == std::string_view::npos; }

std::uint64_t FileTimeFromUnix(std::int64_t seconds) {
  const std::int64_t s = seconds + kFileTimeEpochOffset;
  // Times before 1601 cannot be expressed and become 0. Unix time 0 becomes 116444736000000000.
  return s <= 0 ? 0 : std::uint64_t(s) * kFileTimeTicksPerSecond;
}

std::int64_t UnixFromFileTime(std::uint64_t fileTime) {
  // Fractions of a second are dropped. A file time of 0 gives -11644473600, not Unix time 0.
  return std::int64_t(fileTime / kFileTimeTicksPerSecond) - kFileTimeEpochOffset;
}

std::string FormatDate(const Date& d) {
  char text[32];
  // The zero padding keeps every separator at the fixed position where ParseDate looks for it.
  std::snprintf(text, sizeof text, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d", d.month, d.day, d.year, d.hour, d.minute);
  return text;
}

std::optional<Date> ParseDate(std::string_view t) {
  // The length is tested first, which makes the fixed positions here and in the Digits calls
  // valid.
  if (t.size() != kMaxDateText - 1 || t[2] != '/' || t[5] != '/' || t[10] != ' ' || t[13] != ':')
    return std::nullopt;
  const auto month = Digits(t, 0, 2), day = Digits(t, 3, 2), year = Digits(t, 6, 4);
  const auto hour = Digits(t, 11, 2), minute = Digits(t, 14, 2);
  if (!month || !day || !year || !hour || !minute) return std::nullopt;
  if (*year < kMinYear || *year > kMaxYear || *month < 1 || *month > 12 || *hour > 23 || *minute > 59)
    return std::nullopt;
  // This comes after the month's range check because DaysInMonth uses the month as an index.
  if (*day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
  return Date{*year, *month, *day, *hour, *minute};
}

Date DateFromUnix(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Times before 1970 leave a negative remainder, so a day is borrowed. For -1 second, days
  // becomes -1 and rest 86399, which is 23:59 on the last day of 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Date d;
  CivilFromDays(days, d.year, d.month, d.day);
  d.hour = int(rest / 3600);
  d.minute = int(rest % 3600 / 60);
  return d;
}

// Expects a valid date. Seconds are not part of Date, so a time taken through DateFromUnix and
// back is rounded down to the minute.
std::int64_t UnixFromDate(const Date& d) {
  return DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60;
}

std::string FormatAnnouncement(std::string_view path, const std::optional<Date>& date) {
  std::string text(path);
  if (date) text += "," + FormatDate(*date);
  return text;
}

std::optional<Announcement> ParseAnnouncement(std::span<const std::uint8_t> data) {
  const std::string text = AsText(data);
  if (!IsPathText(text)) return std::nullopt;
  Announcement a;
  // The last comma is the separator because the path may contain commas itself.
  const std::size_t comma = text.rfind(',');
  if (comma == std::string::npos) {
    a.path = text;
    return a;
  }
  a.hasComma = true;
  a.path = text.substr(0, comma);
  // A failed parse does not refuse the announcement: hasComma with no date tells the caller that
  // the text after the comma was not a date.
  a.date = ParseDate(std::string_view(text).substr(comma + 1));
  return a;
}

RecordStatus DecodeDirRecord(std::span<const std::uint8_t> data, DirEntry& out) {
  // 44 fixed bytes, the name, its zero and one byte of padding.
  if (data.size() < kDirRecordFixed + 2 || data.size() > kMaxFilePath) return RecordStatus::Malformed;
  // The name's length follows from the record's length, not from a search for the zero. With 44
  // fixed bytes, a record of 50 holds a name of 4.
  const std::size_t n = data.size() - kDirRecordFixed - 2;
  const std::uint8_t* p = data.data();
  // The zero must stand right behind the name; the padding byte after it is not checked. A zero
  // inside the name is caught later by IsSafeName.
  if (p[kDirRecordFixed + n] != 0) return RecordStatus::Malformed;
  out.attributes = LE32(p);
  out.creationTime = LE64(p + 4);
  out.accessTime = LE64(p + 12);
  out.writeTime = LE64(p + 20);
  // The high word comes first although each word is little-endian, so LE64 would swap the halves.
  // Words 1 and 0 mean 4294967296.
  out.size = std::uint64_t{LE32(p + 28)} << 32 | LE32(p + 32);
  out.name = AsText(data.subspan(kDirRecordFixed, n));
  // Tested before IsSafeName, which would report the parent entry as a bad name. Except for
  // Malformed, out is filled whatever the status.
  if (out.name == "..") return RecordStatus::Parent;
  return IsSafeName(out.name) ? RecordStatus::Ok : RecordStatus::BadName;
}

std::optional<std::vector<Drive>> DecodeDriveList(std::span<const std::uint8_t> data, int* skipped) {
  // Entries are four bytes: letter, colon, type and zero. A length that does not divide evenly
  // refuses the list, while a bad entry is only counted and skipped.
  if (data.size() % 4 != 0 || data.size() > kMaxDriveList) return std::nullopt;
  std::vector<Drive> drives;
  int bad = 0;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const char letter = char(data[i]);
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!isLetter || data[i + 1] != ':' || data[i + 3] != 0) {
      ++bad;
      continue;
    }
    const char t = char(data[i + 2]);
    // An unknown type is kept as a backslash, so the drive stays in the list.
    drives.push_back({letter, t == 'f' || t == 'l' || t == 'n' || t == 'c' ? t : '\\'});
  }
  if (skipped) *skipped = bad;
  return drives;
}

std::optional<Command> DecodeCommand(const Header& h, std::span<const std::uint8_t> data) {
  // The zero limit needs its own test: an unknown command with no data would pass WithinLimit. The
  // header's length is what is checked, so data must be the bytes it announced.
  if (h.contentType != FtCommand || !WithinLimit(h, Dir::ToServed) || DataLimit(h, Dir::ToServed) == 0)
    return std::nullopt;
  const std::string text = AsText(data);
  if (!IsPathText(text)) return std::nullopt;
  Command c;
  c.op = h.OneByteParam();
  if (c.op != kCmdRename) {
    c.path = text;
    return c;
  }
  // Splits at the last star, so a star in the old path survives but one in the new path would not.
  // A rename without a star is refused.
  const std::size_t star = text.rfind('*');
  if (star == std::string::npos) return std::nullopt;
  c.path = text.substr(0, star);
  c.newPath = text.substr(star + 1);
  return c;
}

std::uint16_t ResultParamOf(std::uint16_t op) {
  switch (op) {
    case kCmdMkdir: return kResMkdir;
    case kCmdRmdir: return kResRmdir;
    case kCmdDelete: return kResDelete;
    case kCmdRename: return kResRename;
    // No result parameter exists for an unknown command, which the caller sees as 0.
    default: return 0;
  }
}

std::optional<std::vector<std::uint32_t>> DecodeChecksums(std::span<const std::uint8_t> data) {
  // An empty list is valid and gives no words.
  if (data.size() % 4 != 0 || data.size() > kMaxChecksumList) return std::nullopt;
  std::vector<std::uint32_t> words(data.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = LE32(data.data() + 4 * i);
  return words;
}

std::uint32_t BlockChecksum(std::span<const std::uint8_t> block) {
  // The inner call returns Adler-32's starting value, 1, which is therefore also the checksum of
  // an empty block.
  return std::uint32_t(adler32(adler32(0, nullptr, 0), block.data(), uInt(block.size())));
}

std::optional<Bytes> InflateBlock(std::span<const std::uint8_t> data, std::size_t capacity) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  Bytes out(capacity);
  // zlib's input pointer may lack const, but inflate does not write to the input.
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // The whole stream must unpack in this one call. Output that would exceed capacity does not
  // reach Z_STREAM_END, so a small packet cannot grow past the caller's limit.
  const int rc = inflate(&zs, Z_FINISH);
  // Bytes left over after the end of the stream also refuse the block.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  // The size is taken before inflateEnd, which must run on failure too; the result is therefore
  // judged only afterwards.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

Bytes Encode(std::uint8_t contentType, std::uint16_t oneByteParam, std::int32_t size,
             std::span<const std::uint8_t> data) {
  Header h;
  h.contentType = contentType;
  // The low byte goes first, so parameter 3 is sent as bytes 3 and 0, the form that OneByteParam
  // reads.
  h.param[0] = std::uint8_t(oneByteParam);
  h.param[1] = std::uint8_t(oneByteParam >> 8);
  h.size = size;
  h.length = std::uint32_t(data.size());
  Bytes m(sz_FileTransferMsg);
  h.Write(std::span<std::uint8_t, sz_FileTransferMsg>(m.data(), sz_FileTransferMsg));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

Bytes EncodeText(std::uint8_t contentType, std::uint16_t oneByteParam, std::int32_t size, std::string_view text) {
  return Encode(contentType, oneByteParam, size, AsBytes(text));
}

Bytes EncodeDirRequest(std::string_view path) { return EncodeText(FtDirRequest, kDirList, 0, path); }
Bytes EncodeDriveRequest() { return Encode(FtDirRequest, kDirDrives, 0, {}); }
Bytes EncodeDirPath(std::string_view resolved) { return EncodeText(FtDirPacket, kDirData, 0, resolved); }
Bytes EncodeDirEnd() { return Encode(FtDirPacket, kDirEnd, 0, {}); }
// A path packet without data stands for failure, so EncodeDirPath must not be given an empty path
// for a folder that was opened.
Bytes EncodeDirFailed() { return Encode(FtDirPacket, kDirData, 0, {}); }

std::optional<Bytes> EncodeDirRecord(const DirEntry& e) {
  // The bound keeps the record within kMaxFilePath, the most DecodeDirRecord accepts. The parent
  // entry is allowed here, since the reader has a status for it.
  if (e.name.size() > kMaxFilePath - kDirRecordFixed - 2 || !IsPathText(e.name)) return std::nullopt;
  const std::size_t n = e.name.size();
  // Filled with zeros, so the fixed bytes not set below, the name's terminator and the padding go
  // out as zero.
  Bytes r(kDirRecordFixed + n + 2, 0);
  PutLE32(r.data(), e.attributes);
  PutLE64(r.data() + 4, e.creationTime);
  PutLE64(r.data() + 12, e.accessTime);
  PutLE64(r.data() + 20, e.writeTime);
  PutLE32(r.data() + 28, std::uint32_t(e.size >> 32));
  PutLE32(r.data() + 32, std::uint32_t(e.size));
  std::copy_n(e.name.begin(), n, r.begin() + kDirRecordFixed);
  return Encode(FtDirPacket, kDirData, 0, r);
}

Bytes EncodeDriveList(std::span<const Drive> drives) {
  Bytes d;
  for (const Drive& v : drives) {
    // Drives beyond the limit are left out, since a longer list would be refused as a whole.
    if (d.size() + 4 > kMaxDriveList) break;
    d.insert(d.end(), {std::uint8_t(v.letter), std::uint8_t(':'), std::uint8_t(v.type), 0});
  }
  return Encode(FtDirPacket, kDirDriveList, 0, d);
}

// The wish for compression travels in the size field.
Bytes EncodeFileRequest(std::string_view path, bool zlib) { return EncodeText(FtFileRequest, 0, zlib ? 1 : 0, path); }

std::optional<Bytes> EncodeFileHeader(std::string_view announcement, std::uint64_t size) {
  // A size whose low half equals FtRefused cannot be sent: the receiver would take it for a
  // refusal and not read the high word.
  if (std::int32_t(std::uint32_t(size)) == FtRefused) return std::nullopt;
  // The header carries the low half and the high word follows the text. For 5368709120 bytes these
  // are 1073741824 and 1.
  return WithHighWord(EncodeText(FtFileHeader, 0, std::int32_t(std::uint32_t(size)), announcement), size);
}

Bytes EncodeFileHeaderRefused(std::string_view path) { return EncodeText(FtFileHeader, 0, FtRefused, path); }

Bytes EncodeFileAnswer(bool accept, std::uint64_t size) {
  // Only the low half of the size goes back, without a high word behind it.
  return Encode(FtFileHeader, 0, accept ? std::int32_t(std::uint32_t(size)) : FtRefused, {});
}

std::optional<Bytes> EncodeBlock(std::span<const std::uint8_t> block, bool zlib, std::optional<std::uint32_t> checksum) {
  if (block.size() > kBlockSize) return std::nullopt;
  // A checksum of 0 counts as none, so that block is always sent.
  if (checksum && *checksum != 0 && *checksum == BlockChecksum(block)) {
    Bytes m = Encode(FtFilePacket, 0, kBlockUnchanged, {});
    // Encode wrote a length of 0 for the missing data. It is replaced by the block's size, so the
    // receiver knows how much of its own file to keep.
    PutU32(&m[FileTransferLayout::length], std::uint32_t(block.size()));
    return m;
  }
  if (zlib) {
    // compressBound gives the worst case, so compress does not run out of room.
    Bytes packed(compressBound(uLong(block.size())));
    uLongf packedSize = uLongf(packed.size());
    if (compress(packed.data(), &packedSize, block.data(), uLong(block.size())) != Z_OK) return std::nullopt;
    // A packed block is sent only if it is no larger than the plain one, which also keeps it
    // within kBlockSize. Otherwise the plain form below is used.
    if (packedSize <= block.size()) return Encode(FtFilePacket, 0, kBlockZlib, {packed.data(), packedSize});
  }
  return Encode(FtFilePacket, 0, kBlockPlain, block);
}

Bytes EncodeEndOfFile() { return Encode(FtEndOfFile, 0, 0, {}); }
Bytes EncodeAbort(std::uint16_t param, std::int32_t size) { return Encode(FtAbort, param, size, {}); }

std::optional<Bytes> EncodeUploadOffer(std::string_view announcement, std::uint64_t size) {
  // The same exclusion as in EncodeFileHeader: this low half is reserved for refusals.
  if (std::int32_t(std::uint32_t(size)) == FtRefused) return std::nullopt;
  return WithHighWord(EncodeText(FtUploadOffer, 0, std::int32_t(std::uint32_t(size)), announcement), size);
}

Bytes EncodeAcceptHeader(bool ok, std::string_view path) { return EncodeText(FtAcceptHeader, 0, ok ? 0 : FtRefused, path); }

Bytes EncodeCommand(const Command& c) {
  // The new path must not contain a star, because DecodeCommand splits at the last one.
  return EncodeText(FtCommand, c.op, 0, c.op == kCmdRename ? c.path + "*" + c.newPath : c.path);
}

Bytes EncodeCommandResult(std::uint16_t resultParam, bool ok, std::span<const std::uint8_t> echo) {
  return Encode(FtCommandResult, resultParam, ok ? 0 : FtRefused, echo);
}

// The caller keeps the list within kMaxChecksumList bytes, as DecodeChecksums refuses a longer
// one.
Bytes EncodeChecksums(std::span<const std::uint32_t> words, std::int32_t reserved) {
  Bytes d(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) PutLE32(d.data() + 4 * i, words[i]);
  return Encode(FtChecksums, 0, reserved, d);
}

Bytes EncodeAccess(bool allowed) { return Encode(FtAccess, 0, allowed ? 1 : FtRefused, {}); }

std::uint64_t Size64(std::int32_t low, std::span<const std::uint8_t, 4> high) {
  // The cast to unsigned stops sign extension: a low half of -2147483648 with a high word of 0
  // must give 2147483648, not set all the upper bits.
  return std::uint64_t{U32(high.data())} << 32 | std::uint32_t(low);
}

}  // namespace rfb::ft
