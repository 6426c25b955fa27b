// The sending side of windows across processes: finds published windows, hands out remote handles
// and carries posts and sends over the window's socket.
#include "win/ui/RemoteWindows.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "win/core/LastError.h"
#include "win/sys/SysFiles.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWire.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowRecords.h"

namespace win::detail {

namespace {

// FindPublishedWindow walks the record files, asks each living window of another process for its
// class and title, and interns the match as a number from 2^62 up. The other entry points turn
// that number back into a record with Lookup, then answer from it or send one request through
// Transact, which opens a new connection each time. The table of entries is shared by all threads
// under its mutex and only grows, so a remote handle keeps its meaning until the process ends.
static_assert(sizeof(std::uintptr_t) == 8, "remote handles need 64-bit handles");
constexpr std::uintptr_t kRemoteBase = std::uintptr_t{1} << 62;
// Entries are not removed, so this bounds the table. Once it is full, new windows get null while
// known ones still resolve.
constexpr std::size_t kMaxRemoteEntries = 1 << 16;
// Counted for each window asked, not for the whole search: three that do not answer can hold up a
// find for about 6 seconds.
constexpr std::uint64_t kQueryLimitMs = 2000;
constexpr std::uint64_t kPostLimitMs = 5000;
constexpr std::size_t kMaxRecordsScanned = 4096;

struct RemoteEntry {
  WindowRecord record;
  std::string socketPath;
  DWORD threadId = 0;
};

struct ClientState {
  std::mutex lock;
  std::vector<RemoteEntry> entries;  // a remote handle is kRemoteBase + its index
};

// The state is never deleted, so threads still running while the process exits can go on using it.
ClientState& Client() {
  static ClientState* state = new ClientState;
  return *state;
}

// Gives out a copy, so the caller can talk to the socket without the lock and is not hurt when the
// vector moves its elements.
bool Lookup(HWND hwnd, RemoteEntry& entry) {
  const auto key = reinterpret_cast<std::uintptr_t>(hwnd);
  ClientState& c = Client();
  std::lock_guard<std::mutex> guard(c.lock);
  // The lower bound is tested first because the unsigned subtraction would wrap for a smaller key.
  if (key < kRemoteBase || key - kRemoteBase >= c.entries.size()) return false;
  entry = c.entries[key - kRemoteBase];
  return true;
}

HWND Intern(const RemoteEntry& entry) {
  ClientState& c = Client();
  std::lock_guard<std::mutex> guard(c.lock);
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const WindowRecord& r = c.entries[i].record;
    // Pid, start time and handle together name a window, so finding it again gives the same remote
    // handle, while a later process that reuses the pid gets a new one.
    if (r.pid == entry.record.pid && r.start == entry.record.start && r.handle == entry.record.handle) {
      c.entries[i].threadId = entry.threadId;
      return reinterpret_cast<HWND>(kRemoteBase + i);
    }
  }
  if (c.entries.size() >= kMaxRemoteEntries) return nullptr;
  c.entries.push_back(entry);
  return reinterpret_cast<HWND>(kRemoteBase + c.entries.size() - 1);
}

// Connects to the window's socket and checks that the process listening is the one published.
DWORD Connect(const RemoteEntry& entry, int& fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too: copy() writes no terminator, so one zero byte of the cleared
  // address must remain after the path.
  if (entry.socketPath.size() >= sizeof address.sun_path) return ERROR_INVALID_WINDOW_HANDLE;
  entry.socketPath.copy(address.sun_path, entry.socketPath.size());
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ERROR_SUCCESS;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // FindPublishedWindow deletes the files of a window reported as invalid, so a full backlog
    // (EAGAIN on this non-blocking socket) and a refused permission need codes of their own.
    rc = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
         : errno == EAGAIN                 ? ERROR_TIMEOUT
                                           : ERROR_INVALID_WINDOW_HANDLE;
  } else {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        static_cast<DWORD>(cred.pid) != entry.record.pid) {
      rc = ERROR_ACCESS_DENIED;  // someone else's socket under that name
    }
  }
  // The caller owns an open descriptor only on ERROR_SUCCESS.
  if (rc != ERROR_SUCCESS) {
    close(fd);
    fd = -1;
  }
  return rc;
}

// One request and its reply. `serve` runs the messages other threads send to the caller meanwhile.
DWORD Transact(const RemoteEntry& entry, const RemoteRequest& request, std::uint64_t limitMs, bool serve,
               RemoteReply& reply) {
  int fd = -1;
  if (DWORD rc = Connect(entry, fd); rc != ERROR_SUCCESS) return rc;
  // One deadline covers the write, the header and the text together; it is not renewed for each
  // step.
  const std::uint64_t deadline = RealNowMs() + limitMs;
  std::function<void()> idle;
  if (serve) {
    // Without this, two threads sending to each other would both wait until time ran out. ReadAll
    // calls it between short waits, and only while the reply header is awaited.
    idle = [] {
      const auto& queue = CurrentQueue();
      std::unique_lock<std::mutex> lock(State().lock);
      ServeIncoming(*queue, lock);
    };
  }
  const std::string out = EncodeRequest(request);
  unsigned char header[kReplyHeaderSize];
  std::uint32_t classLength = 0;
  std::uint32_t titleLength = 0;
  // Any failure before the whole header is in, a closed connection included, reports a time-out;
  // after that it reports invalid data.
  DWORD rc = ERROR_TIMEOUT;
  if (WriteAll(fd, out.data(), out.size(), deadline) && ReadAll(fd, header, sizeof header, deadline, idle)) {
    rc = ERROR_INVALID_DATA;
    if (DecodeReplyHeader(header, reply, classLength, titleLength)) {
      // Both lengths were held to kMaxRemoteText by the decoder, which bounds this allocation.
      // With lengths 6 and 4, bytes 0 to 5 are the class and 6 to 9 the title.
      std::string text(classLength + titleLength, '\0');
      if (text.empty() || ReadAll(fd, text.data(), text.size(), deadline)) {
        reply.className = text.substr(0, classLength);
        reply.title = text.substr(classLength);
        rc = ERROR_SUCCESS;
      }
    }
  }
  close(fd);
  return rc;
}

void RemoveStale(const std::string& folder, const std::string& base) {
  unlink((folder + "/" + base + ".win").c_str());  // fails harmlessly for another account's files
  unlink((folder + "/" + base + ".sock").c_str());
}

// Null matches anything, but an empty wanted title matches only an empty title. Titles compare
// exactly, classes without ASCII case.
bool Matches(const std::string& className, const std::string& title, const char* wantedClass,
             const char* wantedTitle) {
  return (wantedClass == nullptr || EqualsIgnoreCaseAscii(className, wantedClass)) &&
         (wantedTitle == nullptr || title == wantedTitle);
}

std::vector<WindowRecord> ReadRecords(const std::string& folder) {
  std::vector<WindowRecord> records;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return records;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Five characters are the suffix and at least one before it; the test also keeps size() - 4
    // from wrapping.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".win") != 0) continue;
    WindowRecord record;
    if (!ReadRecordFile(folder + "/" + name, record)) continue;
    // The name must follow from the contents, because the socket path and the files to delete are
    // later derived from the record alone.
    if (RecordBaseName(record.pid, record.handle) + ".win" != name) continue;
    records.push_back(record);
    // The cut comes before the sort, so it keeps the first valid records in directory order.
    if (records.size() >= kMaxRecordsScanned) break;
  }
  closedir(dir);
  // Pid and handle break ties between equal stamps, so the order does not depend on the
  // directory's.
  std::sort(records.begin(), records.end(), [](const WindowRecord& a, const WindowRecord& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.handle < b.handle;
  });
  return records;
}

}  // namespace

// A range test only: it does not tell whether the handle was ever given out, which Lookup checks.
bool IsRemoteWindow(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd) >= kRemoteBase; }

HWND FindPublishedWindow(const char* className, const char* windowName) {
  const std::string folder = WindowsFolderPath();
  const auto self = static_cast<DWORD>(getpid());
  const std::uint64_t selfStart = OwnStartTime();
  for (const WindowRecord& record : ReadRecords(folder)) {
    const std::string base = RecordBaseName(record.pid, record.handle);
    std::uint64_t start = 0;
    if (!ProcessStartTime(record.pid, start) || start != record.start) {
      RemoveStale(folder, base);  // its process is gone, or the pid now names another one
      continue;
    }
    if (record.pid == self && record.start == selfStart) {
      const auto hwnd = reinterpret_cast<HWND>(record.handle);
      char text[kMaxRemoteText + 1];
      if (GetClassName(hwnd, text, sizeof text) == 0) {
        UnpublishWindow(hwnd);  // went without DestroyWindow, with its thread
        continue;
      }
      // Copied because the buffer is used again for the title.
      const std::string cls = text;
      GetWindowText(hwnd, text, sizeof text);
      if (Matches(cls, text, className, windowName)) return hwnd;
      continue;
    }
    RemoteEntry entry{record, folder + "/" + base + ".sock", 0};
    RemoteRequest request;
    request.kind = RemoteKind::Query;
    request.handle = record.handle;
    RemoteReply reply;
    const DWORD rc = Transact(entry, request, kQueryLimitMs, false, reply);
    // Only a failed connection of this kind removes the files. A time-out, or an error in the
    // reply's status, just passes over the window.
    if (rc == ERROR_INVALID_WINDOW_HANDLE) RemoveStale(folder, base);
    if (rc != ERROR_SUCCESS || reply.status != ERROR_SUCCESS) continue;
    if (!Matches(reply.className, reply.title, className, windowName)) continue;
    entry.threadId = reply.threadId;
    return Intern(entry);
  }
  return nullptr;
}

// Answers from the stored entry without asking the other process, so it can still succeed after
// the window is gone. On failure processId is left untouched.
DWORD RemoteThreadProcessId(HWND hwnd, DWORD* processId) {
  RemoteEntry entry;
  if (!Lookup(hwnd, entry)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) *processId = entry.record.pid;
  return entry.threadId;
}

BOOL RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  RemoteEntry entry;
  if (!Lookup(hwnd, entry)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (message == WM_COPYDATA) {  // its bytes could not outlive the call
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RemoteRequest request;
  request.kind = RemoteKind::Post;
  request.handle = entry.record.handle;
  request.message = message;
  request.wParam = wParam;
  request.lParam = static_cast<std::uint64_t>(lParam);
  RemoteReply reply;
  DWORD rc = Transact(entry, request, kPostLimitMs, false, reply);
  // First comes the outcome of the exchange, then the receiver's own verdict; either one fails the
  // post.
  if (rc == ERROR_SUCCESS) rc = reply.status;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, LRESULT* result) {
  *result = 0;
  RemoteEntry entry;
  if (!Lookup(hwnd, entry)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  RemoteRequest request;
  request.kind = RemoteKind::Send;
  request.handle = entry.record.handle;
  request.message = message;
  request.timeoutMs = timeoutMs;
  request.wParam = wParam;
  request.lParam = static_cast<std::uint64_t>(lParam);
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // No bytes with a null pointer is allowed; a null pointer with a size is not.
    if (copy == nullptr || copy->cbData > kMaxRemoteCopyData || (copy->cbData != 0 && copy->lpData == nullptr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    request.lParam = 0;  // the receiver points it at its own copy
    request.dwData = copy->dwData;
    const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
    request.data.assign(bytes, bytes + copy->cbData);
  }
  RemoteReply reply;
  // The same time-out goes to the receiver in the request and bounds the wait here. SMTO_BLOCK
  // keeps this thread from serving other threads' sends meanwhile.
  DWORD rc = Transact(entry, request, timeoutMs, (flags & SMTO_BLOCK) == 0, reply);
  if (rc == ERROR_SUCCESS) rc = reply.status;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return false;
  }
  *result = static_cast<LRESULT>(reply.result);
  return true;
}

}  // namespace win::detail
