// The services page under systemd against a recording systemctl first on PATH: installed and disabled
// units with their start types, template instances, the real error of a failed start, and a start
// that hangs ended by the session's cancel.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/TechTools.h"
#include "tests/peers/support/TempDir.h"
#include "tests/support/TempRoot.h"
#include "win/core/LastError.h"
#include "win/sys/Services.h"

namespace {

// Answers from files in $FAKE_SYSTEMCTL: list-units, list-unit-files, show-UNIT (its properties; a
// missing one is not found), start-UNIT / stop-UNIT (words on standard error and an exit code in
// .rc, "hang" to never answer). A successful start or stop changes the unit's ActiveState.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
d="$FAKE_SYSTEMCTL"
echo "$*" >> "$d/log"
for last; do :; done
case "$1" in
  list-units|list-unit-files) cat "$d/$1" ;;
  show) if [ -f "$d/show-$last" ]; then cat "$d/show-$last"; else echo "LoadState=not-found"; fi ;;
  start|stop)
    if [ -f "$d/$1-$last" ]; then
      if grep -q hang "$d/$1-$last"; then exec sleep 20; fi
      cat "$d/$1-$last" >&2
      exit "$(cat "$d/$1-$last.rc")"
    fi
    if [ "$1" = start ]; then to=active; else to=inactive; fi
    sed -i "s/^ActiveState=.*/ActiveState=$to/" "$d/show-$last" ;;
esac
exit 0
)SH";

// Drives the services tool against the script: a test lays down answer files in dir_, calls
// RunTool, then checks the result and the logged systemctl calls. The directory, the log and
// cancel_ belong to one fixture object, so no test sees another's units or calls.
class SystemdServices : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("systemctl", kFakeSystemctl);
    // A file written through a stream has no execute permission, and the PATH search would pass
    // over it and go on to a real systemctl.
    std::filesystem::permissions(dir_.path() + "/systemctl", std::filesystem::perms(0755));
    oldPath_ = std::getenv("PATH");
    // The old PATH stays behind the new entry because the script itself needs cat, grep, sed and
    // sleep.
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_SYSTEMCTL", dir_.path().c_str(), 1);
    setenv("HALVEK_SERVICE_MANAGER", "systemd", 1);
  }
  // The environment belongs to the whole process, so anything left here would reach the tests that
  // run after this one.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL");
    unsetenv("HALVEK_SERVICE_MANAGER");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a tool
  // can read it. An existing file is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() + "/" + name) << text; }
  // Makes a unit known to the script's show branch. The file name carries the .service suffix
  // because the script looks up its last argument as given, and the ActiveState line must be there
  // for sed to rewrite after a start or stop.
  void Unit(const std::string& unit, const std::string& active, const std::string& fileState = "enabled") {
    Write("show-" + unit + ".service", "LoadState=loaded\nActiveState=" + active + "\nMainPID=0\nDescription=" + unit +
                                           " unit\nUnitFileState=" + fileState + "\n");
  }
  // Gives an empty string while no call has been logged, so it can be polled before systemctl
  // first runs.
  std::string Log() {
    std::stringstream text;
    text << std::ifstream(dir_.path() + "/log").rdbuf();
    return text.str();
  }

  peers::TempDir dir_;
  std::string oldPath_;
  // Atomic because the hanging-start test sets it from a second thread while RunTool is reading
  // it; the other tests leave it false.
  std::atomic<bool> cancel_{false};
};

TEST_F(SystemdServices, TheListHasDisabledUnitsTemplateInstancesAndTheirStartTypes) {
  // Two of these rows must not reach the result: ghost.service, whose load state is not-found, and
  // dev-sda.device, which is no service.
  Write("list-units",
        "cron.service loaded active running Regular background program processing daemon\n"
        "getty@tty1.service loaded active running Getty on tty1\n"
        "ghost.service not-found inactive dead ghost.service\n"
        "dev-sda.device loaded active plugged Disk\n");
  // The template getty@.service gets no row of its own but supplies the start type of getty@tty1.
  // The last three units are absent from the first list, so they come out as stopped and without a
  // description.
  Write("list-unit-files",
        "cron.service enabled enabled\n"
        "getty@.service enabled enabled\n"
        "bluetooth.service disabled enabled\n"
        "hidden.service masked enabled\n"
        "helper.service static -\n");
  // Starts as a failure, so a tool that never sets the status cannot pass.
  win::DWORD status = 1;
  const std::string text = RunTool(kToolListServices, "", status, cancel_, LayerServiceManager());
  EXPECT_EQ(status, 0u);
  // Columns are name, description, state and start type, with rows sorted by name. Enabled becomes
  // auto, disabled and static become manual, and masked becomes disabled.
  EXPECT_EQ(text,
            "bluetooth\t\tstopped\tmanual\n"
            "cron\tRegular background program processing daemon\trunning\tauto\n"
            "getty@tty1\tGetty on tty1\trunning\tauto\n"
            "helper\t\tstopped\tmanual\n"
            "hidden\t\tstopped\tdisabled\n");
  EXPECT_EQ(Log().find("show"), std::string::npos) << "no call per unit: " << Log();
}

TEST_F(SystemdServices, ActionsActOnInstancesAndAnswerTheRealError) {
  if (geteuid() != 0) GTEST_SKIP() << "service actions need root";
  Unit("getty@tty2", "inactive");
  Unit("broken", "failed");
  // The script copies this text to standard error and exits with the number in the matching .rc
  // file, leaving the unit's state as it was.
  Write("start-broken.service", "Job for broken.service failed because the control process exited with error code.\n");
  Write("start-broken.service.rc", "1\n");
  Unit("hidden", "inactive", "masked");
  Write("start-hidden.service", "Failed to start hidden.service: Unit hidden.service is masked.\n");
  Write("start-hidden.service.rc", "1\n");
  Unit("guarded", "inactive");
  Write("start-guarded.service", "Failed to start guarded.service: Access denied\n");
  Write("start-guarded.service.rc", "4\n");
  Unit("running", "active");
  struct Case {
    const char* argument;
    win::DWORD status;
  };
  // The order counts: the first case makes getty@tty2 active, which the last one then stops. The
  // unit nothere has no show file, so the script reports it as not-found and 1060 is expected;
  // guarded exits with 4 and an access message, which must become 5.
  for (const Case& c : {Case{"start\tgetty@tty2", 0}, Case{"restart\trunning", 0}, Case{"start\tbroken", 1066},
                        Case{"start\thidden", 1058}, Case{"start\tguarded", 5}, Case{"start\tnothere", 1060},
                        Case{"start\t--help", 123}, Case{"stop\tgetty@tty2", 0}}) {
    win::DWORD status = 1;
    RunTool(kToolServiceAction, c.argument, status, cancel_, LayerServiceManager());
    EXPECT_EQ(status, c.status) << c.argument;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("start -- getty@tty2.service\n"), std::string::npos) << log;
  // A restart reaches systemctl as a separate stop and start, not as its restart verb. The
  // searches prove that both calls were made, not their order.
  EXPECT_NE(log.find("stop --no-block -- running.service\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start -- running.service\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("--help"), std::string::npos) << "a name is never an option: " << log;
}

TEST_F(SystemdServices, AHangingStartEndsSoonAfterTheSessionCancels) {
  if (geteuid() != 0) GTEST_SKIP() << "service actions need root";
  Unit("slow", "inactive");
  Write("start-slow.service", "hang\n");
  // The session ends while systemctl start hangs (bounded wait for it to be called); the tool
  // ends soon after, not after systemctl's own 30 s.
  std::atomic<std::int64_t> cancelledAt{0};
  // Waits at least 20 s at most for the call to appear, then cancels regardless, so a start that
  // was never made cannot block the test; the log check after the join reports it.
  std::thread canceller([this, &cancelledAt] {
    for (int i = 0; i < 2000 && Log().find("start -- slow.service") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the flag is set, so the measured time covers the tool's whole reaction.
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel_ = true;
  });
  win::DWORD status = 1;
  RunTool(kToolServiceAction, "start\tslow", status, cancel_, LayerServiceManager());
  // Read before the join, so waiting for the other thread is not counted.
  const std::int64_t ended = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  EXPECT_NE(Log().find("start -- slow.service"), std::string::npos) << Log();
  EXPECT_EQ(status, win::ERROR_OPERATION_ABORTED);
  // Both values are raw steady-clock ticks, so their difference converts directly to a duration.
  // The script would sleep for 20 s, so staying under 2 s shows that the cancel ended the call.
  EXPECT_LT(std::chrono::steady_clock::duration(ended - cancelledAt.load()), std::chrono::seconds(2));
}

}  // namespace
