// Signals reach a self-pipe from their handler; a thread of its own reads it and ends the loop.
#include "gateway/cmd/strovin/SessionEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "win/sys/Logind.h"
#include "win/sys/Sessions.h"

namespace strovin {
namespace {

// Turns termination signals and the removal of a logind session into a single onEnd call. The
// signal handler only writes a byte to a pipe; the reader thread picks it up and calls End, and
// the logind watch calls End from its own callback. Both share Impl, so the destructor must
// silence each source before the pipe and Impl go.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
// A signal handler receives no context pointer, so the pipe's write end sits in a global; it has
// room for one SessionEnd at a time, and -1 means none.
std::atomic<int> gSignalFd{-1};

void OnSignal(int) {
  // The handler may interrupt code that is about to read errno, so the value is put back after
  // write.
  const int saved = errno;
  const int fd = gSignalFd.load();
  const char byte = 's';
  // The write end does not block: with a full pipe the byte is dropped, which loses nothing
  // because earlier bytes already wake the reader.
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct SessionEnd::Impl {
  std::function<void()> onEnd;
  std::once_flag once;
  int readFd = -1;
  int writeFd = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  std::thread reader;
  std::unique_ptr<win::logind::Watch> watch;

  // The reader and the logind callback may arrive together; call_once lets one run onEnd while the
  // other waits for it to finish.
  void End() { std::call_once(once, onEnd); }

  void Read() {
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      const ssize_t n = ::read(readFd, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read of 0 means the write end was closed, the destructor's fallback when its 'q' does
      // not fit.
      if (n <= 0 || byte == 'q') return;
      End();
    }
  }
};

SessionEnd::SessionEnd(std::function<void()> onEnd, const std::string& logindSession)
    : impl_(std::make_unique<Impl>()) {
  impl_->onEnd = std::move(onEnd);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->readFd = fds[0];
    impl_->writeFd = fds[1];
    // Stored before the handlers are installed, so the first signal already finds the pipe.
    gSignalFd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &sa, &impl_->previous[i]);
      // A signal ignored from the start (nohup's SIGHUP) stays ignored.
      if (impl_->previous[i].sa_handler == SIG_IGN) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
    }
    impl_->reader = std::thread([impl = impl_.get()] { impl->Read(); });
  }
  if (!logindSession.empty() && win::logind::BusAllowed()) {
    impl_->watch = std::make_unique<win::logind::Watch>(
        [impl = impl_.get(), logindSession](win::logind::Notice notice, const std::string& id) {
          if (notice == win::logind::Notice::SessionRemoved && id == logindSession) impl->End();
        });
  }
}

SessionEnd::~SessionEnd() {
  // The watch's callback holds a raw Impl pointer, so the watch goes first, even when no pipe was
  // made.
  impl_->watch.reset();
  if (impl_->writeFd < 0) return;
  // The earlier handlers return before the descriptor is withdrawn and closed.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  gSignalFd.store(-1);
  const char quit = 'q';
  // The pipe may be full of signal bytes: the reader then ends at the write end's close.
  if (::write(impl_->writeFd, &quit, 1) != 1) ::close(std::exchange(impl_->writeFd, -1));
  // The reader still uses readFd and Impl, so both must outlast it.
  impl_->reader.join();
  if (impl_->writeFd >= 0) ::close(impl_->writeFd);
  ::close(impl_->readFd);
}

std::string OwnLogindSession() {
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') return id;
  if (win::SessionsFromLogind()) return win::logind::SessionIdOf(win::CurrentSessionId());
  return {};
}

}  // namespace strovin
