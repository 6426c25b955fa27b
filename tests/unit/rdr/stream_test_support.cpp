// Socket pair, child-process runner and data patterns shared by the stream tests.
#include "stream_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace rdr_test {

namespace {

// Supplies the far side of the stream tests: a socket pair whose writer can run in a thread, a
// python3 child process, and repeatable data. Both ways of sending end in this loop, which carries
// on after partial writes until all bytes are out or the write fails. A SocketPair has at most one
// sender thread, and it is joined before another starts or the write end is closed. RunPython
// passes data through temporary files and removes them before it returns.
void WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // An interrupted write has taken nothing, so it is repeated with the same pointer and count.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the reader went away; the test sees it on its side
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string TempPath(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/rdr_" + tag + "_XXXXXX";
  // mkstemp replaces the X's in the string itself and creates the file. The file stays after the
  // close and keeps the name taken; the caller removes it.
  int fd = ::mkstemp(path.data());
  if (fd >= 0) ::close(fd);
  return path;
}

}  // namespace

SocketPair::SocketPair() {
  // ASSERT macros cannot be used in a constructor, so this records a failure and both descriptors
  // stay -1.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) ADD_FAILURE() << "socketpair failed";
}

SocketPair::~SocketPair() {
  CloseWriter();
  if (fds_[0] >= 0) ::close(fds_[0]);
}

void SocketPair::Send(const Bytes& data) { WriteAll(fds_[1], data.data(), data.size()); }

void SocketPair::SendInBackground(Bytes data) {
  // Keeps the two senders' bytes from mixing; assigning to a thread that is still joinable would
  // also end the program.
  if (sender_.joinable()) sender_.join();
  int fd = fds_[1];
  sender_ = std::thread([fd, d = std::move(data)] { WriteAll(fd, d.data(), d.size()); });
}

void SocketPair::CloseWriter() {
  // The thread uses its own copy of the descriptor number, so it must finish before the close. The
  // join waits until all its data is written, so the reader must have made room for it by then.
  if (sender_.joinable()) sender_.join();
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

Bytes RunPython(const std::string& script, const Bytes& input) {
  std::string inPath = TempPath("in");
  std::string outPath = TempPath("out");
  {
    // The scope closes the file, which flushes the input before the child's descriptor is opened.
    std::ofstream in(inPath, std::ios::binary);
    in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  // The close-on-exec flag is not copied by dup2, so the child keeps descriptors 0 and 1 and loses
  // these.
  int inFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // If either file failed to open there is no fork, and pid -1 makes the final check fail.
  pid_t pid = inFd >= 0 && outFd >= 0 ? ::fork() : -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0) ::_exit(126);
    ::execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  int status = -1;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::ifstream out(outPath, std::ios::binary);
  Bytes result((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  std::remove(inPath.c_str());
  std::remove(outPath.c_str());
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed";
  return result;
}

Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // x changes once every 64 bytes. Its top bit picks a run or a counter for that block, and its
  // other bits give the value or the start. A shorter result is a prefix of a longer one with the
  // same seed.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0) x = x * 1664525u + 1013904223u;
    // Runs of one value within each 64-byte block half the time, a counter otherwise.
    out[i] = (x >> 31) ? static_cast<std::uint8_t>(x >> 8) : static_cast<std::uint8_t>(i + (x >> 16));
  }
  return out;
}

void AppendFramed(Bytes& out, const Bytes& piece) {
  std::uint32_t n = static_cast<std::uint32_t>(piece.size());
  // Highest byte first: a piece of 3 bytes is preceded by 00 00 00 03.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace rdr_test
