// The local address list from the interface table.
#include "morvex/vsocketAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// Turns IPv4 addresses into one bounded text. GetLocalAddressList walks the interface table,
// splits the addresses into own and loopback lists without duplicates, and hands one of them to
// FormatAddressList; a failed table query gives an empty text.
constexpr std::size_t kMaxAddressListText = 255;
constexpr std::size_t kMinAddressListText = 4;

std::string Dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

bool IsLoopback(std::uint32_t a) { return (a >> 24) == 127; }

}  // namespace

std::string FormatAddressList(const std::vector<std::uint32_t>& addresses) {
  std::string text;
  for (std::uint32_t a : addresses) {
    const std::string next = (text.empty() ? "" : ", ") + Dotted(a);
    // The separator is counted too, so no address is ever cut: fifteen of the longest take 15 + 14
    // * 17 = 253 characters, and a sixteenth ends the list.
    if (text.size() + next.size() > kMaxAddressListText) break;
    text += next;
  }
  if (text.size() < kMinAddressListText) text.clear();
  return text;
}

std::string GetLocalAddressList() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::uint32_t> own;
  std::vector<std::uint32_t> loopback;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An entry can come without an address, so the null test must precede the family test.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    std::vector<std::uint32_t>& into = IsLoopback(a) ? loopback : own;
    if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
  }
  ::freeifaddrs(list);
  return FormatAddressList(own.empty() ? loopback : own);
}

std::string GetReachableAddressList(bool loopbackOnly) {
  return loopbackOnly ? FormatAddressList({std::uint32_t{0x7F000001}}) : GetLocalAddressList();
}
