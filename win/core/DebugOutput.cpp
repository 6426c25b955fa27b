// Debugger output on standard error, with a capture that tests install to read it.
#include "win/core/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace win {

namespace {

// Guards the capture chain and every capture's strings; a leaf lock.
std::mutex g_mutex;
DebugOutputCapture* g_capture = nullptr;

void WriteAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_capture != nullptr) {
      g_capture->strings_.emplace_back(text);
    } else {
      WriteAll(STDERR_FILENO, text, std::strlen(text));
    }
  }
  errno = savedErrno;
}

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  previous_ = g_capture;
  g_capture = this;
}

DebugOutputCapture::~DebugOutputCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Unlink this object wherever it sits, so an out-of-order destruction leaves no dangling capture.
  for (DebugOutputCapture** p = &g_capture; *p != nullptr; p = &(*p)->previous_) {
    if (*p == this) {
      *p = previous_;
      break;
    }
  }
}

std::vector<std::string> DebugOutputCapture::Strings() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return strings_;
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  strings_.clear();
}

}  // namespace win
