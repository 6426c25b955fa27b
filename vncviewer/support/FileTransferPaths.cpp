// Paths, sizes, dates and the item order of the file-transfer window.
#include "vncviewer/support/FileTransferPaths.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace ftpaths {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The drive bit is tested first, so an item with both bits ranks as a drive.
int Group(std::uint32_t attributes) {
  if ((attributes & kDriveAttribute) != 0) return 0;
  return (attributes & kFolderAttribute) != 0 ? 1 : 2;
}

}  // namespace

// The copy starts at the first '\', which becomes the root '/': "c:\a" gives "/a". A bare "C:" is
// too short and is refused.
std::optional<std::string> LocalFsPath(std::string_view shown) {
  if (shown.size() < 3 || Lower(shown[0]) != 'c' || shown[1] != ':' || shown[2] != '\\') return std::nullopt;
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 2; i < shown.size(); ++i) {
    const char c = shown[i];
    // A '/' would turn into a separator the shown text does not have, and a zero byte would end
    // the path early in system calls.
    if (c == '/' || c == '\0') return std::nullopt;
    out.push_back(c == '\\' ? '/' : c);
  }
  return out;
}

// The reverse of LocalFsPath: "/" gives "C:\". A relative path gives none.
std::optional<std::string> ShownLocalPath(std::string_view fsPath) {
  if (fsPath.empty() || fsPath[0] != '/') return std::nullopt;
  std::string out = "C:";
  for (const char c : fsPath) {
    if (c == '\\' || c == '\0') return std::nullopt;
    out.push_back(c == '/' ? '\\' : c);
  }
  return out;
}

// Brings the accepted forms to one Linux path, tidies it and converts it back. The disk is not
// consulted, so the folder need not exist.
std::optional<std::string> TypedLocalPath(std::string_view typed, std::string_view home) {
  std::string linux;
  if (!typed.empty() && typed[0] == '/') {
    linux = typed;
  } else if (typed == "~" || typed.substr(0, 2) == "~/") {
    if (home.empty() || home[0] != '/') return std::nullopt;
    // "~/a" with the home "/home/u" gives "/home/u//a"; the split below drops the empty part.
    linux = std::string(home) + "/" + std::string(typed.substr(1));
  } else {
    const std::optional<std::string> fs = LocalFsPath(typed);
    if (!fs) return std::nullopt;
    linux = *fs;
  }
  // Lexically: the window shows the folder it lists, not a path through "..".
  std::vector<std::string> parts;
  // After the last part, at becomes size + 1, which ends the loop. "/a/../b" yields an empty part,
  // "a", ".." and "b", leaving just "b".
  for (std::size_t at = 0; at <= linux.size();) {
    std::size_t next = linux.find('/', at);
    if (next == std::string::npos) next = linux.size();
    const std::string part = linux.substr(at, next - at);
    if (part == "..") {
      // At the root there is nothing to remove, so ".." stays there.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  // No parts left means the root. Apart from "C:\", the result has no closing separator.
  return ShownLocalPath(path.empty() ? "/" : path);
}

// The closing separator goes first, or the search would find that one. "C:\" shrinks to "C:",
// which holds no '\' and so has no parent.
std::optional<std::string> ParentFolder(std::string_view folder) {
  std::string path = WithoutSeparator(folder);
  const std::size_t at = path.rfind('\\');
  if (at == std::string::npos) return std::nullopt;
  return path.substr(0, at + 1);
}

// An empty path becomes a lone '\'.
std::string WithSeparator(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  return out;
}

// Removes all closing separators, so a path made of nothing else becomes empty.
std::string WithoutSeparator(std::string_view path) {
  std::string out(path);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Closing separators do not count: "C:\a\" gives "a", and "C:\" gives "C:".
std::string LastElement(std::string_view path) {
  const std::string whole = WithoutSeparator(path);
  const std::size_t at = whole.rfind('\\');
  return at == std::string::npos ? whole : whole.substr(at + 1);
}

std::string SizeText(std::uint64_t size) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  char text[64];
  if (size <= kKb) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(size));
    return text;
  }
  // The comparisons are strict, so an exact limit stays in the smaller unit: 1048576 gives
  // "1024.00 Kb".
  const std::uint64_t unit = size > kGb ? kGb : size > kMb ? kMb : kKb;
  const char* name = size > kGb ? "Gb" : size > kMb ? "Mb" : "Kb";
  // For 1536 the whole part is 1 and the rest 512 * 100 / 1024 = 50, giving "1.50 Kb". The rest is
  // below one Gb, so multiplying it by 100 fits easily in 64 bits.
  const std::uint64_t whole = size / unit, hundredths = (size % unit) * 100 / unit;
  std::snprintf(text, sizeof text, "%llu.%2.2llu %s", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(hundredths), name);
  return text;
}

// A time that localtime_r cannot convert gives an empty text.
std::string ListDateText(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

// Inserted text is not scanned again, so a '%' in a file name stays as it is: "%d of %s" with "3"
// and "a%s" gives "3 of a%s". Placeholders without an argument remain in the text, and surplus
// arguments are ignored.
std::string Fill(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  const std::string* next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// SortList's sort needs a consistent order: the group decides first, then the first differing
// byte, then the length, so "Ab" comes before "abc".
int CompareItems(std::uint32_t attributesA, std::string_view nameA, std::uint32_t attributesB,
                 std::string_view nameB) {
  const int ga = Group(attributesA), gb = Group(attributesB);
  if (ga != gb) return ga < gb ? -1 : 1;
  const std::size_t n = nameA.size() < nameB.size() ? nameA.size() : nameB.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char a = Lower(nameA[i]), b = Lower(nameB[i]);
    // Compared as unsigned, bytes above 0x7F come after ASCII whether or not char is signed.
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
  }
  return nameA.size() == nameB.size() ? 0 : nameA.size() < nameB.size() ? -1 : 1;
}

}  // namespace ftpaths
