// Capture and change detection of an unchanged 1920 x 1080 screen (Xvfb, depth 24, the desktop-like
// picture): the poll's blit and tile comparison (whole, and of a small hinted area between sweeps),
// and the cycle's capture of the whole screen with its block comparison. Each iteration also compares the same frame with memcmp, so "x_memcmp"
// is the ratio of this process's CPU time for the two, measured side by side.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopPoll.h"
#include "morvex/vncLock.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// One Xvfb with the picture painted and a desktop started on it, for the whole run.
struct Screen {
  Screen() : xvfb(kWidth, kHeight, 24) {
    const peers::RunResult r = peers::Run({peers::PaintProgram(), "-desktop"}, xvfb.Env());
    if (r.exitCode != 0) throw std::runtime_error("paint failed: " + r.err);
    if (!win::UseX11Display(xvfb.display())) throw std::runtime_error("no X display");
    if (!desktop.Startup(true)) throw std::runtime_error("the desktop did not start");
    const std::size_t bytes = std::size_t(kWidth) * kHeight * 4;
    a.assign(bytes, 0);
    b.assign(bytes, 0);
    for (std::size_t i = 0; i < bytes; ++i) a[i] = b[i] = std::uint8_t(i * 2654435761u >> 24);
  }
  // The same frame compared with memcmp: a's and b's bytes are equal, so all of it is read.
  void Memcmp() {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    benchmark::ClobberMemory();
  }
  peers::XvfbServer xvfb;
  vncDesktop desktop;
  std::vector<std::uint8_t> a, b;
};

std::unique_ptr<Screen> g_screen;

Screen& TheScreen() {
  if (!g_screen) g_screen = std::make_unique<Screen>();
  return *g_screen;
}

template <typename Work>
void SideBySide(benchmark::State& state, Work work) {
  Screen& s = TheScreen();
  work(s);  // the first round makes buffers and takes the reference picture
  double workNs = 0, memcmpNs = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    work(s);
    const double t1 = ThreadCpuNs();
    s.Memcmp();
    const double t2 = ThreadCpuNs();
    workNs += t1 - t0;
    memcmpNs += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["cpu_ms"] = workNs / n / 1e6;
  state.counters["memcmp_ms"] = memcmpNs / n / 1e6;
  state.counters["x_memcmp"] = memcmpNs > 0 ? workNs / memcmpNs : 0;
}

// The poll: the whole screen blitted into the tile picture and compared with the previous one.
void BM_PollUnchanged(benchmark::State& state) {
  vncDesktopPoll poll(TheScreen().desktop);
  SideBySide(state, [&](Screen&) {
    rfb::UpdateRegion pending;
    if (!poll.TileDetectChanges(pending, 0, 0, kWidth, kHeight)) throw std::runtime_error("poll failed");
    if (!pending.IsEmpty()) throw std::runtime_error("an unchanged screen polled as changed");
  });
}
BENCHMARK(BM_PollUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// A poll between sweeps while the screen gives change hints: a 64 x 64 hinted area (four tiles) is
// blitted and compared, as for a small change repainted between incremental requests; its cost
// beside a whole poll's (BM_PollUnchanged) shows it follows the change, not the screen.
void BM_PollHintedSmallChange(benchmark::State& state) {
  vncDesktopPoll poll(TheScreen().desktop);
  poll.UseHints(true);
  constexpr std::uint64_t kStart = 1000000;
  SideBySide(state, [&, first = true](Screen&) mutable {
    rfb::UpdateRegion pending;
    std::uint64_t lastPoll = 0;
    poll.NoteHint(rfb::UpdateRect(640, 320, 704, 384));
    // The first call sweeps; the others fall within its sweep period.
    poll.Poll(pending, first ? kStart : kStart + vncDesktopPoll::kSweepMs / 2, lastPoll, 0);
    first = false;
    if (!pending.IsEmpty()) throw std::runtime_error("an unchanged area polled as changed");
  });
}
BENCHMARK(BM_PollHintedSmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cycle's capture of the whole screen into the framebuffer copy and its block comparison.
void BM_CaptureCompareUnchanged(benchmark::State& state) {
  SideBySide(state, [](Screen& s) {
    vncLockGuard g(s.desktop.UpdateLock());
    s.desktop.Buffer().SetSegments(1);  // as the desktop thread sets it
    const rfb::UpdateRegion all(rfb::UpdateRect(0, 0, kWidth, kHeight));
    s.desktop.Buffer().CaptureRegion(all);
    rfb::UpdateRegion changed, cached;
    s.desktop.Buffer().CompareRegion(changed, cached, all);
  });
}
BENCHMARK(BM_CaptureCompareUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memcmp alone, for the table.
void BM_Memcmp(benchmark::State& state) {
  Screen& s = TheScreen();
  for (auto _ : state) s.Memcmp();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.a.size()));
}
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The desktop leaves before its screen, the screen before its X server.
  if (g_screen) g_screen->desktop.Shutdown();
  win::UseScreen(nullptr);
  g_screen.reset();
  return 0;
}
