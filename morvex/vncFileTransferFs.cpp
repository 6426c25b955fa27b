// Paths, listings, checksums and partial files of the served side's file transfer.
#include "morvex/vncFileTransferFs.h"

namespace ftfs {
namespace {

constexpr std::uint32_t kFileAttribute = 0x20;  // "archive": a plain file
constexpr std::uint32_t kReadOnlyAttribute = 0x01;
constexpr char kPartialSuffix[] = ".halvek-part";
// Counted in bytes: with the leading dot and the 12-byte suffix, the longest partial name is 213
// bytes.
constexpr std::size_t kPartialBaseKept = 200;  // the name stays within one path element

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

std::uint64_t FileTime(std::int64_t seconds, std::uint32_t nanos) {
  // File times count in 100 ns ticks, so 1,550 ns adds 15 and the remainder is dropped.
  return rfb::ft::FileTimeFromUnix(seconds) + nanos / 100;
}

rfb::ft::DirEntry EntryOf(const win::sys::FolderEntry& f) {
  rfb::ft::DirEntry e;
  e.name = f.name;
  e.attributes = f.info.isDirectory ? rfb::ft::kDirectoryAttribute : kFileAttribute;
  // Set only when owner, group and others all lack the write bit: mode 0444 gets it, 0644 does
  // not.
  if ((f.info.mode & 0222) == 0) e.attributes |= kReadOnlyAttribute;
  e.size = f.info.size;
  e.creationTime = FileTime(f.info.writeTime, f.info.writeNanos);  // no birth time kept
  e.accessTime = FileTime(f.info.accessTime, f.info.accessNanos);
  e.writeTime = FileTime(f.info.writeTime, f.info.writeNanos);
  return e;
}

}  // namespace

// Takes two forms: "/home//a\b" becomes "/home/a/b", and "C:\a\b" becomes "/a/b". Anything else,
// such as another drive letter or an empty path, gives nullopt.
std::optional<std::string> NativePath(std::string_view wire) {
  // A path typed as this machine writes it: both separators taken, a run of them as one.
  if (!wire.empty() && wire[0] == '/') {
    std::string out;
    for (const char c : wire) {
      if (c == '\0') return std::nullopt;
      const char d = c == '\\' ? '/' : c;
      if (d != '/' || out.empty() || out.back() != '/') out.push_back(d);
    }
    return out;
  }
  if (wire.size() < 2 || Lower(wire[0]) != 'c' || wire[1] != ':') return std::nullopt;
  std::string out;
  for (std::size_t i = 2; i < wire.size(); ++i) {
    const char c = wire[i];
    // In the drive form only the backslash separates, so a slash is refused rather than converted.
    if (c == '/' || c == '\0') return std::nullopt;
    out.push_back(c == '\\' ? '/' : c);
  }
  // "C:" and "C:\" both end up as "/", and "C:tmp" as "/tmp".
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string WirePath(std::string_view native) {
  std::string out = "C:";
  for (const char c : native) out.push_back(c == '/' ? '\\' : c);
  // Only an empty native path needs this; "/" has already become "C:\" in the loop.
  if (out.size() == 2) out.push_back('\\');
  return out;
}

Special SpecialOf(std::string_view request) {
  // The cut leaves "My Document", so the singular matches as well as the plural.
  if (StartsWithNoCase(request, std::string_view("My Documents").substr(0, 11))) return Special::Documents;
  if (StartsWithNoCase(request, "Desktop")) return Special::Desktop;
  if (StartsWithNoCase(request, "Network Favorites")) return Special::NetworkFavorites;
  return Special::None;
}

// An unreadable folder gives nullopt and leaves skipped untouched; a readable one with nothing to
// list gives an empty vector.
std::optional<std::vector<rfb::ft::DirEntry>> ListFolder(const std::string& folder, int* skipped) {
  const auto found = win::sys::ReadFolder(folder);
  if (!found) return std::nullopt;
  std::vector<rfb::ft::DirEntry> entries;
  int bad = 0;
  for (const win::sys::FolderEntry& f : *found) {
    // Pipes, sockets and devices cannot be fetched or replaced as files: not listed.
    const bool transferable = f.info.isDirectory || f.info.isRegular;
    if (f.name != ".." && (!rfb::ft::IsSafeName(f.name) || !transferable)) {
      ++bad;
      continue;
    }
    entries.push_back(EntryOf(f));
  }
  if (skipped) *skipped = bad;
  return entries;
}

std::optional<std::vector<std::uint32_t>> FileChecksums(const win::sys::File& file) {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> block(rfb::ft::kBlockSize);
  for (std::uint64_t offset = 0;; offset += rfb::ft::kBlockSize) {
    std::size_t got = 0;
    if (!file.ReadAt(offset, block.data(), block.size(), got)) return std::nullopt;
    // Reached by an empty file, which yields no words, and by a size that is an exact multiple of
    // the block.
    if (got == 0) break;
    if (words.size() * 4 >= rfb::ft::kMaxChecksumList) break;  // the rest goes whole
    words.push_back(rfb::ft::BlockChecksum({block.data(), got}));
    // A short block is taken as the file's end; its checksum covers only the bytes read.
    if (got < block.size()) break;
  }
  return words;
}

std::string PartialBeside(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  // "/a/b.txt" gives "/a/.b.txt.halvek-part". Without a slash, npos + 1 wraps to 0 and the whole
  // target is the name.
  return target.substr(0, slash + 1) + "." + target.substr(slash + 1, kPartialBaseKept) + kPartialSuffix;
}

}  // namespace ftfs
