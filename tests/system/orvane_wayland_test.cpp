// The program on the X display of a Wayland session (Xvfb stands for XWayland): a standard viewer
// is refused with the reason, and the person at the machine reads the same text in a box on the
// display, once however many viewers come.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/system/Announcement.h"
#include "tests/system/ProgramAutomation.h"
#include "win/ui/AutomationClient.h"

namespace {

using nlohmann::json;
using peers::Millis;

// Matched two ways: as a part of the viewer's error output, and as the whole text of a box. An
// addition around it on the display alone would therefore leave BoxesWith empty.
constexpr char kReason[] = "This desktop is a Wayland session, which this version cannot show or control.";

// The boxes up now that carry `text`.
std::vector<json> BoxesWith(win::AutomationClient& client, const std::string& text) {
  std::vector<json> found;
  const json reply = client.Request({{"op", "boxes"}});
  // A refused request gives the same empty list as a display with no box, so a caller that polls
  // simply tries again.
  if (!reply.value("ok", false)) return found;
  for (const json& box : reply["boxes"])
    if (box.value("text", "") == text) found.push_back(box);
  return found;
}

bool VisibleWindowNamed(const peers::XvfbServer& xvfb, const std::string& pattern) {
  const peers::RunResult found =
      peers::Run({"xdotool", "search", "--onlyvisible", "--name", pattern}, xvfb.Env(), Millis(5000));
  // The pattern is a regular expression, so the caller anchors it as ^Orvane$ to keep out windows
  // that merely contain the name.
  return found.exitCode == 0 && !found.out.empty();
}

// rfbgrab through a fresh relay of the standard 3.3 greeting.
peers::RunResult Grab(const systemtest::Served& served) {
  peers::Process shim({peers::GreetingShimProgram(), served.port});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  if (!port) return {};
  peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-i", "-t", "30", "-p", served.password,
                                   "127.0.0.1:" + *port},
                                  {}, Millis(40000));
  shim.Wait(Millis(10000));
  return r;
}

TEST(OrvaneWayland, TheViewerIsRefusedWithTheReasonAndThePersonAtTheMachineIsToldOnce) {
  if (peers::FindProgram("xdotool").empty()) GTEST_SKIP() << "no xdotool";
  peers::TempDir dir;
  const std::string root = dir.File("root");
  testsupport::ScopedEnv env;
  // Set in the test's own process as well as in the child's list below; both must name the same
  // root, or ConnectTo would look in another place than the program.
  env.Set("HALVEK_ROOT", root.c_str());  // the program's automation socket lies under its root
  peers::XvfbServer xvfb(640, 400, 24);
  // The cleared language variables take precedence over LANG, so clearing them lets LANG=C decide
  // and the program's text can match the English kReason. DISPLAY names a working X server while
  // the last two variables declare a Wayland session, the mix under test.
  peers::Process orvane({HALVEK_ORVANE, "-rc"},
                        {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + root, "DISPLAY=" + xvfb.display(),
                         "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "HALVEK_AUTOMATION=1",
                         "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C", "XDG_SESSION_TYPE=wayland",
                         "WAYLAND_DISPLAY=wayland-0"});
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  auto client = systest::ConnectTo(orvane);
  ASSERT_TRUE(client) << orvane.Output(peers::Stream::kErr);

  // Both viewers come and go before the boxes are first asked for, so the count below covers two
  // refusals.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first viewer" : "second viewer");
    const peers::RunResult r = Grab(*served);
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("width="), std::string::npos) << r.out;  // no ServerInit: nothing served
    EXPECT_NE(r.err.find(kReason), std::string::npos) << r.err;
  }

  std::vector<json> boxes;
  // Polls for up to 200 x 50 ms, about 10 s, and stops at the first reply that holds a matching
  // box.
  for (int i = 0; i < 200 && boxes.empty(); ++i) {
    boxes = BoxesWith(*client, kReason);
    if (boxes.empty()) std::this_thread::sleep_for(Millis(50));
  }
  ASSERT_EQ(boxes.size(), 1u) << "one box for both viewers";
  EXPECT_EQ(boxes[0].value("caption", ""), "Orvane");
  EXPECT_TRUE(VisibleWindowNamed(xvfb, "^Orvane$")) << "the box is not on the display";
  // The box is answered by the id from its own listing, and the automation connection is dropped
  // before the program is asked to stop.
  EXPECT_TRUE(client->Request({{"op", "answer"}, {"box", boxes[0]["box"]}, {"answer", 1}}).value("ok", false));
  client.reset();
  EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
}

}  // namespace
