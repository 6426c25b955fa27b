// RFB handshake records: version greeting, security types and results, ClientInit, ServerInit.
// Integers on the wire are big-endian; sizes count every byte of the record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

// Version greeting, both directions: exactly sz_VersionMsg ASCII bytes.
constexpr char VersionFormat[] = "RFB %03d.%03d\n";
constexpr std::size_t sz_VersionMsg = 12;
constexpr int VersionMajor = 3;
constexpr int ServerVersionMinor = 236;  // the only minor the served side offers
constexpr int ViewerVersionMinor = 234;  // the highest minor a viewer replies with
// A reply beginning with these bytes comes from an incompatible edition of the product.
constexpr char IncompatibleGreeting[] = "QZ ";

// Security type (u32, server -> viewer).
constexpr std::uint32_t SecTypeConnFailed = 0;  // followed by a failure reason
constexpr std::uint32_t SecTypeNone = 1;
constexpr std::uint32_t SecTypeVncAuth = 2;
constexpr std::size_t sz_SecurityType = 4;

// Failure reason: u32 length n, then n bytes of text without a terminator.
constexpr std::size_t sz_FailureReasonHeader = 4;

// VNC authentication: random challenge, and the challenge enciphered with the password.
constexpr std::size_t sz_VncChallenge = 16;
constexpr std::size_t sz_VncResponse = 16;

// Security result (u32, server -> viewer).
constexpr std::uint32_t SecResultOK = 0;
constexpr std::uint32_t SecResultFailed = 1;
constexpr std::uint32_t SecResultTooMany = 2;  // understood by the viewer, never sent here
constexpr std::size_t sz_SecurityResult = 4;

// ClientInit: one byte, the shared flag (non-zero: other sessions stay connected).
constexpr std::size_t sz_ClientInit = 1;

// ServerInit: fixed part, then nameLength bytes of the desktop name.
constexpr std::size_t sz_ServerInit = 24;
namespace ServerInitLayout {
constexpr std::size_t width = 0;        // u16
constexpr std::size_t height = 2;       // u16
constexpr std::size_t pixelFormat = 4;  // 16-byte pixel format
constexpr std::size_t nameLength = 20;  // u32
}  // namespace ServerInitLayout

}  // namespace rfb
