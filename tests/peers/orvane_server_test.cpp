// Orvane's served side against libvncclient (rfbgrab), through the greeting shim that gives
// standard viewers a 3.3 greeting: VNC authentication, ServerInit, and a wrong password refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

namespace {

using peers::Millis;

constexpr char kDesktopName[] = "orvane-peer-test";
constexpr int kBasePort = 47300;  // far above the standard ports; the scan passes taken ones by

// Only the desktop name differs from the defaults; detached protocol threads may still call it
// after a test's objects are gone, so it lives on.
class NamedHooks : public vncServerOnlyHooks {
 public:
  std::string LocalAddressList() override { return kDesktopName; }
};

NamedHooks& Hooks() {
  static NamedHooks* hooks = new NamedHooks;
  return *hooks;
}

std::string FormatLine(const rfb::PixelFormat& f) {
  char line[160];
  std::snprintf(line, sizeof line, "format=bpp %d depth %d bigendian %d truecolour %d max %d %d %d shift %d %d %d\n",
                f.bitsPerPixel, f.depth, f.bigEndian, f.trueColour, f.redMax, f.greenMax, f.blueMax, f.redShift,
                f.greenShift, f.blueShift);
  return line;
}

class OrvaneServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0') << "no temporary HALVEK_ROOT";
    win::UseScreen(std::make_shared<win::VirtualDesktop>());  // 1024 x 768, 32 bits, whatever DISPLAY says
    ASSERT_TRUE(peers::StartServing(server_, kBasePort, Hooks()));
  }
  void TearDown() override { peers::StopServing(server_); }

  // rfbgrab -i through a fresh shim (it relays one connection).
  peers::RunResult GrabInfo(const std::string& password) {
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    if (!port) {
      ADD_FAILURE() << "the shim printed no port: " << shim.Output(peers::Stream::kErr);
      return {};
    }
    peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-i", "-t", "20", "-p", password, "127.0.0.1:" + *port},
                                    {}, Millis(30000));
    EXPECT_EQ(shim.Wait(Millis(10000)), 0) << shim.Output(peers::Stream::kErr);
    return r;
  }

  vncServer server_;
};

TEST_F(OrvaneServerPeer, SessionPasswordOpensTheSessionAndAWrongOneIsRefused) {
  const std::string password = server_.SessionPassword();
  ASSERT_FALSE(password.empty()) << "the random source gave no session password";
  // The virtual screen as the desktop serves it: 32 bits per pixel, 8 bits a channel.
  rfb::PixelFormat served;
  served.bitsPerPixel = 32;
  served.depth = 24;
  served.trueColour = 1;
  served.redMax = served.greenMax = served.blueMax = 255;
  served.redShift = 16, served.greenShift = 8, served.blueShift = 0;
  const std::string serverInit =
      "width=1024\nheight=768\nname=" + std::string(kDesktopName) + "\n" + FormatLine(served);

  // The right password first: a refusal starts the process-wide back-off and counts towards its lock.
  struct Case {
    const char* name;
    std::string password;
    int exitCode;
  };
  const Case cases[] = {
      {"session password", password, 0},
      {"wrong password", password == "wrong1" ? "wrong2" : "wrong1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const peers::RunResult r = GrabInfo(c.password);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(r.out, serverInit) << r.err;
      EXPECT_NE(r.err.find("protocol version 3.3"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out.find("width="), std::string::npos) << r.out;
    }
  }
  // rfbgrab -i leaves once it has the ServerInit: the served session ends with it.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = server_.AuthClientCount() + server_.UnauthClientCount() == 0;
    if (!ended) std::this_thread::sleep_for(Millis(10));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
