// The machine's table of registered message names: one name per line, the line's index giving the
// number; changed under an exclusive file lock and replaced by rename, so readers never see half of it.
#include "win/ui/RegisteredMessages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "win/core/RootFolder.h"
#include "win/core/UniqueFd.h"
#include "win/ui/Errors.h"

namespace win {

namespace {

// Turns a message name into a number shared by the processes that use the same table.
// RegisterWindowMessage checks the name, takes the lock, loads the whole table, then returns the
// place of a matching line or appends the name and writes the table back. Lookup and append run
// under one lock, since two callers working from the same old table would give one number to
// different names. The lock ends when its descriptor closes on return.
constexpr std::size_t kTableSlots = kLastRegisteredMessage - kFirstRegisteredMessage + 1;
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{kTableSlots} * (kMaxRegisteredMessageName + 1);

// A newline inside a name would split it into two lines and shift the numbers after it, so control
// bytes are refused. The loop reads unsigned bytes so that those from 0x80 up, as in UTF-8 text,
// pass the test.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRegisteredMessageName) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A missing table is empty. Every line keeps its place, so damaged lines do not move the numbers of
// the lines after them; they just match no name.
bool ReadTable(const std::filesystem::path& file, std::vector<std::string>& names) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxTableBytes) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its newline still counts, and an empty line keeps its slot: the lines
    // "a", "" and "b" put b at index 2.
    if (end == std::string::npos) end = text.size();
    names.emplace_back(text, start, end - start);
    start = end + 1;
  }
  // The byte limit does not bound the line count: 16385 bare newlines fit in it, but the last
  // one's number would lie past 0xFFFF.
  if (names.size() > kTableSlots) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Called under the table's lock, so the temporary name cannot collide.
bool WriteTable(const std::filesystem::path& file, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + '\n';
  const std::filesystem::path temporary = file.string() + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // fsync comes before rename so that a crash does not leave the table's name on data that was
  // never stored. release() hands the descriptor to close, whose result counts here, and keeps the
  // destructor from closing it again.
  if (fd.get() < 0 || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(temporary.c_str(), file.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

UINT RegisterWindowMessage(const char* name) {
  if (name == nullptr || !ValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::filesystem::path folder = GetRootArea(RootArea::Sessions);
  if (folder.empty()) return 0;
  const std::filesystem::path table = folder / "window-messages";
  const std::filesystem::path lockFile = folder / "window-messages.lock";

  // The lock has a file of its own because rename replaces the table: a lock on the old table file
  // would not hold off a process that opens the new one.
  UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }

  std::vector<std::string> names;
  if (!ReadTable(table, names)) return 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (SameName(names[i], name)) return static_cast<UINT>(kFirstRegisteredMessage + i);
  }
  if (names.size() >= kTableSlots) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  names.emplace_back(name);
  if (!WriteTable(table, names)) return 0;
  // The new name is the last line, so in an empty table it gets 0xC000 + 1 - 1 = 0xC000.
  return static_cast<UINT>(kFirstRegisteredMessage + names.size() - 1);
}

}  // namespace win
