// A router double on loopback that maps and deletes whatever it is asked, and the configuration with
// which Strovin maps its direct port on it.
#pragma once

#include <string>

#include "tests/unit/gateway/agent/upnp_double.h"

namespace strovintest {

// A router double that maps and deletes whatever it is asked, with a public address.
struct MappingRouter {
  upnptest::RouterDouble d;
  MappingRouter() {
    using upnptest::SOAPAnswer;
    d.SetReplies({d.GoodReply()});
    d.SetHandler([](const upnptest::HTTPRequest& r) -> upnptest::HTTPReply {
      if (r.path == "/desc.xml")
        return {200, upnptest::Description({"urn:schemas-upnp-org:service:WANIPConnection:1|/ctl"})};
      for (const char* action : {"AddPortMapping", "DeletePortMapping"}) {
        if (r.soapAction.find(std::string("#") + action) != std::string::npos) return {200, SOAPAnswer(action, "")};
      }
      if (r.soapAction.find("#GetExternalIPAddress") != std::string::npos)
        return {200, SOAPAnswer("GetExternalIPAddress", "<NewExternalIPAddress>198.51.100.20</NewExternalIPAddress>")};
      return {404, ""};
    });
  }
};

// Direct connections on loopback, so the agent maps its port on the router double (named to the
// program in HALVEK_SSDP_ADDR).
inline const std::string kMappingConfig = "{\"server\": \"127.0.0.1:1\", \"fingerprint\": \"" +
                                          std::string(64, '0') + "\", \"p2p_listen\": \"127.0.0.1:0\", \"upnp\": true}";

}  // namespace strovintest
