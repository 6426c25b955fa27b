// Lines and names of the clipboard-file messages; every field from the other side is checked
// before it is kept.
#include "rfb/ClipboardFilesMsg.h"

#include "rfb/ByteOrder.h"
#include "rfb/fileTransferConstants.h"
#include "rfb/rfbproto.h"

namespace rfb::clipfiles {
namespace {

// The fields of one line split at tabs; more than max fields gives max + 1.
std::vector<std::string_view> Fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  // The loop ends one piece past max, so the callers' exact field counts refuse a line with too
  // many tabs. With max 4, six fields come back as five pieces. An empty line gives one empty
  // field.
  while (out.size() <= max) {
    const std::size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return out;
}

// Only plain digits pass, so a sign or a space fails. Nineteen nines still fit an unsigned 64-bit
// value, so the multiplication cannot wrap.
bool ParseSize(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;  // below 2^63, no overflow
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> Message(std::uint8_t content, std::uint16_t param, std::int32_t size,
                                  std::string_view data) {
  namespace L = FileTransferLayout;
  std::vector<std::uint8_t> m(sz_FileTransferMsg + data.size(), 0);
  m[0] = FileTransferMsg;
  m[L::contentType] = content;
  if (content <= FtAccess || content == FtPasteList) {
    m[L::contentParam] = std::uint8_t(param);  // one-byte form: byte 3 stays zero
  } else {
    PutU16(&m[L::contentParam], param);
  }
  PutU32(&m[L::size], std::uint32_t(size));
  PutU32(&m[L::length], std::uint32_t(data.size()));
  std::copy(data.begin(), data.end(), m.begin() + sz_FileTransferMsg);
  return m;
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  // The cast to unsigned matters where char is signed: bytes from 0x80 up would otherwise be
  // negative and be refused as control characters.
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;  // tabs and line ends
  return true;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  // A leading, trailing or doubled separator leaves an empty element, which IsSafeName refuses.
  while (true) {
    const std::size_t sep = path.find('\\');
    if (!IsSafeName(path.substr(0, sep))) return false;
    if (sep == std::string_view::npos) return true;
    path.remove_prefix(sep + 1);
  }
}

ClipboardList ParseClipboardList(std::string_view text) {
  ClipboardList list;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::vector<std::string_view> f = Fields(line, 4);
    ClipboardItem item;
    if (f.size() == 2 && f[0] == "D") {
      item.folder = true;
      item.relative = f[1];
    } else if (f.size() == 4 && f[0] == "F") {
      // The full path keeps its separators and colon, so it is tested for length and zero bytes
      // instead of with IsSafeName.
      if (!ParseSize(f[1], item.size) || f[3].empty() || f[3].size() > kMaxFullPathBytes ||
          f[3].find('\0') != std::string_view::npos)
        continue;
      item.relative = f[2];
      item.full = f[3];
    } else {
      continue;
    }
    if (!IsSafeRelativePath(item.relative)) continue;
    // total never exceeds the limit, so the subtraction cannot go below zero, while adding first
    // could wrap on a huge size. At a total of 2147483000, a file of 648 bytes still fits and one
    // of 649 empties the whole list.
    if (list.items.size() >= kMaxItems || item.size > kMaxTotalBytes - list.total) {
      list = ClipboardList{};
      list.tooMuch = true;
      return list;
    }
    list.total += item.size;
    // This must come before the move below, which takes the string out of item.
    if (item.relative.find('\\') == std::string::npos) list.topLevel.push_back(item.relative);
    list.items.push_back(std::move(item));
  }
  return list;
}

bool ClipboardListWriter::AddFolder(std::string_view relative) {
  // The count rises even on failure, so Full stays true after the 10001st item, whose line is not
  // added.
  if (++count_ > kMaxItems) return false;
  text_.append("D\t").append(relative).append("\n");
  return true;
}

bool ClipboardListWriter::AddFile(std::string_view relative, std::string_view full, std::uint64_t size) {
  if (++count_ > kMaxItems) return false;
  // An oversized file counts as one byte over the limit, which is enough to fail and keeps the sum
  // from wrapping.
  total_ += size > kMaxTotalBytes ? kMaxTotalBytes + 1 : size;
  if (total_ > kMaxTotalBytes) return false;
  text_.append("F\t").append(std::to_string(size)).append("\t").append(relative).append("\t").append(full).append("\n");
  return true;
}

std::string JoinPasteList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // The separator goes between names, so the last one has no line end.
    if (!out.empty()) out.push_back('\n');
    out.append(n);
  }
  return out;
}

std::vector<std::string> ParsePasteList(std::string_view data) {
  std::vector<std::string> names;
  while (!data.empty() && names.size() < kMaxItems) {
    const std::size_t end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    // Refused names are skipped and do not count towards kMaxItems.
    if (IsSafeName(line)) names.emplace_back(line);
  }
  return names;
}

}  // namespace rfb::clipfiles
