/*
 * Carries a child's failure text back through an anonymous memory file: the child writes to the
 * descriptor that ChildEnvironment names, and Text reads the file from its start. The descriptor
 * is close-on-exec, so whoever starts the child must duplicate Fd() to kChildFd there.
 */
#include "win/sys/GatewayReason.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

extern char** environ;

namespace win {

GatewayReason::GatewayReason() : fd_(::memfd_create("strovin-reason", MFD_CLOEXEC)) {}

GatewayReason::~GatewayReason() {
  if (fd_ >= 0) ::close(fd_);
}

std::string GatewayReason::Text() const {
  if (fd_ < 0) return {};
  std::string text(kMaxReason, '\0');
  // An offset of its own keeps the position shared with the child's duplicate unmoved.
  const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<std::string> GatewayReason::ChildEnvironment() {
  const std::string named = std::string(kEnvironmentName) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).rfind(named, 0) != 0) env.emplace_back(*e);
  env.push_back(named + std::to_string(kChildFd));
  return env;
}

}  // namespace win
