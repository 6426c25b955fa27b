// The Orvane program started with a partner's address, as a technician starts it, against a
// scripted server that sends each case of the hostile-server table: that session ends (its
// connection closed, its record in the connection log), while the process and its other session
// (a standard viewer of its served screen) go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/system/Announcement.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/viewer_hostile_cases.h"
#include "tests/peers/viewer_session.h"

namespace {

using peers::Millis;
using viewertest::Bytes;

constexpr int kW = 64, kH = 48;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using systemtest::ReadAnnouncement;
using systemtest::Served;

// A standard viewer's grab of the served screen through a fresh greeting relay.
int GrabServed(const Served& served, const std::string& out) {
  peers::Process shim({peers::GreetingShimProgram(), served.port});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  if (!port) return -1;
  const peers::RunResult r = peers::Run(
      {peers::RfbGrabProgram(), "-t", "30", "-p", served.password, "-o", out, "127.0.0.1:" + *port, "raw"}, {},
      Millis(40000));
  shim.Wait(Millis(10000));
  return r.exitCode;
}

// True once the file holds a record whose partner is `partner`.
bool WaitForRecord(const std::string& path, const std::string& partner) {
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(path).find("\n" + partner + " ") != std::string::npos) return true;
    std::this_thread::sleep_for(Millis(20));
  }
  return false;
}

TEST(OrvaneViewer, AHostileServerEndsOnlyItsSession) {
  for (const viewertest::HostileCase& c : viewertest::HostileServerCases(kW)) {
    SCOPED_TRACE(c.name);
    peers::TempDir dir;
    std::filesystem::create_directories(dir.File("home"));
    peers::ScriptedRfbServer partner(kW, kH, viewertest::True32(), "hostile", "127.0.0.2");
    const std::string partnerText = "127.0.0.2::" + std::to_string(partner.Port());
    peers::Process orvane({HALVEK_ORVANE, partnerText},
                          {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir.File("root"), "HOME=" + dir.File("home"), "XDG_CONFIG_HOME=",
                           "DISPLAY=", "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
    const std::optional<Served> served = ReadAnnouncement(orvane);
    ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);

    // The viewer session is up once it asks for its first update.
    ASSERT_TRUE(partner.WaitForUpdateRequest(Millis(20000))) << orvane.Output(peers::Stream::kErr);
    ASSERT_TRUE(partner.Send(c.bytes()));

    // The session ends: its record (partner 127.0.0.2:port) reaches the connection log.
    const std::string log = dir.File("home") + "/.config/Orvane/Connections.txt";
    EXPECT_TRUE(WaitForRecord(log, "127.0.0.2:" + std::to_string(partner.Port())))
        << ReadFile(log) << orvane.Output(peers::Stream::kErr);

    // The process goes on, and so does its served side for another viewer.
    EXPECT_FALSE(orvane.Wait(Millis(200)).has_value()) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(GrabServed(*served, dir.File("served.ppm")), 0);
    EXPECT_FALSE(orvane.Wait(Millis(0)).has_value());
    EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
  }
}

// Partner texts that name nothing reachable: the program says why, connects nowhere and goes on
// serving.
TEST(OrvaneViewer, APortOutsideTheRangeIsRefusedWithAClearMessage) {
  peers::TempDir dir;
  for (const std::string text : {"127.0.0.2::0", "127.0.0.2::70000", "127.0.0.2:x"}) {
    SCOPED_TRACE(text);
    peers::Process orvane({HALVEK_ORVANE, text},
                          {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir.File("root"), "HOME=" + dir.File("home"), "DISPLAY=",
                           "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
    ASSERT_TRUE(ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
    const std::optional<std::string> said = orvane.WaitForLine(peers::Stream::kErr, {"Orvane: "}, Millis(20000));
    ASSERT_TRUE(said) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(said->find("connecting"), std::string::npos) << *said;
    EXPECT_FALSE(orvane.Wait(Millis(0)).has_value());
    EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
  }
}

}  // namespace
