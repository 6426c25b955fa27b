// A headless viewer session for the decoder tests: its UI records how the session ended and the
// updates drawn, and helpers write the bytes of scripted updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb/PixelFormat.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "vncviewer/ClientConnection.h"
#include "tests/support/HeadlessUi.h"

namespace viewertest {

using Millis = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
constexpr unsigned kSessionEnded = 1128;

class RecordingUi : public testsupport::HeadlessUi {
 public:
  explicit RecordingUi(std::string password = "") : password_(std::move(password)) {}
  std::optional<std::string> AskPassword() override { return password_; }
  void PostFrameMessage(unsigned message, unsigned long wParam) override {
    std::lock_guard g(mutex_);
    if (message == kSessionEnded) ended_ = long(wParam);
  }
  void UpdateProcessed(ClientConnection& conn) override {
    {
      std::lock_guard g(mutex_);
      ++updates_;
    }
    HeadlessUi::UpdateProcessed(conn);
  }
  // 0 while running; 1 a protocol fault, 2 quiet (the server went away), 3 a stream error.
  long Ended() {
    std::lock_guard g(mutex_);
    return ended_;
  }
  int Updates() {
    std::lock_guard g(mutex_);
    return updates_;
  }

 private:
  std::string password_;
  std::mutex mutex_;
  long ended_ = 0;
  int updates_ = 0;
};

// Polls `done` every 20 ms, at most `tries` times.
inline bool WaitFor(const std::function<bool()>& done, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(Millis(20));
  }
  return done();
}

// Options whose encoding stays as given: the automatic preset would switch to 256 colours when a
// loaded machine measures a slow link, and the pixels compared would differ.
inline VNCOptions FixedPreset(VNCOptions options = {}) {
  if (options.preset == kPresetAutomatic) options.preset = kPresetCustom;
  return options;
}

// A connected viewer whose message loop runs on its own thread until the session is stopped.
// `format` (when its bits per pixel is set) is the format the viewer asks for; an automatic
// preset becomes a fixed one (FixedPreset).
class Session {
 public:
  Session(int port, VNCOptions options, std::string password = "", rfb::PixelFormat format = {});
  ~Session();
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  RecordingUi& ui() { return ui_; }
  peers::RgbImage Picture();
  // Empty once the viewer's framebuffer equals what `expected` gives, else the last difference.
  std::string WaitForPicture(const std::function<peers::RgbImage()>& expected, int tries = 500);

 private:
  RecordingUi ui_;
  std::unique_ptr<ClientConnection> conn_;
  bool ok_ = false;
};

// A scripted width x height server in True32() sends `bytes` after the viewer's first request
// (then drops the connection when `disconnect`); the session, asking for `encoding`, must end.
// *ended is how it ended, *updates the updates it drew.
void RunHostile(int width, int height, int encoding, const Bytes& bytes, bool disconnect, long* ended, int* updates);

rfb::PixelFormat True32();
rfb::PixelFormat Format8();  // 3-3-2, red at bit 0
void U16(Bytes& b, unsigned v);
void U32(Bytes& b, std::uint32_t v);
void Rect(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding);
inline Bytes Update(std::uint16_t count) { return peers::ScriptedRfbServer::FramebufferUpdateHeader(count); }
// zlib data of `in` with a sync flush, continuing the stream `z` (made on first use).
Bytes Deflate(std::shared_ptr<void>& z, const Bytes& in);
// 0xRRGGBB as the 32-bit little-endian wire pixel of True32().
void Pixel(Bytes& b, std::uint32_t rgb);
// Peak signal-to-noise ratio in dB of two same-sized pictures (99 when equal, 0 when not comparable).
double Psnr(const peers::RgbImage& a, const peers::RgbImage& b);

// A new local framebuffer of this size: the loading background with its notice.
peers::RgbImage LoadingPicture(int width, int height);

// What the viewer must hold: 0xRRGGBB per pixel, starting as the loading picture.
struct Model {
  peers::RgbImage image;
  Model(int width, int height);
  void Set(int x, int y, std::uint32_t rgb);
  std::uint32_t Get(int x, int y) const;
  void Fill(int x, int y, int w, int h, std::uint32_t rgb);
};

}  // namespace viewertest
