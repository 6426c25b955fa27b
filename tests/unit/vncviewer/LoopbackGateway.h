// A gateway for viewer tests: partner IDs (texts without a dot) reach a local port, standing for
// the tunnel to the partner; an unreachable port is the reason "offline".
#pragma once

#include <string>
#include <string_view>

#include "vncviewer/ViewerGateway.h"
#include "vncviewer/ViewerSocket.h"

namespace viewertest {

class LoopbackGateway : public ViewerGateway {
 public:
  explicit LoopbackGateway(int port) : port_(port) { ViewerGateway::Install(this); }
  ~LoopbackGateway() override { ViewerGateway::Install(nullptr); }
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;
  bool IsTarget(std::string_view text) override { return !text.empty() && text.find('.') == std::string_view::npos; }
  int ConnectToPartner(const std::string&, std::string& reason) override {
    int s = -1;
    if (viewersocket::Connect("127.0.0.1", port_, s) == viewersocket::ConnectResult::kConnected) return s;
    reason = "offline";
    return -1;
  }
  std::string ErrorText(const std::string& reason) override { return reason; }
  void CloseStandby(const std::string&) override {}

 private:
  int port_;
};

}  // namespace viewertest
