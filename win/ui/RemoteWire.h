// Internal to win/ui: the records that travel over a published window's socket, and bounded I/O on
// the socket. One request and one reply per connection; integers little-endian, read field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/ui/Messages.h"

namespace win::detail {

enum class RemoteKind : std::uint32_t { Query = 1, Post = 2, Send = 3 };

constexpr std::uint32_t kRemoteMagic = 0x314D5748;  // "HWM1"
constexpr std::size_t kRequestHeaderSize = 56;
constexpr std::size_t kReplyHeaderSize = 24;
constexpr std::size_t kMaxRemoteCopyData = 1 << 20;  // bytes of one WM_COPYDATA
constexpr std::size_t kMaxRemoteText = 4096;         // a class name or title in a reply

struct RemoteRequest {
  RemoteKind kind = RemoteKind::Query;
  std::uint64_t handle = 0;  // the window in the receiving process
  UINT message = 0;
  std::uint32_t timeoutMs = 0;
  std::uint64_t wParam = 0;
  std::uint64_t lParam = 0;
  std::uint64_t dwData = 0;  // WM_COPYDATA only, as are the bytes
  std::vector<unsigned char> data;
};

struct RemoteReply {
  DWORD status = 0;  // 0, or the error code the sender's call sets
  DWORD threadId = 0;
  std::uint64_t result = 0;
  std::string className;
  std::string title;
};

std::string EncodeRequest(const RemoteRequest& request);
// Checks the header; gives the length of the bytes that follow. False for a malformed header.
bool DecodeRequestHeader(const unsigned char* header, RemoteRequest& request, std::uint32_t& dataLength);

std::string EncodeReply(const RemoteReply& reply);
bool DecodeReplyHeader(const unsigned char* header, RemoteReply& reply, std::uint32_t& classLength,
                       std::uint32_t& titleLength);

// Milliseconds on the system's steady clock: socket waits are real time whatever the layer's clock.
std::uint64_t RealNowMs();

// Whole buffers before the deadline; `idle`, when given, runs between short waits.
bool WriteAll(int fd, const void* data, std::size_t size, std::uint64_t deadlineMs);
bool ReadAll(int fd, void* data, std::size_t size, std::uint64_t deadlineMs, const std::function<void()>& idle = {});

}  // namespace win::detail
