// Router port mapping over UPnP: SSDP discovery, the device description, SOAP control actions of
// an Internet gateway device, and the agent's task that keeps the direct-connection port mapped.
// Network waits are bounded by a real-time deadline and end early when the stop token is raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

class Agent;

inline constexpr std::string_view kSSDPAddr = "239.255.255.250:1900";
inline constexpr std::size_t kSSDPReplyMax = 2048;       // bytes of one discovery reply
inline constexpr std::size_t kUPnPBodyMax = 256 * 1024;  // bytes of an HTTP body; the rest is dropped
inline constexpr std::chrono::milliseconds kUPnPHTTPLimit{4000};
inline constexpr int kUPnPXMLDepthMax = 32;        // deeper documents are refused
inline constexpr std::size_t kUPnPTextMax = 4096;  // characters of one collected value
inline constexpr std::size_t kUPnPNodesMax = 512;  // devices and services of one description
inline constexpr int kUPnPAddTries = 8;
inline constexpr std::string_view kUPnPLease = "3600";
inline constexpr std::string_view kUPnPDescription = "Strovin";

// Search targets, and in the same order (without the first) the services looked for.
inline constexpr std::string_view kIGDType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr std::string_view kWANServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

struct upnpMapping {
  std::string controlURL;
  std::string serviceType;
  std::string externalIP;
  int externalPort = 0;
  int internalPort = 0;
  std::string internalIP;
  std::string location;

  std::string cand() const;  // "ip:port", an IPv6 address in brackets
  // AddPortMapping again with the same ports and addresses.
  wire::Error renew(wire::Deadline deadline, std::stop_token stop) const;
  // DeletePortMapping for the external port; the result is ignored.
  void remove(wire::Deadline deadline) const;
};

struct upnpService {
  std::string controlURL;
  std::string serviceType;
};

struct upnpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct upnpAnswer {
  std::string body;  // at most kUPnPBodyMax bytes
  long status = 0;
};

using upnpArgs = std::vector<std::pair<std::string, std::string>>;
using upnpValues = std::map<std::string, std::string>;

// The description location from the first SSDP reply naming an http URL, by the deadline.
wire::Result<std::string> upnpDiscover(wire::Deadline deadline, const std::string& ssdpAddr, std::stop_token stop);
// The control URL and service type of the first WAN connection service the description offers.
wire::Result<upnpService> upnpControl(wire::Deadline deadline, const std::string& location, std::stop_token stop);
// One SOAP action; the answer's values by element name.
wire::Result<upnpValues> upnpSOAP(wire::Deadline deadline, const std::string& controlURL,
                                  const std::string& serviceType, const std::string& action, const upnpArgs& args,
                                  std::stop_token stop);
// One HTTP request, at most kUPnPHTTPLimit and the deadline.
wire::Result<upnpAnswer> upnpHTTP(wire::Deadline deadline, const upnpRequest& req, std::stop_token stop);
// The local IPv4 address the system uses toward the control URL's host (a numeric address).
wire::Result<std::string> upnpLocalIP(const std::string& controlURL);
// A public IPv4 address (also IPv4-mapped): not private, loopback, link-local, unspecified,
// multicast or shared (100.64.0.0/10).
bool publicIPv4(const std::string& text);

// The collected values of a SOAP answer (exposed for tests).
upnpValues upnpWalk(std::string_view xml);

wire::Result<upnpMapping> upnpMap(wire::Deadline deadline, const std::string& ssdpAddr, int internalPort,
                                  std::stop_token stop);

// The agent's mapping task: maps the direct-connection port, publishes the candidate, renews the
// mapping and removes it when the agent stops. Ends at once while direct connections are off.
void runUPnP(Agent& a, std::stop_token stop);

}  // namespace agent
