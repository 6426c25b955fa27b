// The gateway as the viewer connection sees it: partner IDs reached through a loopback tunnel, and
// the standby channel told of a direct outgoing connection. The application installs the one of
// the process; a connection takes it only while the server's gateway flag is set.
#pragma once

#include <string>
#include <string_view>

class ViewerGateway {
 public:
  virtual ~ViewerGateway() = default;
  // Whether the partner text is reached through the gateway.
  virtual bool IsTarget(std::string_view text) = 0;
  // A connected socket to the partner's tunnel, or -1 with the reason set.
  virtual int ConnectToPartner(const std::string& target, std::string& reason) = 0;
  // The interface text of a refusal's reason.
  virtual std::string ErrorText(const std::string& reason) = 0;
  // A direct outgoing connection is being made.
  virtual void CloseStandby(const std::string& tag) = 0;

  // The process's gateway; null when none is installed. Install before connections start.
  static ViewerGateway* Current();
  static void Install(ViewerGateway* gateway);
};
