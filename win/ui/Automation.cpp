// The automation listener: one owner-only socket per process under the session's automation
// folder, a thread per client (same account or root only), and the message-box answerer.
#include "win/ui/Automation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "win/ui/AutomationRequests.h"
#include "win/ui/AutomationSocket.h"
#include "win/ui/Errors.h"

namespace win {

namespace detail {

AutomationBoxes& Boxes() {
  static AutomationBoxes* boxes = new AutomationBoxes;
  return *boxes;
}

namespace {

constexpr int kIdleLimitMs = 600000;  // a client silent this long is dropped
constexpr int kWriteLimitMs = 10000;
constexpr std::size_t kMaxClients = 16;

struct Server {
  std::mutex lock;
  bool running = false;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::string path;
  std::thread listener;
  std::vector<int> clientFds;  // one detached thread each; it takes its fd out as it ends
  std::condition_variable clientsGone;
  std::unique_ptr<MessageBoxScript> script;
  WindowPictureWriter writer;
};

Server& TheServer() {
  static Server* server = new Server;
  return *server;
}

void ServeClient(Server& s, int fd) {
  std::string buffer;
  std::string line;
  while (ReadLine(fd, buffer, line, kMaxAutomationRequest, kIdleLimitMs)) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const nlohmann::json reply = request.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "malformed JSON"}}
                                                        : HandleAutomationRequest(request);
    if (!WriteLine(fd, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kWriteLimitMs)) break;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  std::erase(s.clientFds, fd);
  close(fd);
  s.clientsGone.notify_all();
}

void Listen(Server& s) {
  for (;;) {
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakePipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t length = sizeof cred;
    // Only this account (or root) may drive the process's windows.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.clientFds.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    s.clientFds.push_back(fd);
    std::thread(ServeClient, std::ref(s), fd).detach();
  }
}

// Runs on the box's thread: waits for a client's answer, else the box's default.
int AnswerBox(const MessageBoxRecord& record) {
  AutomationBoxes& boxes = Boxes();
  std::unique_lock<std::mutex> lock(boxes.lock);
  const int id = boxes.nextId++;
  boxes.pending.push_back(PendingBox{id, record, std::nullopt, {}});
  auto mine = [&]() -> PendingBox* {
    for (PendingBox& box : boxes.pending) {
      if (box.id == id) return &box;
    }
    return nullptr;
  };
  boxes.answered.wait_for(lock, std::chrono::milliseconds(kAutomationBoxWaitMs),
                          [&] { return mine() == nullptr || mine()->answer.has_value(); });
  PendingBox* box = mine();
  const int answer = box != nullptr && box->answer ? *box->answer : record.answer;
  std::erase_if(boxes.pending, [id](const PendingBox& b) { return b.id == id; });
  return answer;
}

}  // namespace

WindowPictureWriter PictureWriter() {
  Server& s = TheServer();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.writer;
}

}  // namespace detail

std::string AutomationSocketPath(DWORD pid) {
  const std::string folder = detail::AutomationFolder(false);
  return folder.empty() ? "" : folder + "/" + std::to_string(pid) + ".sock";
}

BOOL StartAutomation() {
  detail::Server& s = detail::TheServer();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.running) return TRUE;
  const std::string folder = detail::AutomationFolder(true);
  if (folder.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  s.path = folder + "/" + std::to_string(getpid()) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s.path.size() >= sizeof address.sun_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s.path.copy(address.sun_path, s.path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  unlink(s.path.c_str());  // a socket left by an earlier process with this id
  const mode_t old = umask(077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || chmod(s.path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(s.wakePipe, O_CLOEXEC) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  s.listenFd = fd;
  s.running = true;
  s.script = std::make_unique<MessageBoxScript>();
  s.script->SetAnswerer(detail::AnswerBox);
  s.script->YieldToDisplay();  // a box on the display waits for the person or for a client there
  s.listener = std::thread(detail::Listen, std::ref(s));
  return TRUE;
}

void StopAutomation() {
  detail::Server& s = detail::TheServer();
  std::thread listener;
  std::unique_ptr<MessageBoxScript> script;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.running) return;
    s.running = false;
    const char stop = 1;
    if (write(s.wakePipe[1], &stop, 1) < 0) {}
    // Reading ends; a reply being written still goes out (a click may end the program).
    for (int fd : s.clientFds) shutdown(fd, SHUT_RD);
    listener = std::move(s.listener);
  }
  listener.join();
  {
    std::unique_lock<std::mutex> lock(s.lock);
    s.clientsGone.wait(lock, [&] { return s.clientFds.empty(); });
    close(s.listenFd);
    close(s.wakePipe[0]);
    close(s.wakePipe[1]);
    s.listenFd = s.wakePipe[0] = s.wakePipe[1] = -1;
    unlink(s.path.c_str());
    script = std::move(s.script);
  }
  {
    detail::AutomationBoxes& boxes = detail::Boxes();
    std::lock_guard<std::mutex> guard(boxes.lock);
    boxes.pending.clear();  // waiting boxes take their defaults
    boxes.answered.notify_all();
  }
  script.reset();
}

void SetWindowPictureWriter(WindowPictureWriter writer) {
  detail::Server& s = detail::TheServer();
  std::lock_guard<std::mutex> guard(s.lock);
  s.writer = std::move(writer);
}

}  // namespace win
