// Orvane's served side as gtk-vnc decodes it (gvncgrab through the greeting shim): a viewer that
// sends no SetPixelFormat and decodes in the ServerInit format, serving an Xvfb display, gets the
// display byte for byte in every encoding gtk-vnc takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/PatternWindow.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"

namespace {

using peers::Millis;

constexpr int kBasePort = 47500;

class OrvaneGtkVnc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    display_ = std::make_unique<peers::XvfbServer>(320, 200);
    // A photo-like picture as the root's background; the painter also hides the cursor.
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, display_->Env()).exitCode, 0);
    ASSERT_TRUE(win::UseX11Display(display_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override { peers::StopServing(server_); }

  // gvncgrab through a fresh shim; the picture it wrote and what it said of the format.
  std::optional<peers::RgbImage> Grab(const std::string& encodings, std::string* told, const std::string& command = "") {
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    if (!port) {
      ADD_FAILURE() << "the shim printed no port: " << shim.Output(peers::Stream::kErr);
      return std::nullopt;
    }
    const std::string out = dir_.File("grab.ppm");
    std::filesystem::remove(out);
    // The first update may go out before the desktop's first capture: incremental ones follow.
    const peers::RunResult r =
        peers::Run({peers::GvncGrabProgram(), "-t", "30", "-w", command.empty() ? "1500" : "3000", "-p",
                    server_.SessionPassword(), "-x", command.empty() ? "true" : command, "-o", out,
                    "127.0.0.1:" + *port, encodings},
                   {}, Millis(60000));
    shim.Wait(Millis(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return std::nullopt;
    *told = r.out;
    return peers::ReadPpm(out);
  }

  std::unique_ptr<peers::XvfbServer> display_;
  peers::TempDir dir_;
  vncServer server_;
};

TEST_F(OrvaneGtkVnc, EveryEncodingInTheServersOwnFormatEqualsTheDisplay) {
  const peers::RgbImage screen = peers::GrabDisplay(display_->display());
  ASSERT_GT(peers::CountColours(screen), 1000u);
  for (const char* encodings : {"raw", "rre", "hextile", "tight", "zrle"}) {
    SCOPED_TRACE(encodings);
    std::string told;
    const std::optional<peers::RgbImage> got = Grab(encodings, &told);
    ASSERT_TRUE(got);
    // The format of ServerInit, kept: 32 bits per pixel carrying 24 bits of colour.
    EXPECT_EQ(told, "depth=24 bpp=32\n");
    EXPECT_EQ(peers::CompareImages(screen, *got), "");
  }
}


TEST_F(OrvaneGtkVnc, AMovedWindowArrivesAsACopyInTheServersOwnFormat) {
  peers::PatternWindow window(display_->display(), 40, 30, 120, 80);
  ASSERT_TRUE(window.ok());
  const std::string first = dir_.File("first"), moved = dir_.File("moved");
  // After its full update gvncgrab reports it and waits (bounded) until the window has moved.
  const std::string command = "touch " + first + "; i=0; while [ ! -e " + moved +
                              " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  std::thread mover([&] {
    for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
    window.Move(150, 90);
    std::ofstream(moved).put('1');
  });
  std::string told;
  const std::optional<peers::RgbImage> got = Grab("copyrect raw", &told, command);
  mover.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(display_->display()), *got), "");
}

// While a viewer waits with incremental requests the change hints keep the served copy current,
// and a second viewer's first (whole) update is served from it: a window drawn just before it
// connects is in that update, which is all it takes.
TEST_F(OrvaneGtkVnc, AWholeRequestWhileTheHintsRunShowsWhatWasJustDrawn) {
  peers::Process waitingShim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
  const std::optional<std::string> waitingPort = waitingShim.ReadLine(Millis(5000));
  ASSERT_TRUE(waitingPort);
  peers::Process waiting({peers::RfbGrabProgram(), "-t", "30", "-p", server_.SessionPassword(), "-I", "8000",
                          "127.0.0.1:" + *waitingPort, "raw"});
  for (int i = 0; i < 200 && server_.AuthClientCount() < 1; ++i) std::this_thread::sleep_for(Millis(50));
  ASSERT_EQ(server_.AuthClientCount(), 1);
  std::this_thread::sleep_for(Millis(500));  // the poll's first whole comparison under the hints
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    peers::PatternWindow window(display_->display(), 20 + 60 * round, 20 + 30 * round, 90, 70);
    ASSERT_TRUE(window.ok());
    std::this_thread::sleep_for(Millis(300));  // its hints reach the desktop thread
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    ASSERT_TRUE(port);
    const std::string out = dir_.File("whole.ppm");
    std::filesystem::remove(out);
    const peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-t", "30", "-w", "0", "-p",
                                           server_.SessionPassword(), "-o", out, "127.0.0.1:" + *port, "raw"},
                                          {}, Millis(60000));
    shim.Wait(Millis(10000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::optional<peers::RgbImage> got = peers::ReadPpm(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(display_->display()), *got), "");
  }
  EXPECT_TRUE(waiting.Wait(Millis(20000)).has_value());
  waitingShim.Wait(Millis(10000));
}

}  // namespace
