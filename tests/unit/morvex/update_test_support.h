// Helpers of the update-sending tests: a desktop double with a known screen attached to a real
// client over loopback TCP, and a reader that parses what the served side wrote, message by message.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"
#include "socket_test_support.h"

namespace updatetest {

using Bytes = std::vector<std::uint8_t>;

inline rfb::PixelFormat Format32() {
  rfb::PixelFormat pf;
  pf.bitsPerPixel = 32;
  pf.depth = 24;
  pf.trueColour = 1;
  pf.redMax = pf.greenMax = pf.blueMax = 255;
  pf.redShift = 16;
  pf.greenShift = 8;
  pf.blueShift = 0;
  return pf;
}

// A 32-bit screen in memory; the buffer owns its capture plane and blits rows out of it.
class ScreenDesktop : public vncDesktop {
 public:
  ScreenDesktop(int w, int h) : w_(w), h_(h), screen(std::size_t(w) * h * 4, 0) {
    for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = std::uint8_t(i * 7 + i / 4096);
  }
  vncScreenFormat GetScreenFormat() override { return {std::uint16_t(w_), std::uint16_t(h_), Format32()}; }
  std::uint8_t* DIBbits() override { return nullptr; }
  bool CopyToBuffer(const rfb::UpdateRect& r, std::uint8_t* dest) override {
    for (int y = r.y1; y < r.y2; ++y) {
      const std::size_t at = (std::size_t(y) * w_ + r.x1) * 4;
      std::copy(screen.begin() + at, screen.begin() + at + std::size_t(r.x2 - r.x1) * 4, dest + at);
    }
    return true;
  }
  rfb::UpdateRect GetCursorRect() override { return cursor; }
  rfb::UpdateRect GetCaptureRect() override { return capture.IsEmpty() ? rfb::UpdateRect(0, 0, w_, h_) : capture; }

  int w_, h_;
  rfb::UpdateRect capture;  // the served area (one monitor, a shared window); empty: the whole screen
  Bytes screen;
  rfb::UpdateRect cursor;
};

// One message as the viewer would read it.
struct Rect {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::int32_t encoding = 0;
  Bytes data;  // what followed the header
};
struct Message {
  std::uint8_t type = 0xFF;
  std::uint16_t count = 0;  // FramebufferUpdate
  std::vector<Rect> rects;
  Bytes body;  // every other message after its type byte
};

inline std::uint16_t U16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
inline std::uint32_t U32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class WireReader {
 public:
  WireReader(int fd, int bytesPerPixel) : fd_(fd), bpp_(bytesPerPixel) {}

  // Nothing when no complete message came within the limit.
  std::optional<Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Message m;
    Bytes t;
    if (!Read(1, t, limit)) return std::nullopt;
    m.type = t[0];
    Bytes b;
    switch (m.type) {
      case rfb::FramebufferUpdateMsg: {
        if (!Read(3, b, limit)) return std::nullopt;
        m.count = U16(b, 1);
        for (std::uint32_t i = 0; m.count == rfb::RectCountOpen || i < m.count; ++i) {
          Rect r;
          if (!ReadRect(r, limit)) return std::nullopt;
          m.rects.push_back(r);
          if (r.encoding == rfb::LastRectPseudoEncoding) break;
        }
        return m;
      }
      case rfb::SetColourMapEntriesMsg:
        if (!Read(5, b, limit) || !Read(std::size_t(U16(b, 3)) * 6, m.body, limit)) return std::nullopt;
        m.body.insert(m.body.begin(), b.begin(), b.end());
        return m;
      case rfb::ServerCutTextMsg:
        if (!Read(7, b, limit) || !Read(U32(b, 3), m.body, limit)) return std::nullopt;
        return m;
      case rfb::ScreenSizeMsg:
        if (!Read(rfb::sz_ScreenSizeMsg - 1, m.body, limit)) return std::nullopt;
        return m;
      case rfb::ScreenSizeExMsg:
        if (!Read(rfb::sz_ScreenSizeExMsg - 1, m.body, limit)) return std::nullopt;
        return m;
      case rfb::FileTransferMsg: {
        if (!Read(11, m.body, limit)) return std::nullopt;
        Bytes text;
        if (!Read(U32(m.body, 7), text, limit)) return std::nullopt;
        m.body.insert(m.body.end(), text.begin(), text.end());
        return m;
      }
      default:
        ADD_FAILURE() << "unexpected message type " << int(m.type);
        return std::nullopt;
    }
  }

  // The next screen update, skipping other messages (they are kept in `others`).
  std::optional<Message> NextUpdate(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (int i = 0; i < 1000; ++i) {
      std::optional<Message> m = Next(limit);
      if (!m || m->type == rfb::FramebufferUpdateMsg) return m;
      others.push_back(*m);
    }
    return std::nullopt;
  }

  std::vector<Message> others;

 private:
  bool Read(std::size_t n, Bytes& out, std::chrono::milliseconds limit) {
    out = socktest::ReadRaw(fd_, n, limit);
    return out.size() == n;
  }
  bool ReadRect(Rect& r, std::chrono::milliseconds limit) {
    Bytes h;
    if (!Read(rfb::sz_RectHeader, h, limit)) return false;
    r.x = U16(h, 0);
    r.y = U16(h, 2);
    r.w = U16(h, 4);
    r.h = U16(h, 6);
    r.encoding = std::int32_t(U32(h, 8));
    std::size_t n = 0;
    if (r.encoding == rfb::RawEncoding) n = std::size_t(r.w) * r.h * bpp_;
    else if (r.encoding == rfb::CopyRectEncoding) n = rfb::sz_CopyRectData;
    else if (r.encoding == rfb::CacheEncoding) n = 2;
    else if (r.encoding == rfb::CacheZipEncoding) {
      if (!Read(4, r.data, limit)) return false;
      Bytes z;
      if (!Read(U32(r.data, 0), z, limit)) return false;
      r.data.insert(r.data.end(), z.begin(), z.end());
      return true;
    } else if (r.encoding == rfb::LastRectPseudoEncoding || r.encoding == rfb::NewFBSizePseudoEncoding ||
               ((r.encoding == rfb::XCursorPseudoEncoding || r.encoding == rfb::RichCursorPseudoEncoding) &&
                r.w == 0 && r.h == 0)) {
      n = 0;
    } else {
      ADD_FAILURE() << "unexpected encoding " << r.encoding;
      return false;
    }
    return Read(n, r.data, limit);
  }

  int fd_;
  int bpp_;
};

// A client attached to a screen double, its socket's peer, and helpers that act as the
// protocol thread would, under the update lock.
class ClientOnScreen {
 public:
  ClientOnScreen(int w, int h) : desktop(w, h) {
    server.SetClientThreadStarter([](vncClient*, vncServer*, VSocket*, bool) { return true; });
    socktest::TcpPair pair = socktest::MakeTcpPair();
    peer = std::move(pair.peer);
    started = pair.socket && client->Start(&server, std::move(pair.socket), false, 1);
    {
      vncLockGuard g(desktop.UpdateLock());
      desktop.Buffer().SetDesktop(&desktop);
      desktop.Buffer().GrabRect({0, 0, w, h});
      desktop.Buffer().RefreshBack();
    }
    attached = started && client->AttachBuffer(desktop);
    client->SetClientFramebufferRect({0, 0, w, h});
  }
  ~ClientOnScreen() { client.reset(); }  // joins the update thread while the desktop lives

  vncLock& Lock() { return client->RegionLock(); }
  void Request(const rfb::UpdateRect& r) {
    vncLockGuard g(Lock());
    client->RequestedRegion() = client->RequestedRegion().Union(rfb::UpdateRegion(r));
    client->WakeUpdateThread();
  }
  void Change(const rfb::UpdateRect& r) {
    vncLockGuard g(Lock());
    client->Tracker().AddChanged(rfb::UpdateRegion(r));
  }

  vncServer server;
  ScreenDesktop desktop;
  std::unique_ptr<vncClient> client = std::make_unique<vncClient>();
  socktest::UniqueFd peer;
  bool started = false;
  bool attached = false;
};

// The screen's pixels of a rectangle, packed as the raw encoding sends them at 32 bits.
inline Bytes ScreenPixels(const ScreenDesktop& d, const rfb::UpdateRect& r) {
  Bytes out;
  for (int y = r.y1; y < r.y2; ++y) {
    const std::size_t at = (std::size_t(y) * d.w_ + r.x1) * 4;
    out.insert(out.end(), d.screen.begin() + at, d.screen.begin() + at + std::size_t(r.x2 - r.x1) * 4);
  }
  return out;
}

}  // namespace updatetest
