// Side by side: one 1920 x 1080 picture served by Xtigervnc, by x11vnc on Xvfb and by the Orvane
// program on Xvfb; libvncclient (rfbgrab) fetches non-incremental full updates per encoding through
// the greeting shim from each, and each server's CPU time is read from /proc around the timed updates.
// Rounds go through every server and encoding in turn, so the machine's noise hits all alike; each
// figure is the median of the rounds. Then each server's CPU while its screen stays unchanged and
// one viewer asks an incremental update every 50 ms, and (-c) while a small square of it is
// repainted between such requests. With -b, a second Orvane program (an earlier build) is served
// beside on its own Xvfb and measured in the same rounds, for a before/after table from one run.
//   peers_bench [-r ROUNDS] [-m MS] [-p photo,desktop] [-e raw,hextile,...] [-i MS] [-c MS] [-o P] [-b P]
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/OrvaneAlone.h"
#include "bench/WindowsAside.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeTightParams.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/unit/morvex/encoders/encoder_capture.h"

#include <X11/Xlib.h>
#include <chrono>

namespace {

using peers::Millis;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr char kPassword[] = "secret12";
std::string g_orvane = HALVEK_ORVANE;  // -o names another build's program
std::string g_before;                  // -b: an earlier build's program, served beside
constexpr int kOrvane = 2, kBefore = 3;  // indexes of the served screens after Xvnc and x11vnc

struct Encoding {
  const char* name;
  const char* wire;     // the list rfbgrab asks
  int quality;          // JPEG quality, -1 for none
  bool xvncSendsRaw;    // Xtigervnc has no such encoder: it is left out of the best peer
};
const Encoding kEncodings[] = {
    {"raw", "raw", -1, false},       {"hextile", "hextile", -1, false}, {"zlib", "zlib", -1, true},
    {"tight", "tight", -1, false},   {"zrle", "zrle", -1, false},       {"ultra", "ultra", -1, true},
    {"tight-jpeg8", "tight", 8, false},
};

// One served screen: the process whose CPU counts, and the shim in front of it.
struct Served {
  std::string name;
  long pid = 0;
  std::string password;
  std::unique_ptr<peers::Process> shim;
  int shimPort = 0;
};

// Each connection's first moments are not timed: Orvane shows its session panel on the served
// screen when a viewer comes, a change the other servers do not make.
constexpr char kSettleMs[] = "500";

struct Sample {
  double ms = 0, cpuMs = 0, bytes = 0;  // per update
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

void StartShim(Served& s, int serverPort) {
  s.shim = std::make_unique<peers::Process>(
      std::vector<std::string>{peers::GreetingShimProgram(), "-k", std::to_string(serverPort)});
  const std::optional<std::string> port = s.shim->ReadLine(Millis(5000));
  if (!port) throw std::runtime_error("the greeting shim printed no port");
  s.shimPort = std::stoi(*port);
}

void Paint(const std::string& display, const std::string& picture) {
  const peers::RunResult r = peers::Run({peers::PaintProgram(), "-" + picture}, {"DISPLAY=" + display});
  if (r.exitCode != 0) throw std::runtime_error("paint failed on " + display + ": " + r.err);
}

// One connection: an untimed first update, then full updates for at least `batchMs`.
std::optional<Sample> Measure(const Served& s, const Encoding& e, long batchMs) {
  std::vector<std::string> argv = {peers::RfbGrabProgram(), "-t", "60", "-p", s.password, "-S", kSettleMs, "-n", "3",
                                   "-T", std::to_string(batchMs), "-P", std::to_string(s.pid)};
  if (e.quality >= 0) {
    argv.push_back("-q");
    argv.push_back(std::to_string(e.quality));
  }
  argv.push_back("127.0.0.1:" + std::to_string(s.shimPort));
  argv.push_back(e.wire);
  const peers::RunResult r = peers::Run(argv, {}, Millis(120000 + batchMs));
  long timed = 0;
  long long us = 0;
  unsigned long long bytes = 0;
  double cpu = -1;
  const std::size_t at = r.out.find("timed=");
  if (r.exitCode != 0 || at == std::string::npos ||
      std::sscanf(r.out.c_str() + at, "timed=%ld us=%lld bytes=%llu cpu_ms=%lf", &timed, &us, &bytes, &cpu) != 4 ||
      timed <= 0 || cpu < 0) {
    std::fprintf(stderr, "%s %s: grab failed (%d): %s\n", s.name.c_str(), e.name, r.exitCode, r.err.c_str());
    return std::nullopt;
  }
  return Sample{double(us) / 1000.0 / double(timed), cpu / double(timed), double(bytes) / double(timed)};
}

// One connection left waiting on an unchanged screen for `idleMs`: the server's CPU in % of a core.
std::optional<double> MeasureIdle(const Served& s, long idleMs) {
  const std::vector<std::string> argv = {peers::RfbGrabProgram(), "-t", "60", "-p", s.password, "-S", kSettleMs,
                                         "-I", std::to_string(idleMs), "-P", std::to_string(s.pid),
                                         "127.0.0.1:" + std::to_string(s.shimPort), "tight"};
  const peers::RunResult r = peers::Run(argv, {}, Millis(120000 + idleMs));
  long long us = 0;
  unsigned long long bytes = 0;
  double cpu = -1;
  const std::size_t at = r.out.find("idle us=");
  if (r.exitCode != 0 || at == std::string::npos ||
      std::sscanf(r.out.c_str() + at, "idle us=%lld bytes=%llu cpu_ms=%lf", &us, &bytes, &cpu) != 3 || us <= 0 ||
      cpu < 0) {
    std::fprintf(stderr, "%s idle: grab failed (%d): %s\n", s.name.c_str(), r.exitCode, r.err.c_str());
    return std::nullopt;
  }
  return cpu * 1000.0 / double(us) * 100.0;
}

// A small change between incremental requests: one viewer asks every 50 ms for `changeMs` while a
// 64 x 64 square of the served display is filled with the next of two colours every 50 ms. The
// server's CPU per repaint made within the viewer's timed window (each repaint is one update).
std::optional<double> MeasureSmallChange(const Served& s, const std::string& display, long changeMs) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "%s change: cannot open %s\n", s.name.c_str(), display.c_str());
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  const unsigned long colours[2] = {WhitePixel(dpy, DefaultScreen(dpy)), BlackPixel(dpy, DefaultScreen(dpy))};
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> paints;
  std::optional<int> code;
  std::string out;
  {
    peers::Process grab({peers::RfbGrabProgram(), "-t", "60", "-p", s.password, "-S", kSettleMs, "-I",
                         std::to_string(changeMs), "-P",
                         std::to_string(s.pid), "127.0.0.1:" + std::to_string(s.shimPort), "raw"});
    const auto limit = Clock::now() + std::chrono::milliseconds(120000 + changeMs);
    for (int i = 0; !(code = grab.Wait(Millis(50))) && Clock::now() < limit; ++i) {
      XSetForeground(dpy, gc, colours[i % 2]);
      XFillRectangle(dpy, root, gc, 700, 400, 64, 64);
      XSync(dpy, False);
      paints.push_back(Clock::now());
    }
    if (!code) grab.Stop();
    out = grab.Output(peers::Stream::kOut);
  }
  const auto end = Clock::now();
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  long long us = 0;
  unsigned long long bytes = 0;
  double cpu = -1;
  const std::size_t at = out.find("idle us=");
  if (!code || *code != 0 || at == std::string::npos ||
      std::sscanf(out.c_str() + at, "idle us=%lld bytes=%llu cpu_ms=%lf", &us, &bytes, &cpu) != 3 || us <= 0 ||
      cpu < 0) {
    std::fprintf(stderr, "%s change: grab failed\n", s.name.c_str());
    return std::nullopt;
  }
  // The timed window ended at most one 50 ms wait before the grab was seen to end.
  const auto from = end - std::chrono::microseconds(us) - std::chrono::milliseconds(50);
  const long within = long(std::count_if(paints.begin(), paints.end(), [&](Clock::time_point t) { return t >= from; }));
  if (within <= 0) return std::nullopt;
  return cpu / double(within);
}

// The picture as Orvane sends it to libvncclient (32-bit pixels, red in the first byte), read
// back through rfbgrab; empty when that fails.
std::vector<std::uint8_t> SentFrame(const Served& s, const std::string& ppm) {
  const peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-t", "60", "-p", s.password, "-o", ppm,
                                         "127.0.0.1:" + std::to_string(s.shimPort), "raw"},
                                        {}, Millis(90000));
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  if (r.exitCode != 0 || !(in >> magic >> w >> h >> max) || magic != "P6" || w != kWidth || h != kHeight) return {};
  in.get();
  std::vector<char> rgb(std::size_t(w) * h * 3);
  if (!in.read(rgb.data(), std::streamsize(rgb.size()))) return {};
  std::vector<std::uint8_t> frame(std::size_t(w) * h * 4, 0);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    for (int c = 0; c < 3; ++c) frame[i * 4 + std::size_t(c)] = std::uint8_t(rgb[i * 3 + std::size_t(c)]);
  return frame;
}

double CpuNowMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Deflate alone, as the Zlib encoder's stream does it for one full update of the frame: level 3
// (libvncclient's compress level), window 15, memory level 9, a sync flush per strip of 4 rows,
// a raw stream as the encoder's (its two header bytes are its own and no checksum is computed).
// The CPU milliseconds.
double DeflateAlone(const std::vector<std::uint8_t>& frame) {
  z_stream z{};
  if (deflateInit2(&z, 3, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  const std::size_t strip = std::size_t(kWidth) * 4 * 4;
  std::vector<std::uint8_t> out(deflateBound(&z, uLong(strip)) + 64);
  const double t0 = CpuNowMs();
  for (std::size_t at = 0; at < frame.size(); at += strip) {
    z.next_in = const_cast<Bytef*>(frame.data() + at);
    z.avail_in = uInt(std::min(strip, frame.size() - at));
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, Z_SYNC_FLUSH);
    } while (z.avail_out == 0);
  }
  const double t1 = CpuNowMs();
  deflateEnd(&z);
  return t1 - t0;
}

// The tile stream that the ZRLE encoder deflates for one full update of the frame (coded by the
// encoder itself in the sent format, inflated back); empty when that fails.
std::vector<std::uint8_t> ZrleTileStream(const std::vector<std::uint8_t>& frame) {
  const rfb::PixelFormat sent = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16};
  vncEncodeZRLE enc;
  enc.UseLocalFormat(sent, kWidth);  // true only once both formats are known
  if (!enc.UseRemoteFormat(sent)) return {};
  std::vector<std::uint8_t> rect(enc.BufferSizeFor(kWidth, kHeight));
  const std::size_t n = enc.EncodeRect(frame, rect, {0, 0, kWidth, kHeight});
  std::vector<std::uint8_t> tiles(std::size_t(kWidth) * kHeight * 4 + (1 << 20));
  z_stream z{};
  if (n < 16 || inflateInit(&z) != Z_OK) return {};
  z.next_in = rect.data() + 16;
  z.avail_in = uInt(n - 16);
  z.next_out = tiles.data();
  z.avail_out = uInt(tiles.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  tiles.resize(tiles.size() - z.avail_out);
  const bool whole = rc == Z_OK && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? tiles : std::vector<std::uint8_t>{};
}

// Deflate alone of ZRLE's tile stream as its encoder's stream does it: zlib's default level,
// window 15, memory level 8, one call ending in a sync flush, a raw stream as the encoder's. The CPU
// milliseconds.
double DeflateAloneZrle(const std::vector<std::uint8_t>& tiles) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  std::vector<std::uint8_t> out(deflateBound(&z, uLong(tiles.size())) + 64);
  const double t0 = CpuNowMs();
  z.next_in = const_cast<Bytef*>(tiles.data());
  z.avail_in = uInt(tiles.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  const double t1 = CpuNowMs();
  deflateEnd(&z);
  return t1 - t0;
}

// What Tight deflates for one full update of the frame, as the served program does it for
// libvncclient (its pixel format, compress level 3, LastRect, the given JPEG quality): the frame
// is Tight-encoded in this process and each piece's zlib data inflated back. Then deflate alone:
// those inputs through four persistent raw streams at their forms' levels (full colour, two-colour,
// indexed, gradient), a sync flush per piece, as the encoder calls it.
class TightDeflateAlone {
 public:
  static constexpr int kLevel = 3;

  TightDeflateAlone(const std::vector<std::uint8_t>& frame, int quality) {
    constexpr rfb::PixelFormat kViewer = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16};
    vncEncodeTight enc;
    enc.UseLocalFormat(kViewer, kWidth);
    enc.UseRemoteFormat(kViewer);
    enc.ChooseCompressLevel(kLevel);
    if (quality >= 0) enc.ChooseQualityLevel(quality);
    enc.EnableLastRect(true);
    std::vector<std::uint8_t> dest(enc.BufferSizeFor(kWidth, kHeight));
    capture::CaptureSocket sock;
    const std::size_t left = enc.EncodeRectByValue(frame, sock.Socket(), dest, {0, 0, kWidth, kHeight});
    const std::vector<std::uint8_t> sent = sock.Take({dest.data(), left});
    sent_ = sent.size();
    Parse(sent);
    const tight::Params& p = tight::ParamsFor(kLevel);
    const int levels[4] = {p.rawZlibLevel, p.monoZlibLevel, p.idxZlibLevel, p.gradientZlibLevel};
    for (int i = 0; i < 4; ++i)
      deflateInit2(&out_[i], levels[i], Z_DEFLATED, -15, 9, i == 3 ? Z_FILTERED : Z_DEFAULT_STRATEGY);
  }
  ~TightDeflateAlone() {
    for (z_stream& z : out_) deflateEnd(&z);
  }

  std::size_t Sent() const { return sent_; }  // the encoded update, less its message header
  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const Piece& p : pieces_) n += p.data.size();
    return n;
  }
  // One update's inputs deflated; the CPU milliseconds.
  double Measure() {
    std::vector<std::uint8_t> room(1 << 20);
    const double t0 = CpuNowMs();
    for (Piece& p : pieces_) {
      z_stream& z = out_[p.stream];
      z.next_in = p.data.data();
      z.avail_in = uInt(p.data.size());
      do {
        z.next_out = room.data();
        z.avail_out = uInt(room.size());
        deflate(&z, Z_SYNC_FLUSH);
      } while (z.avail_out == 0);
    }
    return CpuNowMs() - t0;
  }

 private:
  struct Piece {
    int stream;
    std::vector<std::uint8_t> data;
  };

  void Parse(const std::vector<std::uint8_t>& b) {
    z_stream in[4] = {};
    for (z_stream& z : in) inflateInit(&z);
    std::size_t at = 0;
    const auto need = [&](std::size_t n) {
      if (b.size() - at < n) throw std::runtime_error("Tight output ends early");
    };
    const auto compact = [&] {
      std::size_t n = 0;
      for (int shift = 0; shift <= 14; shift += 7) {
        need(1);
        const std::uint8_t c = b[at++];
        n |= std::size_t(shift == 14 ? c : c & 0x7F) << shift;
        if (!(c & 0x80)) break;
      }
      return n;
    };
    while (b.size() - at >= 12) {
      const std::size_t w = std::size_t(b[at + 4]) << 8 | b[at + 5], h = std::size_t(b[at + 6]) << 8 | b[at + 7];
      const std::uint32_t encoding = std::uint32_t(b[at + 8]) << 24 | std::uint32_t(b[at + 9]) << 16 |
                                     std::uint32_t(b[at + 10]) << 8 | b[at + 11];
      at += 12;
      if (encoding == 0xFFFFFF20u) break;  // LastRect
      if (encoding == 0) {
        need(w * h * 4);
        at += w * h * 4;
        continue;
      }
      need(1);
      const std::uint8_t control = b[at++];
      if (control == 0x80) {  // fill
        at += 3;
        continue;
      }
      if (control == 0x90) {  // JPEG
        at += compact();
        continue;
      }
      std::size_t size = w * h * 3;
      if (control & 0x40) {
        need(1);
        if (b[at++] == 1) {  // palette
          need(1);
          const std::size_t colours = std::size_t(b[at++]) + 1;
          at += colours * 3;
          size = colours == 2 ? (w + 7) / 8 * h : w * h;
        }
      }
      if (size < 12) {
        at += size;
        continue;
      }
      const std::size_t len = compact();
      need(len);
      Piece piece{(control >> 4) & 3, std::vector<std::uint8_t>(size)};
      z_stream& z = in[piece.stream];
      z.next_in = const_cast<Bytef*>(b.data() + at);
      z.avail_in = uInt(len);
      z.next_out = piece.data.data();
      z.avail_out = uInt(size);
      inflate(&z, Z_SYNC_FLUSH);
      if (z.avail_out != 0) throw std::runtime_error("Tight piece inflates short");
      at += len;
      pieces_.push_back(std::move(piece));
    }
    for (z_stream& z : in) inflateEnd(&z);
  }

  std::vector<Piece> pieces_;
  std::size_t sent_ = 0;
  z_stream out_[4] = {};
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One server's median CPU per update for an encoding; -1 without samples.
double MedianCpu(const std::map<std::string, std::vector<Sample>>& samples, const std::string& encoding) {
  const auto it = samples.find(encoding);
  if (it == samples.end()) return -1;
  std::vector<double> cpu;
  for (const Sample& x : it->second) cpu.push_back(x.cpuMs);
  return Median(cpu);
}

// Deflate alone of Tight's data for each Tight encoding asked, measured each round, printed
// beside Orvane's CPU and the best peer's.
class TightAlone {
 public:
  TightAlone(const std::vector<std::uint8_t>& frame, const std::vector<const Encoding*>& encodings) {
    if (frame.empty()) return;
    for (const Encoding* e : encodings)
      if (std::string(e->wire) == "tight") each_.push_back({e, std::make_unique<TightDeflateAlone>(frame, e->quality), {}});
  }
  void Measure() {
    for (Each& e : each_) e.ms.push_back(e.alone->Measure());
  }
  void Print(std::vector<std::map<std::string, std::vector<Sample>>>& samples) const {
    for (const Each& e : each_) {
      double cpu[4] = {-1, -1, -1, -1};
      for (std::size_t s = 0; s < samples.size(); ++s) {
        std::vector<double> v;
        for (const Sample& x : samples[s][e.encoding->name]) v.push_back(x.cpuMs);
        cpu[s] = Median(v);
      }
      const double best = cpu[0] < 0 ? cpu[1] : cpu[1] < 0 ? cpu[0] : std::min(cpu[0], cpu[1]);
      const double d = Median(e.ms);
      if (e.alone->Bytes() == 0) {
        std::printf("%s: Tight deflates nothing of this picture (%zu bytes sent)\n", e.encoding->name, e.alone->Sent());
        continue;
      }
      std::printf("%s: deflate alone of Tight's data (%zu bytes in, level %d's raw streams; %zu bytes sent): %.1f ms CPU\n"
                  "  = %.2f of the best peer; Orvane's CPU / deflate alone %.2f\n",
                  e.encoding->name, e.alone->Bytes(), TightDeflateAlone::kLevel, e.alone->Sent(), d,
                  best > 0 ? d / best : -1.0,
                  d > 0 && cpu[kOrvane] > 0 ? cpu[kOrvane] / d : -1.0);
      if (samples.size() > std::size_t(kBefore))
        std::printf("  before: CPU / deflate alone %.2f\n", d > 0 && cpu[kBefore] > 0 ? cpu[kBefore] / d : -1.0);
    }
  }

 private:
  struct Each {
    const Encoding* encoding;
    std::unique_ptr<TightDeflateAlone> alone;
    std::vector<double> ms;
  };
  std::vector<Each> each_;
};

// An Orvane program serving `display`: its process, port and one-time password.
struct OrvaneProcess {
  std::unique_ptr<peers::Process> process;
  int port = 0;
  std::string password;
};

OrvaneProcess StartOrvane(const std::string& program, const std::string& root, const std::string& display) {
  bench::TurnGatewayOff(root);  // no Strovin is served beside it
  OrvaneProcess o;
  o.process = std::make_unique<peers::Process>(
      std::vector<std::string>{program}, std::vector<std::string>{"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + root, "DISPLAY=" + display,
                                                                  "HALVEK_PORT_BASE=" +
                                                                      std::to_string(peers::FreeLoopbackPort())});
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> line = o.process->ReadLine(Millis(15000));
    if (!line) throw std::runtime_error(program + " did not start: " + o.process->Output(peers::Stream::kErr));
    if (line->rfind("port ", 0) == 0) o.port = std::stoi(line->substr(5));
    if (line->rfind("password ", 0) == 0) o.password = line->substr(9);
  }
  return o;
}

void RunPicture(const std::string& picture, const std::vector<const Encoding*>& encodings, int rounds, long batchMs,
                long idleMs, long changeMs) {
  peers::TempDir dir;
  const std::string passwd = dir.File("passwd");
  peers::MakePasswordFile(passwd, kPassword);

  peers::TigerVncServer xvnc(kWidth, kHeight, passwd);
  Paint(xvnc.display(), picture);
  peers::XvfbServer xvfbPeer(kWidth, kHeight, 24);
  Paint(xvfbPeer.display(), picture);
  peers::X11VncServer x11vnc(xvfbPeer, passwd);
  peers::XvfbServer xvfbOrvane(kWidth, kHeight, 24);
  Paint(xvfbOrvane.display(), picture);
  const OrvaneProcess orvane = StartOrvane(g_orvane, dir.File("root"), xvfbOrvane.display());
  bench::WindowsAside orvaneAside(xvfbOrvane.display(), kWidth, kHeight);
  std::unique_ptr<peers::XvfbServer> xvfbBefore;
  OrvaneProcess before;
  if (!g_before.empty()) {
    xvfbBefore = std::make_unique<peers::XvfbServer>(kWidth, kHeight, 24);
    Paint(xvfbBefore->display(), picture);
    before = StartOrvane(g_before, dir.File("root-before"), xvfbBefore->display());
  }
  std::optional<bench::WindowsAside> beforeAside;
  if (xvfbBefore) beforeAside.emplace(xvfbBefore->display(), kWidth, kHeight);
  // Only the main window may be shown while it is measured (the session panels come and go).
  const auto alone = [&](long settleMs) {
    bench::RequireMainWindowOnly(xvfbOrvane.display(), orvane.process->pid(), g_orvane, settleMs, 5000);
    if (xvfbBefore) bench::RequireMainWindowOnly(xvfbBefore->display(), before.process->pid(), g_before, 0, 5000);
  };
  alone(1500);

  const int n = g_before.empty() ? 3 : 4;
  std::vector<Served> servers(static_cast<std::size_t>(n));
  servers[0].name = "Xvnc";
  servers[0].pid = xvnc.process().pid();
  servers[0].password = kPassword;
  StartShim(servers[0], xvnc.port());
  servers[1].name = "x11vnc";
  servers[1].pid = x11vnc.process().pid();
  servers[1].password = kPassword;
  StartShim(servers[1], x11vnc.port());
  servers[kOrvane].name = "Orvane";
  servers[kOrvane].pid = orvane.process->pid();
  servers[kOrvane].password = orvane.password;
  StartShim(servers[kOrvane], orvane.port);
  std::vector<std::string> displays = {xvnc.display(), xvfbPeer.display(), xvfbOrvane.display()};
  if (n > kBefore) {
    servers[kBefore].name = "before";
    servers[kBefore].pid = before.process->pid();
    servers[kBefore].password = before.password;
    StartShim(servers[kBefore], before.port);
    displays.push_back(xvfbBefore->display());
  }

  // samples[server][encoding]
  std::vector<std::map<std::string, std::vector<Sample>>> samples(static_cast<std::size_t>(n));
  std::vector<std::vector<double>> idle(static_cast<std::size_t>(n));    // % of a core while unchanged
  std::vector<std::vector<double>> change(static_cast<std::size_t>(n));  // CPU ms per small change
  std::vector<double> deflateMs;  // deflate alone of the frame, per round
  const bool zlibAsked =
      std::any_of(encodings.begin(), encodings.end(), [](const Encoding* e) { return std::string(e->name) == "zlib"; });
  const bool zrleAsked =
      std::any_of(encodings.begin(), encodings.end(), [](const Encoding* e) { return std::string(e->name) == "zrle"; });
  const bool tightAsked =
      std::any_of(encodings.begin(), encodings.end(), [](const Encoding* e) { return std::string(e->wire) == "tight"; });
  const std::vector<std::uint8_t> frame = zlibAsked || zrleAsked || tightAsked
                                              ? SentFrame(servers[kOrvane], dir.File("frame.ppm"))
                                              : std::vector<std::uint8_t>{};
  const std::vector<std::uint8_t> zrleTiles =
      zrleAsked && !frame.empty() ? ZrleTileStream(frame) : std::vector<std::uint8_t>{};
  std::vector<double> zrleDeflateMs;  // deflate alone of ZRLE's tile stream, per round
  TightAlone tightAlone(frame, encodings);
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "%s: round %d of %d\n", picture.c_str(), round + 1, rounds);
    for (const Encoding* e : encodings) {
      for (int s = 0; s < n; ++s)
        if (const std::optional<Sample> got = Measure(servers[std::size_t(s)], *e, batchMs))
          samples[std::size_t(s)][e->name].push_back(*got);
      // Right after Orvane's, so that both meet the same load.
      if (std::string(e->name) == "zrle" && !zrleTiles.empty()) zrleDeflateMs.push_back(DeflateAloneZrle(zrleTiles));
    }
    if (zlibAsked && !frame.empty()) deflateMs.push_back(DeflateAlone(frame));
    tightAlone.Measure();
    if (idleMs > 0)
      for (int s = 0; s < n; ++s)
        if (const std::optional<double> got = MeasureIdle(servers[std::size_t(s)], idleMs))
          idle[std::size_t(s)].push_back(*got);
    if (changeMs > 0)
      for (int s = 0; s < n; ++s)
        if (const std::optional<double> got =
                MeasureSmallChange(servers[std::size_t(s)], displays[std::size_t(s)], changeMs))
          change[std::size_t(s)].push_back(*got);
    alone(0);
  }

  std::printf("\n%s, %dx%d, per full update, median of %d rounds (CPU = the server process's user+system time)\n",
              picture.c_str(), kWidth, kHeight, rounds);
  std::printf("%-12s | %-26s | %-26s | %-26s |", "", "Xvnc", "x11vnc", "Orvane");
  if (n > kBefore) std::printf(" %-26s |", "before (-b)");
  std::printf(" Orvane / best peer%s\n", n > kBefore ? " | before / best" : "");
  std::printf("%-12s |", "encoding");
  for (int s = 0; s < n; ++s) std::printf(" %7s %7s %10s |", "ms", "cpu ms", "bytes");
  std::printf(" %5s %5s %5s", "time", "cpu", "bytes");
  if (n > kBefore) std::printf(" | %5s %5s", "cpu", "bytes");
  std::printf("\n");
  for (const Encoding* e : encodings) {
    Sample med[4];
    bool have[4] = {};
    for (int s = 0; s < n; ++s) {
      const std::vector<Sample>& v = samples[std::size_t(s)][e->name];
      if (v.empty()) continue;
      std::vector<double> ms, cpu, bytes;
      for (const Sample& x : v) ms.push_back(x.ms), cpu.push_back(x.cpuMs), bytes.push_back(x.bytes);
      med[s] = {Median(ms), Median(cpu), Median(bytes)};
      have[s] = true;
    }
    std::printf("%-12s |", e->name);
    for (int s = 0; s < n; ++s) {
      if (have[s])
        std::printf(" %7.1f %7.1f %10.0f%s|", med[s].ms, med[s].cpuMs, med[s].bytes,
                    s == 0 && e->xvncSendsRaw ? "*" : " ");
      else
        std::printf(" %7s %7s %10s |", "-", "-", "-");
    }
    // The best peer for each figure; Xtigervnc's raw stand-in does not count.
    double best[3] = {-1, -1, -1};
    for (int s = e->xvncSendsRaw ? 1 : 0; s < 2; ++s) {
      if (!have[s]) continue;
      const double v[3] = {med[s].ms, med[s].cpuMs, med[s].bytes};
      for (int k = 0; k < 3; ++k)
        if (best[k] < 0 || v[k] < best[k]) best[k] = v[k];
    }
    const auto ratio = [&](int s, int k) {
      const double v[3] = {med[s].ms, med[s].cpuMs, med[s].bytes};
      if (have[s] && best[k] > 0)
        std::printf(" %5.2f", v[k] / best[k]);
      else
        std::printf(" %5s", "-");
    };
    for (int k = 0; k < 3; ++k) ratio(kOrvane, k);
    if (n > kBefore) {
      std::printf(" |");
      ratio(kBefore, 1);
      ratio(kBefore, 2);
    }
    std::printf("\n");
  }
  if (std::any_of(encodings.begin(), encodings.end(), [](const Encoding* e) { return e->xvncSendsRaw; }))
    std::printf("* Xvnc sends raw for this encoding: the ratios are against x11vnc alone\n");
  if (!deflateMs.empty()) {
    const double d = Median(deflateMs);
    std::printf("deflate alone of the frame as the Zlib encoder sends it (level 3, window 15, memory 9, 4-row\n"
                "strips, raw stream): %.1f ms CPU; Orvane's zlib CPU / deflate alone %.2f\n",
                d, MedianCpu(samples[kOrvane], "zlib") / d);
    if (n > kBefore) std::printf("  before: zlib CPU / deflate alone %.2f\n", MedianCpu(samples[kBefore], "zlib") / d);
  }
  if (!zrleDeflateMs.empty()) {
    const double d = Median(zrleDeflateMs);
    std::printf("deflate alone of ZRLE's tile stream (%zu bytes; default level, window 15, memory 8, one call, raw):\n"
                "%.1f ms CPU; Orvane's zrle CPU / deflate alone %.2f\n",
                zrleTiles.size(), d, MedianCpu(samples[kOrvane], "zrle") / d);
    if (n > kBefore) std::printf("  before: zrle CPU / deflate alone %.2f\n", MedianCpu(samples[kBefore], "zrle") / d);
  }
  tightAlone.Print(samples);
  if (idleMs > 0) {
    const double x = Median(idle[0]), y = Median(idle[1]), o = Median(idle[kOrvane]);
    std::printf("unchanged screen, one viewer asking every 50 ms for %ld ms: server CPU %% of a core\n", idleMs);
    std::printf("  Xvnc %.2f  x11vnc %.2f  Orvane %.2f  Orvane / x11vnc %.2f\n", x, y, o, y > 0 ? o / y : -1.0);
    if (n > kBefore) std::printf("  before %.2f\n", Median(idle[kBefore]));
  }
  if (changeMs > 0) {
    const double x = Median(change[0]), y = Median(change[1]), o = Median(change[kOrvane]);
    std::printf("a 64x64 square repainted every 50 ms, one viewer asking every 50 ms for %ld ms (raw):\n"
                "  server CPU ms per change: Xvnc %.3f  x11vnc %.3f  Orvane %.3f  Orvane / x11vnc %.2f\n",
                changeMs, x, y, o, y > 0 ? o / y : -1.0);
    if (n > kBefore) std::printf("  before %.3f\n", Median(change[kBefore]));
  }
  std::fflush(stdout);
}

void Usage() {
  std::fprintf(stderr,
               "usage: peers_bench [-r ROUNDS] [-m MS] [-p PICTURES] [-e ENCODINGS] [-i MS] [-c MS] [-o ORVANE]\n"
               "  -r rounds (3), -m the least time of full updates per connection (1500),\n"
               "  -p photo,desktop, -e raw,hextile,zlib,tight,zrle,ultra,tight-jpeg8 (none: -e ''),\n"
               "  -i time of the unchanged-screen measure per server and round (3000, 0 leaves it out),\n"
               "  -c time of the small-change measure per server and round (0, the default, leaves it out),\n"
               "  -o the Orvane program to serve (another build's, to compare),\n"
               "  -b an earlier Orvane program served beside in the same rounds (before/after)\n");
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();  // the windows are moved aside on threads of their own
  // A window may go between the tree's query and the calls on it: such errors are no fault.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int rounds = 3;
  long batchMs = 1500;
  long idleMs = 3000;
  long changeMs = 0;
  std::vector<std::string> pictures = {"photo", "desktop"};
  std::vector<const Encoding*> encodings;
  for (const Encoding& e : kEncodings) encodings.push_back(&e);
  int opt;
  while ((opt = getopt(argc, argv, "r:m:p:e:i:c:o:b:")) != -1) {
    switch (opt) {
      case 'r': rounds = std::max(1, std::atoi(optarg)); break;
      case 'm': batchMs = std::clamp(std::atol(optarg), 0L, 60000L); break;
      case 'p': pictures = Split(optarg); break;
      case 'o': g_orvane = optarg; break;
      case 'b': g_before = optarg; break;
      case 'i': idleMs = std::clamp(std::atol(optarg), 0L, 60000L); break;
      case 'c': changeMs = std::clamp(std::atol(optarg), 0L, 60000L); break;
      case 'e': {
        encodings.clear();
        for (const std::string& name : Split(optarg)) {
          const Encoding* found = nullptr;
          for (const Encoding& e : kEncodings)
            if (name == e.name) found = &e;
          if (!found) {
            Usage();
            return 64;
          }
          encodings.push_back(found);
        }
        break;
      }
      default: Usage(); return 64;
    }
  }
  try {
    for (const std::string& picture : pictures) RunPicture(picture, encodings, rounds, batchMs, idleMs, changeMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
