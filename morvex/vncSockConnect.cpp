// The listener: one accept thread per listening socket, stopped by shutting the socket down and
// probing it; transient accept failures wait briefly on the layer's clock and go on.
#include "morvex/vncSockConnect.h"

#include <omnithread.h>

#include <atomic>
#include <mutex>

#include "morvex/vncLog.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"

namespace {

constexpr int kLogPortChoice = 1;
constexpr std::uint64_t kAcceptRetryMs = 100;

// Failures after which the next accept may well succeed: an interrupted call, a connection the
// peer dropped before it was taken, and the process or system short of handles or buffers.
bool IsTransientAcceptError(win::DWORD code) {
  switch (code) {
    case win::WSAEINTR:
    case win::WSAECONNABORTED:
    case win::ERROR_TOO_MANY_OPEN_FILES:
    case win::WSAENOBUFS:
    case win::ERROR_NOT_ENOUGH_MEMORY:  // what the system reports for the same shortage as ENOBUFS
      return true;
    default:
      return false;
  }
}

}  // namespace

class vncSockConnectThread : public omni_thread {
 public:
  vncSockConnectThread(VSocket& socket, vncSockConnect::Acceptor& server) : socket_(socket), server_(server) {}

  void Start() { start_undetached(); }
  // Only for a thread that never started: join() reclaims every other.
  void Discard() { delete this; }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(waitMutex_);
      stop_.store(true);
    }
    retry_.NotifyAll();
  }

 private:
  ~vncSockConnectThread() override = default;  // join() deletes the object

  void* run_undetached(void*) override {
    vnclog.Print(LL_ERROR, VNCLOG("started socket connection thread"));
    while (!stop_.load()) {
      std::unique_ptr<VSocket> connection = socket_.AcceptConnection();
      if (!connection) {
        if (stop_.load() || !IsTransientAcceptError(win::GetLastError())) break;
        WaitBeforeRetry();
        continue;
      }
      if (stop_.load()) break;  // the connection is closed as it goes
      server_.AddClient(std::move(connection));
    }
    vnclog.Print(LL_ERROR, VNCLOG("quitting socket connection thread"));
    return nullptr;
  }

  void WaitBeforeRetry() {
    std::unique_lock<std::mutex> lock(waitMutex_);
    const std::uint64_t deadline = win::GetTickCount64() + kAcceptRetryMs;
    while (!stop_.load() && win::GetTickCount64() < deadline) retry_.WaitUntil(lock, deadline);
  }

  std::atomic<bool> stop_{false};
  std::mutex waitMutex_;
  win::ClockCondition retry_;
  VSocket& socket_;                    // not owned: the listener's
  vncSockConnect::Acceptor& server_;  // not owned
};

void vncSockConnect::ThreadJoiner::operator()(vncSockConnectThread* thread) const { thread->join(nullptr); }

vncSockConnect::vncSockConnect() = default;

vncSockConnect::~vncSockConnect() {
  socket_.Shutdown();
  if (thread_) {
    thread_->Stop();
    // A waiting accept returns once a connection arrives, should the shutdown not have woken it.
    VSocket probe;
    if (probe.Open()) probe.ProbeLocalPort(port_);
    probe.Close();
    thread_.reset();
    socket_.Close();
  }
}

bool vncSockConnect::Init(Acceptor& server, int port, bool loopbackOnly) {
  if (thread_) return false;
  port_ = port;
  if (!socket_.Open() || !socket_.BindPort(port, loopbackOnly) || !socket_.StartListening()) {
    const win::DWORD code = win::GetLastError();
    socket_.Close();
    win::SetLastError(code);
    return false;
  }
  port_ = socket_.OwnPort();
  auto* thread = new vncSockConnectThread(socket_, server);
  try {
    thread->Start();
  } catch (const omni_thread_fatal&) {
    thread->Discard();
    socket_.Close();
    return false;
  }
  thread_.reset(thread);
  return true;
}

std::unique_ptr<vncSockConnect> vncSockConnect::ListenOnFreePort(Acceptor& server, bool loopbackOnly, int firstPort) {
  for (int p = firstPort; p < firstPort + kAutoPortCount && p <= 0xFFFF; ++p) {
    vnclog.Print(kLogPortChoice, VNCLOG("trying port number %d"), p);
    VSocket probe;
    const bool answered = probe.Open() && probe.ProbeLocalPort(p);
    probe.Close();
    if (answered) continue;
    auto listener = std::make_unique<vncSockConnect>();
    if (listener->Init(server, p, loopbackOnly)) return listener;
  }
  return nullptr;
}
