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
#include "tests/support/ScopedEnv.h"
#include "tests/system/Announcement.h"
#include "tests/system/ProgramAutomation.h"
#include "tests/fakes/portal/PortalDouble.h"  // last: GLib's macros

namespace {

using nlohmann::json;
using peers::Millis;

using portaldouble::kControl;
using portaldouble::kPath;
using portaldouble::kPortal;
constexpr char kDouble[] = HALVEK_SOURCE_DIR "/tests/fakes/portal/portal_double.py";
constexpr int kWidth = 160, kHeight = 120;
constexpr int kCursorBox = 32;
constexpr char kRefused[] = "The person at the machine did not allow the remote session.";
constexpr char kViewOnly[] = "This desktop can only be watched: the partner's keys and clicks are not passed on.";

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
    env_.Set("HALVEK_ROOT", root_.c_str());  // the program's automation socket lies under its root
    pipewire_ = std::make_unique<peers::PipeWireDaemon>(true);
    source_ = std::make_unique<peers::PipeWireSource>(*pipewire_, kWidth, kHeight);
  }

  void StartPortal(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", kDouble, "--pipewire", pipewire_->Socket(), "--node",
                                  std::to_string(source_->NodeId()), "--width", std::to_string(kWidth),
                                  "--height", std::to_string(kHeight)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_TRUE(bus_.StartDouble(argv, kPortal));
  }

  std::unique_ptr<peers::Process> StartOrvane() {
    return std::make_unique<peers::Process>(
        std::vector<std::string>{HALVEK_ORVANE, "-rc"},
        std::vector<std::string>{"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + root_, "HALVEK_AUTOMATION=1",
                                 "DISPLAY=" + xvfb_.display(),
                                 "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "LANGUAGE=",
                                 "LC_ALL=", "LC_MESSAGES=", "LANG=C", "XDG_SESSION_TYPE=wayland",
                                 "WAYLAND_DISPLAY=wayland-0"});
  }

  // rfbgrab through a fresh relay of the standard 3.3 greeting, with its further arguments (-C for
  // pixels: the cursor comes as its shape, not drawn into the picture).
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

  json Calls() { return portaldouble::Calls(bus_); }

  // The boxes up now that carry text.
  static std::vector<json> BoxesWith(win::AutomationClient& client, const std::string& text) {
    std::vector<json> found;
    for (int i = 0; i < 200 && found.empty(); ++i) {
      const json reply = client.Request({{"op", "boxes"}});
      if (reply.value("ok", false))
        for (const json& box : reply["boxes"])
          if (box.value("text", "") == text) found.push_back(box);
      if (found.empty()) std::this_thread::sleep_for(Millis(50));
    }
    return found;
  }

  testsupport::SessionBusDouble bus_;
  peers::TempDir dir_;
  std::string root_ = dir_.File("root");
  testsupport::ScopedEnv env_;
  peers::XvfbServer xvfb_{320, 240, 24};
  std::unique_ptr<peers::PipeWireDaemon> pipewire_;
  std::unique_ptr<peers::PipeWireSource> source_;
};

TEST_F(OrvanePortal, AViewerReceivesTheStreamsPixelsByteForByte) {
  StartPortal();
  auto orvane = StartOrvane();
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served) << orvane->Output(peers::Stream::kErr);
  const std::string picture = dir_.File("first.ppm");
  const peers::RunResult r = Grab(*served, {"-C", "-o", picture});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << orvane->Output(peers::Stream::kErr) << Calls().dump() << "\n"
                           << pipewire_->Log();
  EXPECT_EQ(peers::CompareImages(Expected(0), peers::ReadPpm(picture)), "");

  // The source's picture changes: the next viewer sees the new one.
  source_->SetShift(9);
  const std::string changed = dir_.File("changed.ppm");
  peers::RunResult again;
  for (int attempt = 0; attempt < 20; ++attempt) {
    again = Grab(*served, {"-C", "-o", changed});
    if (again.exitCode == 0 && peers::CompareImages(Expected(9), peers::ReadPpm(changed)).empty()) break;
  }
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(peers::CompareImages(Expected(9), peers::ReadPpm(changed)), "");
  EXPECT_EQ(orvane->Stop(), 0) << orvane->Output(peers::Stream::kErr);
}

// The partner's pointer and keys, as the portal receives them: the stream's node, the position in
// the stream, the evdev button, the keysym.
TEST_F(OrvanePortal, TheViewersPointerAndKeysReachThePortal) {
  StartPortal();
  auto orvane = StartOrvane();
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served) << orvane->Output(peers::Stream::kErr);
  const peers::RunResult r =
      Grab(*served, {"-E", "p:37:21:0,p:37:21:1,p:37:21:0,k:0x61:1,k:0x61:0", "-w", "500"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << orvane->Output(peers::Stream::kErr);

  auto argsOf = [&](const std::string& method) {
    std::vector<json> found;
    for (const json& c : Calls())
      if (c["method"] == "org.freedesktop.portal.RemoteDesktop." + method) found.push_back(c["args"]);
    return found;
  };
  // The served side may press and release modifiers of its own around them: only the 'a' counts.
  auto typed = [&] {
    std::vector<json> a;
    for (const json& k : argsOf("NotifyKeyboardKeysym"))
      if (k[2] == json({{"i", 0x61}})) a.push_back(k);
    return a;
  };
  std::vector<json> keys;
  for (int i = 0; i < 500 && keys.size() < 2; ++i) {
    keys = typed();
    if (keys.size() < 2) std::this_thread::sleep_for(Millis(20));
  }
  ASSERT_EQ(keys.size(), 2u) << Calls().dump();
  EXPECT_EQ(keys[0][2], json({{"i", 0x61}}));
  EXPECT_EQ(keys[0][3], json({{"u", 1}}));
  EXPECT_EQ(keys[1][3], json({{"u", 0}}));

  const std::vector<json> motion = argsOf("NotifyPointerMotionAbsolute");
  ASSERT_FALSE(motion.empty()) << Calls().dump();
  EXPECT_EQ(motion.back()[2], json({{"u", source_->NodeId()}}));
  EXPECT_EQ(motion.back()[3], json({{"d", 37.0}}));
  EXPECT_EQ(motion.back()[4], json({{"d", 21.0}}));
  const std::vector<json> buttons = argsOf("NotifyPointerButton");
  ASSERT_EQ(buttons.size(), 2u) << Calls().dump();
  EXPECT_EQ(buttons[0][2], json({{"i", 0x110}}));
  EXPECT_EQ(buttons[0][3], json({{"u", 1}}));
  EXPECT_EQ(buttons[1][3], json({{"u", 0}}));
  EXPECT_EQ(orvane->Stop(), 0) << orvane->Output(peers::Stream::kErr);
}

// The person at the machine refused the portal's request: the viewer is told so, and so is the
// person, instead of a black screen.
TEST_F(OrvanePortal, ARefusedGrantIsToldToTheViewerAndThePerson) {
  StartPortal({"--refuse"});
  auto orvane = StartOrvane();
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served) << orvane->Output(peers::Stream::kErr);
  auto client = systest::ConnectTo(*orvane);
  ASSERT_TRUE(client) << orvane->Output(peers::Stream::kErr);
  const peers::RunResult r = Grab(*served, {"-i"});
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("width="), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(kRefused), std::string::npos) << r.err;
  const std::vector<json> boxes = BoxesWith(*client, kRefused);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(client->Request({{"op", "answer"}, {"box", boxes[0]["box"]}, {"answer", 1}}).value("ok", false));
  client.reset();
  EXPECT_EQ(orvane->Stop(), 0) << orvane->Output(peers::Stream::kErr);
}

// A portal with a screen cast only: the viewer sees the desktop, its input goes nowhere, and the
// person at the machine is told the desktop can only be watched.
TEST_F(OrvanePortal, AScreenCastOnlyDesktopIsServedViewOnlyAndSaysSo) {
  StartPortal({"--screencast-only"});
  auto orvane = StartOrvane();
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(*orvane);
  ASSERT_TRUE(served) << orvane->Output(peers::Stream::kErr);
  auto client = systest::ConnectTo(*orvane);
  ASSERT_TRUE(client) << orvane->Output(peers::Stream::kErr);
  const std::string picture = dir_.File("view.ppm");
  const peers::RunResult r = Grab(*served, {"-C", "-o", picture});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << orvane->Output(peers::Stream::kErr);
  // A viewer that cannot point is shown the cursor in the picture (at the origin here, where the
  // stream tells no position): the rest is the stream's.
  const peers::RgbImage seen = peers::ReadPpm(picture);
  peers::RgbImage expected = Expected(0);
  ASSERT_EQ(seen.rgb.size(), expected.rgb.size());
  for (int y = 0; y < kCursorBox; ++y)
    std::copy_n(seen.At(0, y), kCursorBox * 3, &expected.rgb[static_cast<std::size_t>(y) * kWidth * 3]);
  EXPECT_EQ(peers::CompareImages(expected, seen), "");
  const peers::RunResult input = Grab(*served, {"-E", "p:5:5:1,p:5:5:0,k:0x61:1,k:0x61:0", "-w", "300"});
  ASSERT_EQ(input.exitCode, 0) << input.out << input.err;
  const std::vector<json> boxes = BoxesWith(*client, kViewOnly);
  ASSERT_EQ(boxes.size(), 1u);
  for (const json& c : Calls()) EXPECT_EQ(c["method"].get<std::string>().find("Notify"), std::string::npos) << c;
  EXPECT_TRUE(client->Request({{"op", "answer"}, {"box", boxes[0]["box"]}, {"answer", 1}}).value("ok", false));
  client.reset();
  EXPECT_EQ(orvane->Stop(), 0) << orvane->Output(peers::Stream::kErr);
}

}  // namespace
