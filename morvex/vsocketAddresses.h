// The machine's own IPv4 addresses as one text: the desktop name that ServerInit carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Dotted addresses (host byte order in) joined by ", ", as many whole ones as fit in 255
// characters; empty when that text is shorter than 4 characters.
std::string FormatAddressList(const std::vector<std::uint32_t>& addresses);

// The IPv4 addresses of the interfaces that are up, loopback only when there is no other.
std::string GetLocalAddressList();

// The addresses a listener is reached at: the loopback address when it listens on loopback only,
// else the interfaces' addresses.
std::string GetReachableAddressList(bool loopbackOnly);
