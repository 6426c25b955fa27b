// The payloads of message 7's file-transfer content types (1 to 14), encoded and decoded byte for
// byte, apart from any handler: both the viewer and the served side build and read them here.
// A reader reads the 12-byte header, checks DataBytes against DataLimit before it reads or
// allocates anything, reads DataBytes bytes and then TrailingBytes more, and decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfb/fileTransferConstants.h"

namespace rfb::ft {

using Bytes = std::vector<std::uint8_t>;

enum class Dir { ToServed, ToViewer };  // viewer to served machine, or the reverse

// Limits both sides keep.
constexpr std::uint32_t kMaxDirPath = 260;       // content 1, and command paths
constexpr std::uint32_t kMaxRenameData = 521;    // content 10 parameter 5: old '*' new
constexpr std::uint32_t kMaxFilePath = 324;      // contents 3 and 8, 9; a directory record packet
constexpr std::uint32_t kMaxDateText = 17;       // ",MM/DD/YYYY HH:MM"
constexpr std::uint32_t kMaxFileHeaderData = kMaxFilePath + kMaxDateText;  // content 4 served to viewer
constexpr std::uint32_t kMaxDriveList = 256;
constexpr std::uint32_t kBlockSize = 8192;       // block data, and the unchanged count
constexpr std::uint32_t kMaxNameLength = 255;    // one path element
constexpr std::uint32_t kDirRecordFixed = 44;    // a record is 46 + name bytes
// A checksum list for files up to 64 GiB; a handler may bound it further by the file it names.
constexpr std::uint32_t kMaxChecksumList = 4u * (1u << 23);

// Content parameters.
constexpr std::uint16_t kDirList = 1, kDirDrives = 2;                      // content 1
constexpr std::uint16_t kDirEnd = 0, kDirData = 1, kDirDriveList = 3;      // content 2
constexpr std::uint16_t kCmdMkdir = 1, kCmdRmdir = 2, kCmdDelete = 4, kCmdRename = 5;  // content 10
constexpr std::uint16_t kResMkdir = 4, kResRmdir = 5, kResDelete = 7, kResRename = 8;  // content 11
constexpr std::uint16_t kAccessQuestion = 2;                              // content 7 as the viewers send it
constexpr std::int32_t kBlockPlain = 0, kBlockZlib = 1, kBlockUnchanged = 2;  // content 5's size
constexpr std::uint32_t kDirectoryAttribute = 0x10;

struct Header {
  std::uint8_t contentType = 0;
  std::uint8_t param[2] = {};
  std::int32_t size = 0;
  std::uint32_t length = 0;

  static Header Parse(std::span<const std::uint8_t, sz_FileTransferMsg> bytes);
  void Write(std::span<std::uint8_t, sz_FileTransferMsg> out) const;  // byte 0 is the message type
  // The one-byte form read as both bytes, little-endian: 01 00 is 1, 00 01 is 256.
  std::uint16_t OneByteParam() const { return std::uint16_t(param[0] | param[1] << 8); }
  std::uint16_t Param16() const { return std::uint16_t(param[0] << 8 | param[1]); }
};

// Bytes of data that really follow the header: the length, except for an unchanged block, whose
// length is the count of bytes the receiver already holds.
std::uint32_t DataBytes(const Header& h);
// Most a length may be for this header in this direction (for an unchanged block, its count);
// 0 for the types without data and for types outside 1 to 14. A message over it is not acted
// on: its DataBytes are read and dropped.
std::uint32_t DataLimit(const Header& h, Dir dir);
bool WithinLimit(const Header& h, Dir dir);
// The 4 bytes of the high size word after the data: content 8, and content 4 from the served
// side unless refused; none from a legacy peer.
std::size_t TrailingBytes(const Header& h, Dir dir, bool legacyPeer = false);

// One path element received from the other side: not empty, no separator of either kind, not
// "." or "..", no drive ':', no control character, at most kMaxNameLength bytes.
bool IsSafeName(std::string_view name);
// A path typed by the technician is the job and stays as given, but it never holds a zero byte.
bool IsPathText(std::string_view path);

// Windows times: 100-ns ticks since 1601-01-01 UTC.
std::uint64_t FileTimeFromUnix(std::int64_t seconds);
std::int64_t UnixFromFileTime(std::uint64_t fileTime);

// "%2.2d/%2.2d/%4.4d %2.2d:%2.2d": month, day, year, hour and minute, UTC.
struct Date {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
  bool operator==(const Date&) const = default;
};
std::string FormatDate(const Date& d);
std::optional<Date> ParseDate(std::string_view text);  // bounded fields; else none
Date DateFromUnix(std::int64_t seconds);
std::int64_t UnixFromDate(const Date& d);

// Contents 4 (served to viewer) and 8: "path,date", split at the last ','.
struct Announcement {
  std::string path;
  std::optional<Date> date;  // none without ',' or with a date that does not parse
  bool hasComma = false;
};
std::string FormatAnnouncement(std::string_view path, const std::optional<Date>& date);
std::optional<Announcement> ParseAnnouncement(std::span<const std::uint8_t> data);  // none: a zero byte

struct DirEntry {
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0, accessTime = 0, writeTime = 0;  // FILETIME
  std::uint64_t size = 0;
  std::string name;
  bool IsDirectory() const { return (attributes & kDirectoryAttribute) != 0; }
};
enum class RecordStatus { Ok, Parent, BadName, Malformed };
// A record packet of a listing (content 2 parameter 1 after the path packet). The parent entry
// ".." comes back as Parent with its name; any other name that is not IsSafeName as BadName.
RecordStatus DecodeDirRecord(std::span<const std::uint8_t> data, DirEntry& out);

struct Drive {
  char letter = 'C';
  char type = 'l';  // 'f' removable, 'l' fixed, 'n' network, 'c' CD-ROM, '\\' other
  bool operator==(const Drive&) const = default;
};
// Bad entries (not a letter, ':' and a zero byte) are skipped and counted; none: a length that
// is not a whole number of entries or over the limit.
std::optional<std::vector<Drive>> DecodeDriveList(std::span<const std::uint8_t> data, int* skipped = nullptr);

struct Command {
  std::uint16_t op = 0;  // kCmd*
  std::string path;      // the old path for a rename
  std::string newPath;   // rename only
};
// None: an unknown operation, a length over its limit, a rename without '*', or a zero byte.
std::optional<Command> DecodeCommand(const Header& h, std::span<const std::uint8_t> data);
std::uint16_t ResultParamOf(std::uint16_t commandOp);  // 0 for an unknown operation

// Little-endian Adler-32 words, one per 8192-byte block; none unless a whole number of words.
std::optional<std::vector<std::uint32_t>> DecodeChecksums(std::span<const std::uint8_t> data);
std::uint32_t BlockChecksum(std::span<const std::uint8_t> block);  // zlib's adler32 from 1
// Inflates one zlib block into at most `capacity` bytes; none when it is broken or larger.
std::optional<Bytes> InflateBlock(std::span<const std::uint8_t> data, std::size_t capacity);

// Whole messages: header, data and any trailing bytes.
Bytes Encode(std::uint8_t contentType, std::uint16_t oneByteParam, std::int32_t size,
             std::span<const std::uint8_t> data);
Bytes EncodeText(std::uint8_t contentType, std::uint16_t oneByteParam, std::int32_t size, std::string_view text);
Bytes EncodeDirRequest(std::string_view path);  // content 1, parameter 1
Bytes EncodeDriveRequest();                      // content 1, parameter 2
Bytes EncodeDirPath(std::string_view resolved);  // content 2, parameter 1, the first packet
// Content 2 parameter 1; none when the name holds a zero byte or does not fit a record.
std::optional<Bytes> EncodeDirRecord(const DirEntry& entry);
Bytes EncodeDirEnd();                            // content 2, parameter 0
Bytes EncodeDirFailed();                         // content 2, parameter 1, length 0
Bytes EncodeDriveList(std::span<const Drive> drives);
Bytes EncodeFileRequest(std::string_view path, bool zlib);  // content 3
// Content 4 from the served side: none when the low word would read as the refusal (-1).
std::optional<Bytes> EncodeFileHeader(std::string_view announcement, std::uint64_t size);
Bytes EncodeFileHeaderRefused(std::string_view path);
Bytes EncodeFileAnswer(bool accept, std::uint64_t size);  // content 4 from the viewer
// Content 5 for one block of at most 8192 bytes: unchanged when `checksum` is a non-zero word
// equal to the block's; else zlib when asked and not larger; else plain. None on a compress error.
std::optional<Bytes> EncodeBlock(std::span<const std::uint8_t> block, bool zlib, std::optional<std::uint32_t> checksum);
Bytes EncodeEndOfFile();
// Content 7. From the viewer: stop (parameter 0) or the access question (kAccessQuestion). From the
// served side: the stop of a download, and, with size -1, its failure of an upload (a write error,
// a full disk) or the answer to a parameter-0 question while nothing runs; a viewer in a modern
// session takes none of these as a sign of a legacy peer.
Bytes EncodeAbort(std::uint16_t param = 0, std::int32_t size = 0);
// Content 8: none when the low word would read as -1.
std::optional<Bytes> EncodeUploadOffer(std::string_view announcement, std::uint64_t size);
Bytes EncodeAcceptHeader(bool ok, std::string_view path);  // content 9
Bytes EncodeCommand(const Command& cmd);                    // content 10
Bytes EncodeCommandResult(std::uint16_t resultParam, bool ok, std::span<const std::uint8_t> echo);
Bytes EncodeChecksums(std::span<const std::uint32_t> words, std::int32_t reserved);
Bytes EncodeAccess(bool allowed);  // content 14

// The 64-bit size of contents 4 and 8: the header's low word and the trailing high word.
std::uint64_t Size64(std::int32_t low, std::span<const std::uint8_t, 4> high);

}  // namespace rfb::ft
