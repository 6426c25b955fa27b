// A standard viewer's handshake against a loopback port, for tests of which password a server asks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"

namespace testsupport {

enum class Admission { kRefusedWithoutPassword, kAccepted, kWrongPassword, kNoAnswer };

// A standard viewer (3.8, VNC authentication) as far as the server's answer to the password.
// With `kept`, an accepted viewer also sends its shared ClientInit, reads the ServerInit and stays
// connected: its socket goes to *kept (-1 otherwise), for the caller to close.
inline Admission VncAuthHandshake(int port, const std::string& password, int* kept = nullptr) {
  if (kept != nullptr) *kept = -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto readAll = [fd](void* p, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, static_cast<char*>(p) + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  };
  auto u32 = [](const std::uint8_t* b) { return std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; };
  Admission result = Admission::kNoAnswer;
  char greeting[12];
  std::uint8_t word[4];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && readAll(greeting, sizeof greeting) &&
      ::send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) == 12 && readAll(word, 4)) {
    if (u32(word) == rfb::SecTypeConnFailed) {
      result = Admission::kRefusedWithoutPassword;
    } else if (u32(word) == rfb::SecTypeVncAuth) {
      std::uint8_t challenge[rfb::ChallengeSize];
      if (readAll(challenge, sizeof challenge)) {
        rfb::EncryptChallenge(challenge, password.c_str());
        if (::send(fd, challenge, sizeof challenge, MSG_NOSIGNAL) == sizeof challenge && readAll(word, 4))
          result = u32(word) == rfb::SecResultOK ? Admission::kAccepted : Admission::kWrongPassword;
      }
    }
  }
  if (kept != nullptr && result == Admission::kAccepted) {
    std::uint8_t init[24];
    const std::uint8_t shared = 1;
    if (::send(fd, &shared, 1, MSG_NOSIGNAL) == 1 && readAll(init, sizeof init)) {
      std::string name(u32(init + 20) < 4096 ? u32(init + 20) : 0, '\0');
      if (name.size() == u32(init + 20) && readAll(name.data(), name.size())) {
        *kept = fd;
        return result;
      }
    }
    result = Admission::kNoAnswer;
  }
  ::close(fd);
  return result;
}

}  // namespace testsupport
