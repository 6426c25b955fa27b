// The texts and paths of the file-transfer window: the local machine shown as drive C: (its root
// folder "/"), sizes and dates as the lists show them, and the order of list items.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ftpaths {

// "C:\a\b\" to "/a/b/"; none for a text that is not on drive C: or holds a '/' or a zero byte.
std::optional<std::string> LocalFsPath(std::string_view shown);
// "/a/b" to "C:\a\b"; none when a name of the path holds a '\', which the window cannot show.
std::optional<std::string> ShownLocalPath(std::string_view fsPath);
// A local folder as the user typed it, in the window's form: the drive form ("C:\a\b"), a Linux
// path ("/a/b") or one in the home ("~", "~/a"); "." and ".." are taken, "//" is one. None for
// anything else ("~user", a relative path) or a name the window cannot show.
std::optional<std::string> TypedLocalPath(std::string_view typed, std::string_view home);
// The folder one level up ("C:\a\b\" to "C:\a\"); none at a drive root or for a path without one.
std::optional<std::string> ParentFolder(std::string_view folder);
// The path with one '\' at its end.
std::string WithSeparator(std::string_view path);
std::string WithoutSeparator(std::string_view path);
// The last element of a path (after its last '\').
std::string LastElement(std::string_view path);

// "%u bytes" up to 1024, else Kb, Mb or Gb with two decimals, truncated.
std::string SizeText(std::uint64_t size);
// "%2.2d/%2.2d/%4.4d %2.2d:%2.2d": month, day, year, hour and minute in local time.
std::string ListDateText(std::int64_t unixSeconds);

// The format with each "%s" or "%d" replaced by the next of args, in order.
std::string Fill(std::string_view format, std::initializer_list<std::string> args);

// Drive and special items (attribute 0x40) first, then folders (0x10), then files; by name,
// ignoring case. A negative, zero or positive result.
int CompareItems(std::uint32_t attributesA, std::string_view nameA, std::uint32_t attributesB,
                 std::string_view nameB);

constexpr std::uint32_t kFolderAttribute = 0x10;
constexpr std::uint32_t kFileAttribute = 0x20;
constexpr std::uint32_t kDriveAttribute = 0x40;

}  // namespace ftpaths
