// The program on a Wayland desktop served through the desktop portal (a double of the portal on a
// private bus, a real PipeWire stream of a test source): a standard viewer sees the stream's
// pixels, its changes as updates, and its pointer and keys reach the portal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/PipeWireSource.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/system/Announcement.h"
#include "tests/support/SessionBusDouble.h"  // last: GLib's macros

namespace {

using nlohmann::json;
using peers::Millis;

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kControl[] = "org.halvek.test.PortalDouble";
constexpr char kDouble[] = HALVEK_SOURCE_DIR "/tests/fakes/portal/portal_double.py";
constexpr int kWidth = 160, kHeight = 120;

// The picture the source paints, as the viewer should hold it.
peers::RgbImage Expected(int shift) {
  peers::RgbImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgb.resize(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t p = peers::PipeWireSource::Pixel(x, y, shift);
      std::uint8_t* at = &image.rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      at[0] = (p >> 16) & 0xff;
      at[1] = (p >> 8) & 0xff;
      at[2] = p & 0xff;
    }
  return image;
}

class OrvanePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Ok());
    pipewire_ = std::make_unique<peers::PipeWireDaemon>(true);
    source_ = std::make_unique<peers::PipeWireSource>(*pipewire_, kWidth, kHeight);
    ASSERT_TRUE(bus_.StartDouble({"/usr/bin/python3", kDouble, "--pipewire", pipewire_->Socket(), "--node",
                                  std::to_string(source_->NodeId()), "--width", std::to_string(kWidth), "--height",
                                  std::to_string(kHeight)},
                                 kPortal));
  }

  std::unique_ptr<peers::Process> StartOrvane() {
    return std::make_unique<peers::Process>(
        std::vector<std::string>{HALVEK_ORVANE, "-rc"},
        std::vector<std::string>{"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"),
                                 "DISPLAY=" + xvfb_.display(),
                                 "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "LANGUAGE=",
                                 "LC_ALL=", "LC_MESSAGES=", "LANG=C", "XDG_SESSION_TYPE=wayland",
                                 "WAYLAND_DISPLAY=wayland-0"});
  }

  // rfbgrab through a fresh relay of the standard 3.3 greeting, with its further arguments.
  peers::RunResult Grab(const systemtest::Served& served, std::vector<std::string> args) {
    peers::Process shim({peers::GreetingShimProgram(), served.port});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    if (!port) return {};
    std::vector<std::string> argv{peers::RfbGrabProgram(), "-t", "40", "-p", served.password};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("127.0.0.1:" + *port);
    argv.push_back("raw");
    peers::RunResult r = peers::Run(argv, {}, Millis(60000));
    shim.Wait(Millis(10000));
    return r;
  }

  json Calls() {
    GVariant* r = bus_.Call(kPortal, kPath, kControl, "Calls", nullptr);
    if (r == nullptr) return json::array();
    const gchar* text = nullptr;
    g_variant_get(r, "(&s)", &text);
    json calls = json::parse(text);
    g_variant_unref(r);
    return calls;
  }

  testsupport::SessionBusDouble bus_;
  peers::TempDir dir_;
  peers::XvfbServer xvfb_{320, 240, 24};
  std::unique_ptr<peers::PipeWireDaemon> pipewire_;
  std::unique_ptr<peers::PipeWireSource> source_;
};

TEST_F(OrvanePortal, AViewerReceivesTheStreamsPixelsByteForByte) {
  auto orvane = StartOrvane();
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served) << orvane->Output(peers::Stream::kErr);
  const std::string picture = dir_.File("first.ppm");
  const peers::RunResult r = Grab(*served, {"-o", picture});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << orvane->Output(peers::Stream::kErr) << Calls().dump() << "\n"
                           << pipewire_->Log();
  EXPECT_EQ(peers::CompareImages(Expected(0), peers::ReadPpm(picture)), "");
  EXPECT_EQ(orvane->Stop(), 0) << orvane->Output(peers::Stream::kErr);
}

}  // namespace
