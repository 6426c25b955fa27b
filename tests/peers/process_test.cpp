// The support library's process handling: output lines with time-outs, exit codes, stopping a
// whole process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/peers/support/Process.h"

namespace {

using peers::Millis;
using peers::Process;
using peers::Stream;

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(ProcessTest, LinesArriveInOrderAndAQuietProgramTimesOut) {
  Process p({"sh", "-c", "echo one; printf 'two\\n'; echo err-line >&2; sleep 30"});
  EXPECT_EQ(p.ReadLine(Millis(5000)), "one");
  EXPECT_EQ(p.ReadLine(Millis(5000)), "two");
  EXPECT_EQ(p.WaitForLine(Stream::kErr, {"nothing", "err-"}, Millis(5000)), "err-line");
  EXPECT_EQ(p.ReadLine(Millis(100)), std::nullopt);
  EXPECT_EQ(p.Wait(Millis(50)), std::nullopt);
  EXPECT_EQ(p.Stop(), 128 + SIGTERM);
}

TEST(ProcessTest, ExitCodesEnvironmentAndEndOfOutput) {
  const peers::RunResult r = peers::Run({"sh", "-c", "echo \"$PEERS_X\"; exit 7"}, {"PEERS_X=value"});
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "value\n");

  Process p({"sh", "-c", "printf 'no newline'"});
  EXPECT_EQ(p.Wait(Millis(5000)), 0);
  EXPECT_EQ(p.WaitForLine(Stream::kOut, {"newline"}, Millis(5000)), "no newline");
  EXPECT_EQ(p.ReadLine(Millis(2000)), std::nullopt);  // a partial last line is no line

  EXPECT_THROW(Process({"halvek-no-such-program"}), std::runtime_error);
  EXPECT_EQ(peers::Run({"sh", "-c", "sleep 30"}, {}, Millis(200)).exitCode, -1);
}

TEST(ProcessTest, StoppingEndsTheProgramsItStarted) {
  pid_t child = 0;
  {
    // A shell that ignores SIGTERM must still go, and so must the program it started.
    Process p({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"});
    p.SetStopGrace(Millis(500));
    const std::optional<std::string> line = p.ReadLine(Millis(5000));
    ASSERT_TRUE(line);
    child = std::stoi(*line);
    EXPECT_TRUE(Alive(child));
  }
  for (int i = 0; i < 200 && Alive(child); ++i) usleep(10000);
  EXPECT_FALSE(Alive(child));
}

}  // namespace
