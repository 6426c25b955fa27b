// Every rectangle encoder on a 1024 × 768 screen of noise, gradients, text and photographs:
// time per full frame, bytes against the raw frame, beside a frame copy and one-shot zlib and
// LZO1X of the same pixels measured in the same run.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/encoders/vncEncodeCoRRE.h"
#include "morvex/encoders/vncEncodeHexT.h"
#include "morvex/encoders/vncEncodeRRE.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeUltra.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "morvex/encoders/vncEncodeZlib.h"
#include "morvex/encoders/vncEncodeZlibHex.h"
#include "morvex/encoders/vncEncoder.h"
#include "morvex/vsocket.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

// The frame dimensions are shared by the screen pictures, the encoder buffers and the rectangle
// each iteration encodes, so a change here alters them all together.
constexpr int kW = 1024, kH = 768;
// Shifts 16, 8, 0 in little-endian order put blue in a pixel's first byte. Both the local and the
// remote side are given this format.
constexpr rfb::PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
// 1024 × 768 × 4 = 3,145,728 bytes, the base for throughput and for the of_raw ratio.
constexpr std::size_t kRawFrame = std::size_t(kW) * kH * 4;

// A VSocket whose peer only counts what arrives.
class Sink {
 public:
  // Joins two local stream sockets: socket_ takes one end for the encoders, and the thread drains
  // the other. Without that reader the kernel buffer would fill and sending would stall.
  Sink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer_ = fds[1];
    socket_.AttachHandle(fds[0]);
    reader_ = std::thread([this] {
      std::vector<char> chunk(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(peer_, chunk.data(), chunk.size(), 0);
        // Zero means the sending end was closed, which is how the destructor ends this thread; an
        // error ends it too.
        if (n <= 0) break;
        received_ += std::uint64_t(n);
      }
    });
  }
  // The order matters: flush what is queued, close the sending end so that recv returns, join the
  // thread, and only then close the descriptor it was reading.
  ~Sink() {
    socket_.FlushQueue();
    socket_.Close();
    reader_.join();
    ::close(peer_);
  }
  VSocket& Socket() { return socket_; }
  std::uint64_t Sent() const { return socket_.BytesSent(); }

 private:
  VSocket socket_;
  int peer_ = -1;
  std::atomic<std::uint64_t> received_{0};
  std::thread reader_;
};

using EncodeFn = std::function<std::size_t(vncEncoder&, std::span<const std::uint8_t>, VSocket&,
                                           std::span<std::uint8_t>, const rfb::UpdateRect&)>;

// One row of the table: make builds a fresh encoder, and encode returns how many bytes it left in
// dest for the caller to send.
struct EncoderKind {
  const char* name;
  std::function<std::unique_ptr<vncEncoder>()> make;
  EncodeFn encode;  // the form the encoder manager calls for it
};

// Adapter for encoders that write their whole result to dest; the socket is accepted only to fit
// EncodeFn.
std::size_t Plain(vncEncoder& e, std::span<const std::uint8_t> src, VSocket&, std::span<std::uint8_t> dest,
                  const rfb::UpdateRect& r) {
  return e.EncodeRect(src, dest, r);
}

// Benchmarks keep pointers to these rows, so the table needs static lifetime and must stay above
// registered, which walks it during static initialisation.
const EncoderKind kEncoders[] = {
    {"raw", [] { return std::make_unique<vncEncoder>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.SendRawRect(src, s, dest, r);
     }},
    {"rre", [] { return std::make_unique<vncEncodeRRE>(); }, Plain},
    {"corre", [] { return std::make_unique<vncEncodeCoRRE>(); }, Plain},
    {"hextile", [] { return std::make_unique<vncEncodeHexT>(); }, Plain},
    {"zlib", [] { return std::make_unique<vncEncodeZlib>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRect(src, std::span<const std::uint8_t>(), s, dest, r);
     }},
    {"zlibhex", [] { return std::make_unique<vncEncodeZlibHex>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRectByValue(src, s, dest, r);
     }},
    {"tight", [] { return std::make_unique<vncEncodeTight>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRectByValue(src, s, dest, r);
     }},
    {"ultra", [] { return std::make_unique<vncEncodeUltra>(); },
     [](vncEncoder& e, auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
       return e.EncodeRect(src, s, dest, r);
     }},
    {"zrle", [] { return std::make_unique<vncEncodeZRLE>(); }, Plain},
};

// Paints a picture on first use and keeps it, so repetitions and different encoders read identical
// pixels. The kind's value is the index, so it must lie in 0 to 3.
const std::vector<std::uint8_t>& Screen(content::Kind kind) {
  static std::vector<std::uint8_t> screens[4];
  auto& s = screens[int(kind)];
  if (s.empty()) s = content::Picture(kind, kW, kH);
  return s;
}

// Throughput counts raw pixel bytes, not encoded ones, which keeps encoders comparable whatever
// their compression. A frame of 786,432 bytes gives of_raw 0.25.
void Report(benchmark::State& state, double bytesPerFrame) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kRawFrame));
  state.counters["bytes"] = bytesPerFrame;
  state.counters["of_raw"] = bytesPerFrame / double(kRawFrame);
}

// One full-frame update per iteration; the encoder lives on as in a session.
void BM_Encoder(benchmark::State& state, const EncoderKind* kind, content::Kind pic) {
  // Fetched before the timed loop, so painting the picture is not measured.
  const auto& screen = Screen(pic);
  std::unique_ptr<vncEncoder> enc = kind->make();
  enc->UseLocalFormat(kScreen, kW);
  enc->UseRemoteFormat(kScreen);
  enc->ResetStats();
  enc->EnableLastRect(true);
  std::vector<std::uint8_t> dest(enc->BufferSizeFor(kW, kH));
  Sink sink;
  const rfb::UpdateRect all(0, 0, kW, kH);
  const std::uint64_t start = sink.Sent();
  for (auto _ : state) {
    enc->RectCountFor(all);
    const std::size_t rest = kind->encode(*enc, screen, sink.Socket(), dest, all);
    // An encoder may already have sent part of the frame through the socket; only the remainder
    // still in dest is queued here.
    if (rest != 0) sink.Socket().QueueSend(dest.data(), rest);
    // The encoder's own queue is emptied before the socket's, and both inside the loop, so the
    // time includes handing the frame over.
    enc->FlushQueue(sink.Socket());
    sink.Socket().FlushQueue();
  }
  // An average over all iterations, because an encoder that lives on may produce different sizes
  // from frame to frame.
  Report(state, double(sink.Sent() - start) / double(state.iterations()));
}

// The limits beside them: a copy of the frame, and the one-shot compressors on its pixels.
void BM_FrameCopy(benchmark::State& state, content::Kind pic) {
  const auto& screen = Screen(pic);
  std::vector<std::uint8_t> out(screen.size());
  for (auto _ : state) {
    std::memcpy(out.data(), screen.data(), screen.size());
    // Makes the copy's result count as used, so the compiler cannot drop the memcpy.
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, double(kRawFrame));
}

void BM_ZlibOneShot(benchmark::State& state, content::Kind pic) {
  const auto& screen = Screen(pic);
  // compressBound gives the worst-case size, so even noise that does not shrink fits.
  std::vector<std::uint8_t> out(compressBound(uLong(screen.size())));
  uLongf len = 0;
  for (auto _ : state) {
    // compress2 reads len as the room available and overwrites it with the compressed size, so it
    // is reset before each call.
    len = out.size();
    compress2(out.data(), &len, screen.data(), uLong(screen.size()), 6);
  }
  Report(state, double(len));
}

void BM_LzoOneShot(benchmark::State& state, content::Kind pic) {
  const auto& screen = Screen(pic);
  // LZO1X's worst-case expansion: for 3,145,728 bytes this is 3,145,728 + 196,608 + 67 =
  // 3,342,403.
  std::vector<std::uint8_t> out(screen.size() + screen.size() / 16 + 67);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_init();
  lzo_uint len = 0;
  for (auto _ : state) lzo1x_1_compress(screen.data(), screen.size(), out.data(), &len, work.data());
  // The input never changes, so the last call's length stands for every iteration.
  Report(state, double(len));
}

// Runs during static initialisation, so the benchmarks exist before main parses its flags. Each
// picture gets three limits and one benchmark per encoder.
const bool registered = [] {
  for (content::Kind pic : content::kAllKinds) {
    const std::string p = content::Name(pic);
    benchmark::RegisterBenchmark(("limit/copy/" + p).c_str(), BM_FrameCopy, pic);
    benchmark::RegisterBenchmark(("limit/zlib6/" + p).c_str(), BM_ZlibOneShot, pic);
    benchmark::RegisterBenchmark(("limit/lzo1x/" + p).c_str(), BM_LzoOneShot, pic);
    for (const EncoderKind& k : kEncoders)
      benchmark::RegisterBenchmark((std::string(k.name) + "/" + p).c_str(), BM_Encoder, &k, pic)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
