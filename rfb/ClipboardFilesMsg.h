// Files through the clipboard on message 7 (content types 20 to 25): the messages, the clipboard
// list of the served side's files and the paste list of names, each read with its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rfb::clipfiles {

constexpr std::size_t kMaxItems = 10000;                       // items of one clipboard
constexpr std::uint64_t kMaxTotalBytes = 2147483648ull;        // file data of one clipboard
constexpr std::uint64_t kMaxBackgroundBytes = 536870912ull;    // of a paste that no key asked for
constexpr std::size_t kMaxNameBytes = 259;                     // one path element
constexpr std::size_t kMaxFullPathBytes = 324;                 // what a download request carries
constexpr std::uint32_t kMaxListLength = 8u << 20;             // content 25 as the viewer reads it
constexpr std::uint32_t kMaxPasteListLength = 4u << 20;        // content 22 as the served side reads it
constexpr std::uint32_t kMaxPasteReplyLength = 1u << 20;       // the paste exchange's answers
constexpr std::uint16_t kReasonNone = 0;
constexpr std::uint16_t kReasonTooMuch = 1;

// The header of a message 7 as a receiver read it.
struct Header {
  std::uint8_t content = 0;
  std::uint8_t param[2] = {};
  std::int32_t size = 0;
  std::uint32_t length = 0;  // data bytes after the header
  std::uint16_t Param16() const { return std::uint16_t(param[0] << 8 | param[1]); }
  // The one-byte form read as the two bytes together (little-endian), so byte 3 must be zero.
  std::uint16_t ParamByte() const { return std::uint16_t(param[0] | param[1] << 8); }
};

// A whole message 7: header with the parameter in its form (one byte for 1 to 14 and 22, else 16
// bits big-endian), size, the data's length, and the data.
std::vector<std::uint8_t> Message(std::uint8_t content, std::uint16_t param, std::int32_t size,
                                  std::string_view data = {});

// One path element the other side may name: not empty, not "." or "..", no separator ('\\', '/'),
// no ':' and no control character (so no tab or line end breaks a list), at most kMaxNameBytes.
bool IsSafeName(std::string_view name);
// A relative path of the clipboard list: elements joined by '\\', each safe, and no ".." anywhere.
bool IsSafeRelativePath(std::string_view path);

struct ClipboardItem {
  bool folder = false;
  std::uint64_t size = 0;
  std::string relative;  // '\\' between the levels
  std::string full;      // the served machine's path (files only)
};

struct ClipboardList {
  std::vector<ClipboardItem> items;     // folders before their content
  std::vector<std::string> topLevel;    // the relative paths of the first level
  std::uint64_t total = 0;
  bool tooMuch = false;                 // more than kMaxItems or kMaxTotalBytes: nothing is kept
};

// The viewer's reading of content 25: unknown or unsafe lines are skipped.
ClipboardList ParseClipboardList(std::string_view text);

// The served side's writing of the list, item by item; false once a limit is passed.
class ClipboardListWriter {
 public:
  bool AddFolder(std::string_view relative);
  bool AddFile(std::string_view relative, std::string_view full, std::uint64_t size);
  bool Full() const { return count_ > kMaxItems || total_ > kMaxTotalBytes; }
  const std::string& Text() const { return text_; }
  std::size_t Count() const { return count_; }
  std::uint64_t Total() const { return total_; }

 private:
  std::string text_;
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
};

// Content 22: names relative to the paste folder, separated by '\n'. Reading keeps only safe
// names, at most kMaxItems.
std::string JoinPasteList(const std::vector<std::string>& names);
std::vector<std::string> ParsePasteList(std::string_view data);

}  // namespace rfb::clipfiles
