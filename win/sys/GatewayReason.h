// Where a Strovin this program starts writes the reason it cannot run: an unnamed file of this
// process, the child's descriptor 3, named to it by kEnvironmentName.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace win {

class GatewayReason {
 public:
  static constexpr const char* kEnvironmentName = "HALVEK_GATEWAY_REASON_FD";
  static constexpr int kChildFd = 3;
  static constexpr std::size_t kMaxReason = 1000;

  GatewayReason();
  ~GatewayReason();
  GatewayReason(const GatewayReason&) = delete;
  GatewayReason& operator=(const GatewayReason&) = delete;

  int Fd() const { return fd_; }  // -1 when none could be made
  // This process's environment for the child: kEnvironmentName set to kChildFd, no other value of it.
  static std::vector<std::string> ChildEnvironment();
  // What the child wrote, cut to kMaxReason; its line feeds as blanks.
  std::string Text() const;

 private:
  int fd_ = -1;
};

}  // namespace win
