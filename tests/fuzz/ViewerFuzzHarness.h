// Drives one viewer session from bytes: a scripted server writes the handshake, ServerInit and the
// given server messages over a socket pair, closes its sending side so the viewer's reading ends
// at the last byte, and collects what the viewer writes. The pair is a Unix one in programs that
// link FuzzViewerSocket.cpp (the fuzz targets), else loopback TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rfb/PixelFormat.h"

namespace fuzz {

// A fuzz input starts with this many bytes choosing the session (see SessionFromInput), then the
// server messages.
constexpr std::size_t kPreambleBytes = 3;
// Framebuffers stay small so that each input runs fast; 48 x 48 at most.
constexpr int kMaxSide = 48;

struct ViewerSession {
  rfb::PixelFormat format;  // announced in ServerInit and kept by the viewer
  int width = 64;
  int height = 64;
};

// The formats a fuzz input may choose: 0 true colour 32 bits depth 24 (the common one), 1 the
// same with colours in the high bytes, 2 16 bits 5-6-5, 3 8 bits 3-3-2, 4 32 bits depth 24 with
// odd shifts, 5 16 bits 5-5-5.
std::size_t FormatCount();
rfb::PixelFormat FormatFor(std::size_t choice);

// Byte 0 (mod FormatCount()) picks the format, bytes 1 and 2 (mod kMaxSide) are width - 1 and
// height - 1.
// Inputs shorter than the preamble give the default session.
ViewerSession SessionFromInput(std::span<const std::uint8_t> input);

// Serves `messages` to one viewer session and returns when the session has ended (at the end of
// the bytes, or earlier when the viewer closes the connection). Returns the bytes the viewer
// wrote (handshake replies, SetPixelFormat, SetEncodings, update requests).
std::vector<std::uint8_t> RunViewerSession(const ViewerSession& session, std::span<const std::uint8_t> messages);

// Called by FuzzViewerSocket.cpp before each viewer write: takes what the viewer wrote so far from
// the server's end of the session running on this thread, so its writes never wait for a reader.
void DrainServerEnd();

// libFuzzer's entry body: the preamble, then RunViewerSession on the rest. Always returns 0.
int FuzzViewerInput(const std::uint8_t* data, std::size_t size);

// The bytes of a fuzz input: preamble for `session` followed by `messages` (for seed corpora).
std::vector<std::uint8_t> MakeFuzzInput(const ViewerSession& session, std::span<const std::uint8_t> messages);

}  // namespace fuzz
