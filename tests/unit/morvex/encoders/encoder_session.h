// A compressing encoder fed from a 32-bit screen and sending to a captured loopback socket, with
// the viewer's pixels expected from an independent per-pixel conversion.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "tests/unit/morvex/encoders/pixel_oracle.h"
#include "tests/unit/morvex/encoders/wire_decoder.h"

namespace session {

constexpr rfb::PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr rfb::PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr rfb::PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
constexpr rfb::PixelFormat kBgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

struct Format {
  const char* name;
  rfb::PixelFormat pf;
};
inline constexpr Format kFormats[] = {{"32", kScreen}, {"565", kRgb565}, {"565be", kRgb565Big}, {"233", kBgr233}};

// The screen (kScreen pixels) as the viewer should hold it.
inline wire::Bytes Expected(std::span<const std::uint8_t> screen, const rfb::PixelFormat& pf) {
  wire::Bytes out;
  for (std::size_t i = 0; i + 4 <= screen.size(); i += 4)
    oracle::Put(out, oracle::Convert(oracle::Get(&screen[i], 32), kScreen, pf), pf);
  return out;
}

// Drives one encoder: rectangles go out as the update sender sends them, the encoder's own
// writes first and then what it left in the client buffer.
template <typename Encoder>
struct Session {
  // behind: everything sent waits behind bytes the viewer has not taken (see wire::Capture).
  Session(int w, int h, const rfb::PixelFormat& remote, bool lastRect = false, bool behind = false)
      : width(w), height(h), capture(behind) {
    enc.UseLocalFormat(kScreen, w);
    enc.UseRemoteFormat(remote);
    enc.ResetStats();
    enc.EnableLastRect(lastRect);
    dest.resize(enc.BufferSizeFor(w, h));
  }
  // Calls encode(socket, dest) and sends the rest it returns.
  template <typename Encode>
  void Send(Encode&& encode) {
    const std::size_t rest = encode(capture.Socket(), std::span<std::uint8_t>(dest));
    if (rest != 0) capture.Socket().QueueSend(dest.data(), rest);
  }
  const wire::Bytes& Finish() { return capture.Finish(); }

  int width, height;
  Encoder enc;
  std::vector<std::uint8_t> dest;
  wire::Capture capture;
};

// A screen format, and one of other depth whose channel moves give the same pixels.
struct MovedFormat {
  const char* name;
  rfb::PixelFormat screen, moved;
};
inline constexpr MovedFormat kMovedFormats[] = {
    {"32", kScreen, {32, 32, 0, 1, 255, 255, 255, 16, 8, 0}},
    {"565", kRgb565, {16, 15, 0, 1, 31, 63, 31, 11, 5, 0}},
    {"233", kBgr233, {8, 7, 0, 1, 7, 7, 3, 0, 3, 6}},
};

// Full-width rows in the screen's own format are compressed where they lie: the wire must be the
// one the translated path sends for the moved format, for the whole screen, a band of rows, a
// partial width and the whole again. make(remote) gives a session whose viewer takes remote;
// encode(session, rect) sends one rectangle of screen.
template <typename Encoder, typename Make, typename Encode>
void ExpectInPlaceRowsAsTranslated(const MovedFormat& f, int w, int h, const wire::Bytes& screen, Make make,
                                   Encode encode) {
  Session<Encoder> direct = make(f.screen), moved = make(f.moved);
  for (auto* s : {&direct, &moved}) {
    s->enc.UseLocalFormat(f.screen, w);
    s->dest.assign(s->enc.BufferSizeFor(w, h), 0);
  }
  const rfb::UpdateRect all(0, 0, w, h);
  ASSERT_EQ(direct.enc.UntranslatedRows(screen, all).size(), screen.size());
  ASSERT_TRUE(moved.enc.UntranslatedRows(screen, all).empty());
  ASSERT_TRUE(direct.enc.UntranslatedRows(screen, {1, 0, w, h}).empty());
  const rfb::UpdateRect rects[] = {all, {0, 5, w, h - 3}, {1, 0, w, h}, all};
  for (const rfb::UpdateRect& r : rects) {
    for (auto* s : {&direct, &moved}) {
      encode(*s, r);
      EXPECT_TRUE(s->enc.FlushQueue(s->capture.Socket()));
    }
  }
  const wire::Bytes& got = direct.Finish();
  EXPECT_EQ(got, moved.Finish());
  wire::Decoder d(w, h, f.screen.bitsPerPixel / 8);
  d.Decode(got);
  EXPECT_EQ(d.fb, screen);
}

}  // namespace session
