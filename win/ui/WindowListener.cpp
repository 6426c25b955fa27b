// The receiving side of windows across processes: publishes top-level windows, runs the listener
// thread over their sockets, and turns each request into a post or send on the local window.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win/core/LastError.h"
#include "win/sys/SysFiles.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/RemoteWire.h"
#include "win/ui/Window.h"
#include "win/ui/WindowRecords.h"

namespace win {

namespace detail {
namespace {

constexpr int kMaxConnections = 64;            // served at once; more are closed at once
constexpr std::uint64_t kRequestLimitMs = 5000;  // to read a request or write a reply
constexpr int kBacklog = 16;

struct Published {
  int listenFd;
  std::string socketPath;
  std::string recordPath;
};

struct ServerState {
  std::mutex lock;
  std::map<std::uintptr_t, Published> published;      // by local handle
  std::map<std::uintptr_t, std::set<UINT>> allowed;   // messages let through from other accounts
  std::set<UINT> allowedEverywhere;                   // the same for every window of the process
  std::vector<int> closing;                           // closed by the listener between polls
  std::map<const COPYDATASTRUCT*, ucred> copySenders;  // WM_COPYDATA calls under way
  int wakeFd = -1;
  bool running = false;
  int connections = 0;
};

ServerState& Server() {
  static ServerState* state = new ServerState;  // never destroyed: the listener outlives statics
  return *state;
}

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

void Wake(ServerState& s) {
  const std::uint64_t one = 1;
  if (s.wakeFd < 0) return;
  const ssize_t n = write(s.wakeFd, &one, sizeof one);
  (void)n;  // a full counter wakes the listener as well
}

// Root reaches every window; an account reaches its own; a root window hears other accounts too,
// but takes from them only what its filter lets through.
bool MayReach(uid_t peer) {
  const uid_t self = geteuid();
  return peer == 0 || peer == self || self == 0;
}

bool MayDeliver(uid_t peer, UINT message, std::uintptr_t key) {
  const uid_t self = geteuid();
  if (peer == 0 || peer == self) return true;
  if (self != 0) return false;
  ServerState& s = Server();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.allowedEverywhere.count(message) != 0) return true;
  auto it = s.allowed.find(key);
  return it != s.allowed.end() && it->second.count(message) != 0;
}

// System messages whose parameters are plain values. The others carry pointers into the sender's
// memory, which are not carried across (only WM_COPYDATA's bytes are); from another process they
// would point anywhere in ours, so they are refused. Messages from WM_USER on are the programs' own.
bool CarriesOnlyValues(UINT message) {
  if (message >= WM_USER || message == WM_COPYDATA) return true;
  switch (message) {
    case WM_NULL: case WM_MOVE: case WM_SIZE: case WM_ACTIVATE: case WM_SETFOCUS: case WM_KILLFOCUS:
    case WM_ENABLE: case WM_CLOSE: case WM_QUERYENDSESSION: case WM_QUERYOPEN: case WM_ENDSESSION:
    case WM_SHOWWINDOW: case WM_USERCHANGED: case WM_DISPLAYCHANGE: case WM_KEYDOWN: case WM_KEYUP:
    case WM_CHAR: case WM_SYSKEYDOWN: case WM_SYSKEYUP: case WM_COMMAND: case WM_SYSCOMMAND:
    case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK: case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MOUSEWHEEL: case WM_WTSSESSION_CHANGE:
    case WM_HOTKEY: case WM_CLIPBOARDUPDATE:
      return true;
    default:
      return false;
  }
}

void Handle(const RemoteRequest& request, const ucred& peer, std::uintptr_t key, RemoteReply& reply) {
  HWND hwnd = reinterpret_cast<HWND>(key);
  if (request.handle != key || !IsWindow(hwnd)) {
    reply.status = ERROR_INVALID_WINDOW_HANDLE;
    return;
  }
  if (!MayReach(peer.uid)) {
    reply.status = ERROR_ACCESS_DENIED;
    return;
  }
  if (request.kind == RemoteKind::Query) {
    char text[kMaxRemoteText + 1];
    GetClassName(hwnd, text, sizeof text);
    reply.className = text;
    GetWindowText(hwnd, text, sizeof text);
    reply.title = text;
    reply.threadId = GetWindowThreadProcessId(hwnd, nullptr);
    return;
  }
  if (!MayDeliver(peer.uid, request.message, key)) {
    reply.status = ERROR_ACCESS_DENIED;
    return;
  }
  if (!CarriesOnlyValues(request.message)) {
    reply.status = ERROR_INVALID_PARAMETER;
    return;
  }
  const auto wParam = static_cast<WPARAM>(request.wParam);
  auto lParam = static_cast<LPARAM>(request.lParam);
  if (request.kind == RemoteKind::Post) {
    if (!PostMessage(hwnd, request.message, wParam, lParam)) reply.status = GetLastError();
    return;
  }
  // The bytes live here until the procedure has returned, however long the sender waits.
  COPYDATASTRUCT copy{static_cast<ULONG_PTR>(request.dwData), static_cast<DWORD>(request.data.size()),
                      request.data.empty() ? nullptr : const_cast<unsigned char*>(request.data.data())};
  ServerState& s = Server();
  if (request.message == WM_COPYDATA) {
    lParam = reinterpret_cast<LPARAM>(&copy);
    std::lock_guard<std::mutex> guard(s.lock);
    s.copySenders[&copy] = peer;
  }
  SetLastError(ERROR_SUCCESS);
  reply.result = static_cast<std::uint64_t>(SendMessage(hwnd, request.message, wParam, lParam));
  if (request.message == WM_COPYDATA) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.copySenders.erase(&copy);
  }
  if (reply.result == 0 && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) reply.status = ERROR_INVALID_WINDOW_HANDLE;
}

// One connection: one request, one reply. A malformed request just closes it.
void Serve(int fd, std::uintptr_t key) {
  ucred cred{};
  socklen_t length = sizeof cred;
  const std::uint64_t deadline = RealNowMs() + kRequestLimitMs;
  unsigned char header[kRequestHeaderSize];
  RemoteRequest request;
  std::uint32_t dataLength = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && ReadAll(fd, header, sizeof header, deadline) &&
      DecodeRequestHeader(header, request, dataLength)) {
    request.data.resize(dataLength);  // bounded by the header check
    if (dataLength == 0 || ReadAll(fd, request.data.data(), dataLength, deadline)) {
      RemoteReply reply;
      Handle(request, cred, key, reply);
      const std::string out = EncodeReply(reply);
      WriteAll(fd, out.data(), out.size(), RealNowMs() + kRequestLimitMs);
    }
  }
  close(fd);
  ServerState& s = Server();
  std::lock_guard<std::mutex> guard(s.lock);
  --s.connections;
}

void Listen() {
  ServerState& s = Server();
  std::vector<pollfd> fds;
  std::vector<std::uintptr_t> keys;
  for (;;) {
    fds.clear();
    keys.clear();
    {
      std::lock_guard<std::mutex> guard(s.lock);
      for (int fd : s.closing) close(fd);
      s.closing.clear();
      fds.push_back(pollfd{s.wakeFd, POLLIN, 0});
      keys.push_back(0);
      for (auto& [key, p] : s.published) {
        fds.push_back(pollfd{p.listenFd, POLLIN, 0});
        keys.push_back(key);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      const ssize_t n = read(s.wakeFd, &count, sizeof count);
      (void)n;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        const int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) break;
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.connections >= kMaxConnections) {
          close(conn);
          continue;
        }
        ++s.connections;
        std::thread(Serve, conn, keys[i]).detach();
      }
    }
  }
}

}  // namespace

void PublishWindow(HWND hwnd) {
  std::string folder;
  if (EnsureWindowsFolder(folder) != ERROR_SUCCESS) return;  // the window works locally all the same
  const auto pid = static_cast<DWORD>(getpid());
  const std::string base = RecordBaseName(pid, Key(hwnd));
  Published p{-1, folder + "/" + base + ".sock", folder + "/" + base + ".win"};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (p.socketPath.size() >= sizeof address.sun_path) return;
  p.socketPath.copy(address.sun_path, p.socketPath.size());
  // Root's windows hear every account and filter by sender; others' only their own account.
  const mode_t mode = geteuid() == 0 ? 0666 : 0600;
  p.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p.listenFd < 0) return;
  fchmod(p.listenFd, mode);
  unlink(p.socketPath.c_str());  // left by an earlier process with this pid
  if (bind(p.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(p.socketPath.c_str(), mode) != 0 || listen(p.listenFd, kBacklog) != 0) {
    close(p.listenFd);
    return;
  }
  const WindowRecord record{pid, OwnStartTime(), BootClockNs(), Key(hwnd)};
  if (sys::WriteFileAtomic(folder, base + ".win", FormatRecord(record), 0644) != ERROR_SUCCESS) {
    unlink(p.socketPath.c_str());
    close(p.listenFd);
    return;
  }
  ServerState& s = Server();
  std::lock_guard<std::mutex> guard(s.lock);
  s.published[Key(hwnd)] = std::move(p);
  if (!s.running) {
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return;
    s.running = true;
    std::thread(Listen).detach();
  }
  Wake(s);
}

void UnpublishWindow(HWND hwnd) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> guard(s.lock);
  s.allowed.erase(Key(hwnd));
  auto it = s.published.find(Key(hwnd));
  if (it == s.published.end()) return;
  unlink(it->second.recordPath.c_str());
  unlink(it->second.socketPath.c_str());
  if (s.running) {
    s.closing.push_back(it->second.listenFd);
  } else {
    close(it->second.listenFd);
  }
  s.published.erase(it);
  Wake(s);
}

}  // namespace detail

BOOL ChangeWindowMessageFilterEx(HWND hwnd, UINT message, DWORD action, CHANGEFILTERSTRUCT* info) {
  if (detail::IsRemoteWindow(hwnd) || !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (action > MSGFLT_DISALLOW || (info != nullptr && info->cbSize != sizeof(CHANGEFILTERSTRUCT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  detail::ServerState& s = detail::Server();
  std::lock_guard<std::mutex> guard(s.lock);
  std::set<UINT>& allowed = s.allowed[detail::Key(hwnd)];
  if (action == MSGFLT_ALLOW) allowed.insert(message);
  if (action == MSGFLT_DISALLOW) allowed.erase(message);
  if (action == MSGFLT_RESET) allowed.clear();
  if (info != nullptr) info->ExtStatus = 0;
  return TRUE;
}

BOOL ChangeWindowMessageFilter(UINT message, DWORD flag) {
  if (flag != MSGFLT_ADD && flag != MSGFLT_REMOVE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  detail::ServerState& s = detail::Server();
  std::lock_guard<std::mutex> guard(s.lock);
  if (flag == MSGFLT_ADD) s.allowedEverywhere.insert(message);
  if (flag == MSGFLT_REMOVE) s.allowedEverywhere.erase(message);
  return TRUE;
}

BOOL GetCopyDataSender(const COPYDATASTRUCT* data, DWORD* processId, DWORD* userId) {
  detail::ServerState& s = detail::Server();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.copySenders.find(data);
  if (it == s.copySenders.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (processId != nullptr) *processId = static_cast<DWORD>(it->second.pid);
  if (userId != nullptr) *userId = static_cast<DWORD>(it->second.uid);
  return TRUE;
}

}  // namespace win
