// The viewer's decoders on a 1920 x 1080 photo-like and desktop-like picture, per encoding: each
// stream is made once by the project's encoders (a first full update and a second one from the
// same encoder), served from memory through a Unix socket pair, and the second update is timed as
// the viewer decodes it into its framebuffer. Beside it in the same run: libvncclient decoding the
// same stream (in turn with the viewer in every iteration), reading the stream alone from the same
// kind of socket, a copy of the frame, and inflate, LZO1X and libjpeg-turbo alone on the same
// compressed data. Times are the CPU time of the decoding thread. A table at the end gives each
// figure with its ratio to the peer and to its limit.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/vncclient_decoder.h"
#include "morvex/encoders/vncEncodeCoRRE.h"
#include "morvex/encoders/vncEncodeHexT.h"
#include "morvex/encoders/vncEncodeRRE.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeUltra.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "morvex/encoders/vncEncodeZlib.h"
#include "morvex/encoders/vncEncodeZlibHex.h"
#include "morvex/encoders/vncEncoder.h"
#include "tests/support/HeadlessUi.h"
#include "rfb/TightConstants.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/support/Picture.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/morvex/encoders/encoder_capture.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "rdr/Exception.h"

// After the drawing layer's headers: libjpeg defines TRUE and FALSE as macros.
#include <jpeglib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
// The decoding thread's CPU time: on a shared machine the wall clock also counts other programs.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
};

constexpr int kW = 1920, kH = 1080;
constexpr rfb::PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 4;
constexpr double kMinJpegPsnr = 30.0;

// ---- pictures and streams ----

struct Picture {
  const char* name;
  peers::PictureKind kind;
};
const Picture kPictures[] = {{"photo", peers::PictureKind::kPhoto}, {"desktop", peers::PictureKind::kDesktop}};

// 32-bit pixels, red shift 16, green 8, blue 0, little-endian.
const Bytes& Frame(peers::PictureKind kind) {
  static std::map<peers::PictureKind, Bytes> frames;
  Bytes& f = frames[kind];
  if (f.empty()) {
    const peers::RgbImage image = peers::MakePicture(kind, kW, kH);
    f.resize(kFrameBytes);
    for (std::size_t i = 0; i < std::size_t(kW) * kH; ++i) {
      f[i * 4] = image.rgb[i * 3 + 2];
      f[i * 4 + 1] = image.rgb[i * 3 + 1];
      f[i * 4 + 2] = image.rgb[i * 3];
      f[i * 4 + 3] = 0;
    }
  }
  return f;
}

using EncodeFn = std::function<std::size_t(vncEncoder&, std::span<const std::uint8_t>, VSocket&,
                                           std::span<std::uint8_t>, const rfb::UpdateRect&)>;

std::size_t Plain(vncEncoder& e, std::span<const std::uint8_t> src, VSocket&, std::span<std::uint8_t> dest,
                  const rfb::UpdateRect& r) {
  return e.EncodeRect(src, dest, r);
}
std::size_t ByValue(vncEncoder& e, std::span<const std::uint8_t> src, VSocket& s, std::span<std::uint8_t> dest,
                    const rfb::UpdateRect& r) {
  return e.EncodeRectByValue(src, s, dest, r);
}

enum class Limit { kMemcpy, kInflate, kJpeg, kLzo, kNone };

struct EncodingKind {
  const char* name;
  std::int32_t encoding;
  std::function<std::unique_ptr<vncEncoder>()> make;  // null: CopyRect, written here
  EncodeFn encode;
  Limit limit;
  double goal;  // the most the decoder may take, as a multiple of the limit; 0 none
  int quality = vncEncoder::kNoQualityLevel;
};

const EncodingKind kEncodings[] = {
    {"raw", rfb::RawEncoding, [] { return std::make_unique<vncEncoder>(); }, Plain, Limit::kMemcpy, 3.0},
    {"copyrect", rfb::CopyRectEncoding, nullptr, nullptr, Limit::kMemcpy, 3.0},
    {"rre", rfb::RREEncoding, [] { return std::make_unique<vncEncodeRRE>(); }, Plain, Limit::kNone, 0},
    {"corre", rfb::CoRREEncoding, [] { return std::make_unique<vncEncodeCoRRE>(); }, Plain, Limit::kNone, 0},
    {"hextile", rfb::HextileEncoding, [] { return std::make_unique<vncEncodeHexT>(); }, Plain, Limit::kNone, 0},
    {"zlib", rfb::ZlibEncoding, [] { return std::make_unique<vncEncodeZlib>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRect(src, std::span<const std::uint8_t>(), s, dest, r);
     },
     Limit::kInflate, 0},
    {"zlibhex", rfb::ZlibHexEncoding, [] { return std::make_unique<vncEncodeZlibHex>(); }, ByValue, Limit::kNone, 0},
    {"tight", rfb::TightEncoding, [] { return std::make_unique<vncEncodeTight>(); }, ByValue, Limit::kInflate, 0},
    {"tight-jpeg8", rfb::TightEncoding, [] { return std::make_unique<vncEncodeTight>(); }, ByValue, Limit::kJpeg, 1.3,
     8},
    {"zrle", rfb::ZRLEEncoding, [] { return std::make_unique<vncEncodeZRLE>(); }, Plain, Limit::kInflate, 0},
    {"ultra", rfb::UltraEncoding, [] { return std::make_unique<vncEncodeUltra>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRect(src, s, dest, r);
     },
     Limit::kLzo, 0},
};

void PutU16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void PutU32(Bytes& b, std::uint32_t v) {
  PutU16(b, v >> 16);
  PutU16(b, v & 0xFFFF);
}

Bytes UpdateHeader(unsigned count) {
  Bytes b = {0, 0};
  PutU16(b, count);
  return b;
}

// One full update as the update thread sends it: the encoder's rectangles, LastRect for an open count.
Bytes EncodeUpdate(const EncodingKind& k, vncEncoder& enc, const Bytes& screen, capture::CaptureSocket& sock) {
  const rfb::UpdateRect all(0, 0, kW, kH);
  Bytes dest(enc.BufferSizeFor(kW, kH));
  const int count = enc.RectCountFor(all);
  const std::size_t rest = k.encode(enc, screen, sock.Socket(), dest, all);
  if (rest != 0) sock.Socket().QueueSend(dest.data(), rest);
  enc.FlushQueue(sock.Socket());
  Bytes body = sock.Take();
  Bytes message = UpdateHeader(count == 0 ? 0xFFFF : unsigned(count));
  message.insert(message.end(), body.begin(), body.end());
  if (count == 0) message.insert(message.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20});
  return message;
}

struct Stream {
  Bytes first;   // decoded before the clock starts
  Bytes second;  // timed
};

const Stream& StreamFor(const EncodingKind& k, const Picture& pic) {
  static std::map<std::string, Stream> streams;
  Stream& s = streams[std::string(k.name) + "/" + pic.name];
  if (!s.first.empty()) return s;
  const Bytes& screen = Frame(pic.kind);
  capture::CaptureSocket sock;
  if (k.make == nullptr) {
    // CopyRect: the picture raw, then the whole screen scrolled up by one row.
    const EncodingKind& raw = kEncodings[0];
    std::unique_ptr<vncEncoder> enc = raw.make();
    enc->UseLocalFormat(kScreen, kW);
    enc->UseRemoteFormat(kScreen);
    s.first = EncodeUpdate(raw, *enc, screen, sock);
    s.second = UpdateHeader(1);
    for (unsigned v : {0u, 0u, unsigned(kW), unsigned(kH - 1)}) PutU16(s.second, v);
    PutU32(s.second, std::uint32_t(rfb::CopyRectEncoding));
    PutU16(s.second, 0);
    PutU16(s.second, 1);
    return s;
  }
  std::unique_ptr<vncEncoder> enc = k.make();
  enc->UseLocalFormat(kScreen, kW);
  enc->UseRemoteFormat(kScreen);
  enc->EnableLastRect(true);
  if (k.quality != vncEncoder::kNoQualityLevel) enc->ChooseQualityLevel(k.quality);
  s.first = EncodeUpdate(k, *enc, screen, sock);
  s.second = EncodeUpdate(k, *enc, screen, sock);
  return s;
}

// What the viewer should show after the second update, as red, green, blue rows.
Bytes ExpectedRgb(const EncodingKind& k, const Picture& pic) {
  const Bytes& f = Frame(pic.kind);
  Bytes rgb(std::size_t(kW) * kH * 3);
  for (int y = 0; y < kH; ++y) {
    const int from = k.encoding == rfb::CopyRectEncoding && y < kH - 1 ? y + 1 : y;
    for (int x = 0; x < kW; ++x) {
      const std::uint8_t* p = &f[(std::size_t(from) * kW + x) * 4];
      std::uint8_t* o = &rgb[(std::size_t(y) * kW + x) * 3];
      o[0] = p[2], o[1] = p[1], o[2] = p[0];
    }
  }
  return rgb;
}

// "" when the picture is right: equal, or for JPEG near enough.
std::string Check(const EncodingKind& k, const Bytes& expected, const Bytes& actual) {
  if (expected.size() != actual.size()) return "wrong size";
  if (k.quality == vncEncoder::kNoQualityLevel) {
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (expected[i] != actual[i])
        return "first difference at pixel " + std::to_string(i / 3) + " (" + std::to_string(i / 3 % kW) + ", " +
               std::to_string(i / 3 / kW) + ")";
    return "";
  }
  double se = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double d = double(expected[i]) - double(actual[i]);
    se += d * d;
  }
  const double mse = se / double(expected.size());
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  return psnr >= kMinJpegPsnr ? "" : "PSNR " + std::to_string(psnr);
}

// ---- serving from memory ----

Bytes Greeting() {
  const std::string version = "RFB 003.003\n";
  Bytes b(version.begin(), version.end());
  PutU32(b, 1);  // no authentication
  PutU16(b, kW);
  PutU16(b, kH);
  std::uint8_t pf[rfb::sz_PixelFormat] = {};
  kScreen.WriteTo(std::span<std::uint8_t, rfb::sz_PixelFormat>(pf, sizeof pf));
  b.insert(b.end(), pf, pf + sizeof pf);
  const std::string name = "bench";
  PutU32(b, std::uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// A socket pair whose server end a thread fills with the given pieces; the client end is the
// caller's to hand on. What the client writes stays in the socket's buffer, unread. The socket
// buffer holds several megabytes, so before the clock starts the timed update waits in it (all
// of it, or as much as fits) and is read from memory rather than while the writer makes it.
class Served {
 public:
  explicit Served(std::vector<const Bytes*> pieces) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    const int size = 4 << 20;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    client_ = fds[0];
    clientNumber_ = fds[0];
    server_ = fds[1];
    writer_ = std::thread([this, pieces] {
      for (const Bytes* b : pieces)
        for (std::size_t sent = 0; sent < b->size();) {
          const ssize_t n = ::send(server_, b->data() + sent, b->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += std::size_t(n);
        }
      done_ = true;
    });
  }
  // The client's end must be closed first (by whoever took it), so the writer cannot wait.
  ~Served() {
    if (client_ >= 0) ::close(client_);
    writer_.join();
    ::close(server_);
  }
  int TakeClient() {
    const int fd = client_;
    client_ = -1;
    return fd;
  }
  int Client() const { return client_; }
  // Waits (at most a second) until the writer is done or the socket's buffer is full.
  void WaitFilled() const {
    int last = -1, still = 0;
    for (int i = 0; i < 1000 && !done_ && still < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int queued = 0;
      ::ioctl(clientNumber_, FIONREAD, &queued);
      still = queued == last ? still + 1 : 0;
      last = queued;
    }
  }

 private:
  int client_ = -1, clientNumber_ = -1, server_ = -1;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

const Bytes& GreetingBytes() {
  static const Bytes g = Greeting();
  return g;
}

// The project's viewer on one served session: greeting and first update before the clock.
class HalvekSession {
 public:
  explicit HalvekSession(const Stream& s) : served_({&GreetingBytes(), &s.first, &s.second}) {
    options_.preset = 3;  // no autodetect
    options_.loadingNotice = false;
    conn_ = std::make_unique<ClientConnection>(options_, served_.TakeClient(), kKindRemoteControl, ui_);
    if (conn_->Run() != 1) throw std::runtime_error("the viewer's greeting failed");
    conn_->ReadServerMessage();
    served_.WaitFilled();
  }
  ~HalvekSession() { conn_.reset(); }
  void Decode() { conn_->ReadServerMessage(); }
  Bytes Rgb() { return conn_->FramebufferRgb(); }

 private:
  // No windows, and no request after an update: each stream is one scripted update.
  class Ui : public testsupport::HeadlessUi {
    void UpdateProcessed(ClientConnection&) override {}
  };
  Served served_;
  Ui ui_;
  VNCOptions options_;
  std::unique_ptr<ClientConnection> conn_;
};

class VncClientSession {
 public:
  VncClientSession(const Stream& s, std::uint8_t* frame) : served_({&GreetingBytes(), &s.first, &s.second}) {
    client_ = vncclient::Decoder::Open(served_.TakeClient(), kW, kH, frame);
    if (!client_) throw std::runtime_error("libvncclient's greeting failed");
    if (!client_->HandleMessage()) throw std::runtime_error("libvncclient failed on the first update");
    served_.WaitFilled();
  }
  ~VncClientSession() { client_.reset(); }
  bool Decode() { return client_->HandleMessage(); }

 private:
  Served served_;
  std::unique_ptr<vncclient::Decoder> client_;
};

Bytes RgbOf32(const std::uint8_t* frame) {
  Bytes rgb(std::size_t(kW) * kH * 3);
  for (std::size_t i = 0; i < std::size_t(kW) * kH; ++i) {
    rgb[i * 3] = frame[i * 4 + 2];
    rgb[i * 3 + 1] = frame[i * 4 + 1];
    rgb[i * 3 + 2] = frame[i * 4];
  }
  return rgb;
}

double Seconds(double a, double b) { return b - a; }

// Each iteration decodes the stream with the project's viewer and, right after, with libvncclient
// (where it has the encoding), so that the ratio pairs runs made under the same load.
void BM_Halvek(benchmark::State& state, const EncodingKind* k, const Picture* pic) {
  const Stream& s = StreamFor(*k, *pic);
  const bool paired = k->encoding != rfb::ZlibHexEncoding;  // libvncclient has no ZlibHex decoder
  Bytes frame(kFrameBytes, 0);
  double ours = 0, theirs = 0;
  bool checked = false;
  for (auto _ : state) {
    try {
      double t = 0;
      {
        HalvekSession session(s);
        const auto t0 = Clock::now();
        session.Decode();
        t = Seconds(t0, Clock::now());
        if (!checked) {
          const std::string fault = Check(*k, ExpectedRgb(*k, *pic), session.Rgb());
          if (!fault.empty()) {
            state.SkipWithError(("wrong picture: " + fault).c_str());
            break;
          }
        }
      }
      state.SetIterationTime(t);
      ours += t;
      if (!paired) continue;
      VncClientSession session(s, frame.data());
      const auto t0 = Clock::now();
      const bool ok = session.Decode();
      theirs += Seconds(t0, Clock::now());
      if (!ok) {
        state.SkipWithError("libvncclient failed on the second update");
        break;
      }
      if (!checked) {
        const std::string fault = Check(*k, ExpectedRgb(*k, *pic), RgbOf32(frame.data()));
        if (!fault.empty()) {
          state.SkipWithError(("libvncclient's wrong picture: " + fault).c_str());
          break;
        }
      }
      checked = true;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
  state.counters["stream_bytes"] = double(s.second.size());
  if (paired && state.iterations() > 0 && theirs > 0) {
    state.counters["libvncclient_ms"] = theirs * 1000 / double(state.iterations());
    state.counters["per_libvncclient"] = ours / theirs;
  }
}

// ---- limits ----

void BM_Memcpy(benchmark::State& state, const Picture* pic) {
  const Bytes& f = Frame(pic->kind);
  Bytes out(f.size(), 1);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(out.data(), f.data(), f.size());
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}

// The second update's bytes read from the socket pair into a 64 KiB buffer, and nothing more.
void BM_Read(benchmark::State& state, const EncodingKind* k, const Picture* pic) {
  const Stream& s = StreamFor(*k, *pic);
  std::vector<std::uint8_t> buffer(64 << 10);
  for (auto _ : state) {
    Served served({&s.second});
    const int fd = served.Client();
    served.WaitFilled();
    const auto t0 = Clock::now();
    for (std::size_t got = 0; got < s.second.size();) {
      const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), s.second.size() - got), 0);
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += std::size_t(n);
    }
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
}

// The compressed pieces of an update: which stream (-1 for none), whether it starts afresh, data.
struct Piece {
  int stream;
  bool reset;
  std::int32_t encoding;
  int x, y, w, h;
  const std::uint8_t* data;
  std::size_t size;
};

class Walker {
 public:
  explicit Walker(const Bytes& m) : b_(m) {}
  std::vector<Piece> Pieces() {
    std::vector<Piece> out;
    Take(2);
    const unsigned count = U16();
    for (unsigned i = 0; i < count; ++i) {
      const int x = U16(), y = U16(), w = U16(), h = U16();
      const auto encoding = std::int32_t(U32());
      if (encoding == rfb::LastRectPseudoEncoding) break;
      switch (encoding) {
        case rfb::ZlibEncoding:
        case rfb::ZRLEEncoding:
        case rfb::UltraEncoding: {
          const std::uint32_t n = U32();
          out.push_back({encoding == rfb::UltraEncoding ? -1 : 0, false, encoding, x, y, w, h, Take(n), n});
          break;
        }
        case rfb::TightEncoding:
          TightPiece(out, x, y, w, h);
          break;
        case rfb::RawEncoding:  // what Ultra sends for data that does not compress
          Take(std::size_t(w) * std::size_t(h) * 4);
          break;
        default:
          throw std::runtime_error("no walker for this encoding");
      }
    }
    return out;
  }

 private:
  const std::uint8_t* Take(std::size_t n) {
    if (n > b_.size() - pos_) throw std::runtime_error("update ends early");
    const std::uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  unsigned U8() { return *Take(1); }
  unsigned U16() {
    const std::uint8_t* p = Take(2);
    return unsigned(p[0]) << 8 | p[1];
  }
  std::uint32_t U32() {
    const std::uint32_t hi = U16();
    return hi << 16 | U16();
  }
  std::size_t Compact() {
    std::size_t v = 0;
    for (int i = 0; i < 3; ++i) {
      const unsigned c = U8();
      v |= std::size_t(i == 2 ? c : c & 0x7F) << (7 * i);
      if (i == 2 || !(c & 0x80)) break;
    }
    return v;
  }
  // Pixels of the 32-bit format of depth 24 travel as three bytes.
  void TightPiece(std::vector<Piece>& out, int x, int y, int w, int h) {
    const unsigned control = U8();
    const int form = int(control >> 4);
    if (form == rfb::TightFill >> 4) {
      Take(3);
      return;
    }
    if (form == rfb::TightJpeg >> 4) {
      const std::size_t n = Compact();
      out.push_back({-1, false, rfb::TightEncoding, x, y, w, h, Take(n), n});
      return;
    }
    std::size_t bits = 24;
    if (form & (rfb::TightExplicitFilter >> 4)) {
      const unsigned filter = U8();
      if (filter == rfb::TightFilterPalette) {
        const unsigned colours = U8() + 1;
        Take(colours * 3);
        bits = colours == 2 ? 1 : 8;
      }
    }
    const std::size_t raw = (std::size_t(w) * bits + 7) / 8 * std::size_t(h);
    if (raw < rfb::TightMinToCompress) {
      Take(raw);
      return;
    }
    const std::size_t n = Compact();
    out.push_back({form & 3, (control & 0x0F) != 0, rfb::TightEncoding, x, y, w, h, Take(n), n});
  }

  const Bytes& b_;
  std::size_t pos_ = 0;
};

// Both updates' zlib pieces through the streams a viewer keeps; only the second update's timed.
void BM_Inflate(benchmark::State& state, const EncodingKind* k, const Picture* pic) {
  const Stream& s = StreamFor(*k, *pic);
  std::vector<Piece> first = Walker(s.first).Pieces(), second = Walker(s.second).Pieces();
  std::vector<std::uint8_t> out(256 << 10);
  for (auto _ : state) {
    z_stream zs[4] = {};
    for (auto& z : zs) inflateInit(&z);
    double seconds = 0;
    for (const auto* pieces : {&first, &second}) {
      const auto t0 = Clock::now();
      for (const Piece& p : *pieces) {
        if (p.stream < 0) continue;
        z_stream& z = zs[p.stream];
        if (p.reset) inflateReset(&z);
        z.next_in = const_cast<Bytef*>(p.data);
        z.avail_in = uInt(p.size);
        do {
          z.next_out = out.data();
          z.avail_out = uInt(out.size());
          if (inflate(&z, Z_SYNC_FLUSH) < 0 && z.avail_out != 0) break;
        } while (z.avail_in > 0 || z.avail_out == 0);
      }
      if (pieces == &second) seconds = Seconds(t0, Clock::now());
    }
    for (auto& z : zs) inflateEnd(&z);
    state.SetIterationTime(seconds);
  }
}

void BM_Lzo(benchmark::State& state, const EncodingKind* k, const Picture* pic) {
  const Stream& s = StreamFor(*k, *pic);
  const std::vector<Piece> pieces = Walker(s.second).Pieces();
  lzo_init();
  std::vector<std::uint8_t> out(kFrameBytes);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const Piece& p : pieces) {
      lzo_uint n = std::size_t(p.w) * std::size_t(p.h) * 4;
      if (lzo1x_decompress_safe(p.data, p.size, out.data(), &n, nullptr) != LZO_E_OK) {
        state.SkipWithError("LZO1X failed");
        break;
      }
    }
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
}

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Every JPEG image of the second update decoded by libjpeg-turbo straight into a frame of
// blue, green, red, unused bytes, one decompressor for all.
void BM_Jpeg(benchmark::State& state, const EncodingKind* k, const Picture* pic) {
  const Stream& s = StreamFor(*k, *pic);
  std::vector<Piece> pieces;
  for (const Piece& p : Walker(s.second).Pieces())
    if (p.stream < 0) pieces.push_back(p);
  std::vector<std::uint8_t> frame(kFrameBytes, 1);
  std::vector<JSAMPROW> rows(kH);
  jpeg_decompress_struct ci{};
  JpegError err{};
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  jpeg_create_decompress(&ci);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (setjmp(err.jump) != 0) {
      state.SkipWithError("libjpeg failed");
      break;
    }
    for (const Piece& p : pieces) {
      jpeg_mem_src(&ci, p.data, static_cast<unsigned long>(p.size));
      jpeg_read_header(&ci, TRUE);
      ci.out_color_space = JCS_EXT_BGRX;
      jpeg_start_decompress(&ci);
      for (int r = 0; r < p.h; ++r) rows[r] = &frame[(std::size_t(p.y + r) * kW + std::size_t(p.x)) * 4];
      while (ci.output_scanline < ci.output_height)
        jpeg_read_scanlines(&ci, rows.data() + ci.output_scanline, ci.output_height - ci.output_scanline);
      jpeg_finish_decompress(&ci);
    }
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
  jpeg_destroy_decompress(&ci);
  state.counters["images"] = double(pieces.size());
}

// ---- the table ----

// Keeps each benchmark's time per iteration (milliseconds) as the console shows it.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")) {
        ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
        for (const char* c : {"libvncclient_ms", "per_libvncclient"}) {
          const auto it = r.counters.find(c);
          if (it != r.counters.end()) ms_[r.run_name.function_name + "/" + c] = it->second;
        }
      }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ms(const std::string& name) const {
    const auto it = ms_.find(name);
    return it == ms_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

std::string Cell(double v, int decimals = 2) {
  if (v < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

const char* LimitName(Limit l) {
  switch (l) {
    case Limit::kMemcpy: return "memcpy";
    case Limit::kInflate: return "inflate";
    case Limit::kJpeg: return "libjpeg";
    case Limit::kLzo: return "lzo1x";
    default: return "";
  }
}

void PrintTable(const TableReporter& t) {
  std::printf("\n%-8s %-12s %9s %12s %8s %8s %-8s %9s %8s %6s\n", "picture", "encoding", "halvek ms", "libvnc ms",
              "÷libvnc", "read ms", "limit", "limit ms", "÷limit", "goal");
  for (const Picture& p : kPictures) {
    const std::string pre = std::string(p.name) + "/";
    for (const EncodingKind& k : kEncodings) {
      const std::string base = pre + k.name + "/";
      const double ours = t.Ms(base + "halvek"), peer = t.Ms(base + "halvek/libvncclient_ms");
      const double paired = t.Ms(base + "halvek/per_libvncclient"), read = t.Ms(base + "read");
      const std::string limitName = k.limit == Limit::kMemcpy ? pre + "memcpy" : base + LimitName(k.limit);
      const double limit = k.limit == Limit::kNone ? -1 : t.Ms(limitName);
      std::printf("%-8s %-12s %9s %12s %8s %8s %-8s %9s %8s %6s\n", p.name, k.name, Cell(ours).c_str(),
                  Cell(peer).c_str(), Cell(paired).c_str(), Cell(read).c_str(),
                  LimitName(k.limit), Cell(limit).c_str(),
                  Cell(ours > 0 && limit > 0 ? ours / limit : -1).c_str(),
                  k.goal > 0 ? Cell(k.goal, 1).c_str() : "");
    }
  }
  std::printf("÷libvnc: the project's time over libvncclient's on the same stream, decoded in turn in each\n"
              "iteration (goal at most 1); ÷limit: over\n"
              "the limit measured in the same run (memcpy of the frame, inflate, LZO1X or libjpeg-turbo alone of\n"
              "the same data); read: the update's bytes read alone from the same kind of socket.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Picture& p : kPictures) {
    const std::string pre = std::string(p.name) + "/";
    benchmark::RegisterBenchmark((pre + "memcpy").c_str(), BM_Memcpy, &p)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (const EncodingKind& k : kEncodings) {
      const std::string base = pre + k.name + "/";
      benchmark::RegisterBenchmark((base + "halvek").c_str(), BM_Halvek, &k, &p)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "read").c_str(), BM_Read, &k, &p)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      const char* limit = LimitName(k.limit);
      if (k.limit == Limit::kInflate)
        benchmark::RegisterBenchmark((base + limit).c_str(), BM_Inflate, &k, &p)->UseManualTime()->Unit(benchmark::kMillisecond);
      if (k.limit == Limit::kLzo)
        benchmark::RegisterBenchmark((base + limit).c_str(), BM_Lzo, &k, &p)->UseManualTime()->Unit(benchmark::kMillisecond);
      if (k.limit == Limit::kJpeg)
        benchmark::RegisterBenchmark((base + limit).c_str(), BM_Jpeg, &k, &p)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter);
  benchmark::Shutdown();
  return 0;
}
