// The running Orvane program, handed partners' addresses by second starts as a technician opens
// sessions, against scripted servers that each send one case of the hostile-server table: that
// session ends (its record in the connection log), while the process, its other sessions and its
// served screen (grabbed by a standard viewer) go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
  const std::vector<viewertest::HostileCase> cases = viewertest::HostileServerCases(kW);
  peers::TempDir dir;
  std::filesystem::create_directories(dir.File("home"));
  const std::vector<std::string> env = {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir.File("root"),
                                        "HOME=" + dir.File("home"), "XDG_CONFIG_HOME=", "DISPLAY=",
                                        "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())};
  peers::Process orvane({HALVEK_ORVANE}, env);
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);

  // One partner per case, each handed to the running program by a second start (which then ends),
  // as a technician opens another session once the last one is up: all the sessions run at once.
  std::vector<std::unique_ptr<peers::ScriptedRfbServer>> partners;
  std::vector<std::unique_ptr<peers::Process>> secondStarts;
  std::vector<std::string> records;  // each session's partner as its record names it
  for (const viewertest::HostileCase& c : cases) {
    partners.push_back(std::make_unique<peers::ScriptedRfbServer>(kW, kH, viewertest::True32(), "hostile", "127.0.0.2"));
    const std::string port = std::to_string(partners.back()->Port());
    records.push_back("127.0.0.2:" + port);
    secondStarts.push_back(std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE, "127.0.0.2::" + port}, env));
    // The viewer session is up once it asks for its first update.
    ASSERT_TRUE(partners.back()->WaitForUpdateRequest(Millis(20000))) << c.name << orvane.Output(peers::Stream::kErr);
  }

  const std::string log = dir.File("home") + "/.config/Orvane/Connections.txt";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The earlier cases ended only their own sessions: this one and the later ones have no record.
    const std::string before = ReadFile(log);
    for (std::size_t j = i; j < cases.size(); ++j)
      EXPECT_EQ(before.find("\n" + records[j] + " "), std::string::npos) << cases[j].name << " ended early\n" << before;
    ASSERT_TRUE(partners[i]->Send(cases[i].bytes()));

    // The session ends: its record reaches the connection log, and the process goes on.
    EXPECT_TRUE(WaitForRecord(log, records[i])) << ReadFile(log) << orvane.Output(peers::Stream::kErr);
    ASSERT_FALSE(orvane.Wait(Millis(0)).has_value()) << orvane.Output(peers::Stream::kErr);
    // Its served side goes on for another viewer, midway and after the last case.
    if (i == cases.size() / 2 || i + 1 == cases.size())
      EXPECT_EQ(GrabServed(*served, dir.File("served.ppm")), 0);
  }

  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(secondStarts[i]->Wait(Millis(30000)), 0) << cases[i].name << secondStarts[i]->Output(peers::Stream::kErr);
  EXPECT_FALSE(orvane.Wait(Millis(0)).has_value());
  EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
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
