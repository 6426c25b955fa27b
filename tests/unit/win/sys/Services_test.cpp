// The layer's service supervisor with a real service process, the systemd unit text, and the
// dispatcher's refusal outside the manager.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "SysTestSupport.h"
#include "win/sys/Process.h"
#include "win/sys/RegKey.h"
#include "win/sys/ServiceProcess.h"
#include "win/sys/Services.h"

namespace {

using namespace win;

// Runs each test against a supervisor-backed manager with a temporary root of its own. Helper()
// describes the one service the fixture knows, HelperSvc; a test creates and starts it,
// WaitForState() follows it through Query, and Log() shows what the service process wrote. The
// environment set in SetUp must be in place before the manager is opened and any service starts.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch outranks what the machine runs, so a host with systemd still gets the supervisor
    // here.
    setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
    log_ = root_.Path() + "/service.log";
    setenv("HALVEK_SERVICE_STDERR", log_.c_str(), 1);
    manager_ = OpenServiceManager(true);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // manager_ for null.
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Nothing the test started outlives it.
    ServiceInfo info;
    // The pid must not be 0: kill(0, SIGKILL) would hit the whole process group of the test
    // runner. If the test already removed the record, Query fails and nothing is signalled.
    if (manager_ && manager_->Query("HelperSvc", info) == ERROR_SUCCESS && info.pid != 0) kill(info.pid, SIGKILL);
    unsetenv("HALVEK_SERVICE_STDERR");
    unsetenv("HALVEK_SERVICE_MANAGER");
  }

  // The program path is quoted so that a blank in it does not split it. With mode "quick" the line
  // ends in HelperSvc quick. Start type and account are left unset, so the tests can check the
  // defaults.
  ServiceConfig Helper(const std::string& mode = "") const {
    ServiceConfig c;
    c.name = "HelperSvc";
    c.displayName = "Helper Service";
    c.commandLine = "\"" + std::string(SERVICE_HELPER) + "\" HelperSvc" + (mode.empty() ? "" : " " + mode);
    return c;
  }

  // Polls the state for up to 20 s.
  bool WaitForState(DWORD state, ServiceInfo* last = nullptr) {
    ServiceInfo info;
    for (int i = 0; i < 400; ++i) {
      // A failing Query counts as "not yet", so a missing record uses up the full wait instead of
      // ending it early.
      if (manager_->Query("HelperSvc", info) == ERROR_SUCCESS && info.state == state) {
        if (last) *last = info;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On a timeout the caller still gets what the queries last left in info.
    if (last) *last = info;
    return false;
  }

  // Opens the file afresh on each call, so it sees whatever has been written so far. A log that
  // does not exist yet gives an empty string.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first, so destroyed last: the manager is gone before the root is.
  systest::TempRoot root_;
  std::string log_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(Services, RecordsAreCreatedQueriedListedAndRemoved) {
  EXPECT_EQ(manager_->Backend(), ServiceBackend::Supervisor);
  ASSERT_EQ(manager_->Create(Helper()), ERROR_SUCCESS);
  EXPECT_EQ(manager_->Create(Helper()), ERROR_SERVICE_EXISTS);

  ServiceConfig bad = Helper();
  // The name becomes part of a registry path, as the key opened below shows; a backslash in it
  // would name a nested key.
  for (const char* name : {"", "a b", "../x", "-x", "x\\y"}) {
    bad.name = name;
    EXPECT_EQ(manager_->Create(bad), ERROR_INVALID_NAME) << name;
  }

  ServiceConfig config;
  ASSERT_EQ(manager_->QueryConfig("HelperSvc", config), ERROR_SUCCESS);
  EXPECT_EQ(config.displayName, "Helper Service");
  EXPECT_EQ(config.commandLine, Helper().commandLine);
  // Helper() never sets the start type; automatic start is the default.
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);

  // The record is the registry's, as the platform keeps it.
  RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\HelperSvc"), ERROR_SUCCESS);
  std::string account;
  EXPECT_EQ(key.QueryString("ObjectName", account), ERROR_SUCCESS);
  EXPECT_EQ(account, "LocalSystem");
  key.Close();

  ServiceConfig other = Helper();
  other.name = "Another";
  other.displayName = "Another One";
  ASSERT_EQ(manager_->Create(other), ERROR_SUCCESS);
  const std::vector<ServiceInfo> list = manager_->List();
  ASSERT_EQ(list.size(), 2u);
  // Another was created second yet comes first, so the list does not follow the order of creation;
  // here it is by name.
  EXPECT_EQ(list[0].name, "Another");
  EXPECT_EQ(list[1].name, "HelperSvc");
  EXPECT_EQ(list[1].displayName, "Helper Service");
  EXPECT_EQ(list[1].state, SERVICE_STOPPED);
  // A service that was never started reports pid 0, the value TearDown tests for.
  EXPECT_EQ(list[1].pid, 0u);

  EXPECT_EQ(manager_->Delete("HelperSvc"), ERROR_SUCCESS);
  ServiceInfo info;
  EXPECT_EQ(manager_->Query("HelperSvc", info), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->Delete("HelperSvc"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->Start("HelperSvc"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->Stop("HelperSvc"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->List().size(), 1u);
}

TEST_F(Services, StartRunsTheProgramAsTheServiceAndStopEndsIt) {
  ASSERT_EQ(manager_->Create(Helper()), ERROR_SUCCESS);
  setenv("HALVEK_SESSION", "7", 1);  // the caller's session is not the service's
  // The machine's system bus where one is named (logind is there); the caller's session bus is not.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus", 1);
  // The three variables are set only around Start, so the service's log shows which of them was
  // handed on: the system bus alone.
  ASSERT_EQ(manager_->Start("HelperSvc"), ERROR_SUCCESS);
  unsetenv("HALVEK_SESSION");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ServiceInfo running;
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING, &running)) << Log();
  ASSERT_NE(running.pid, 0u);
  EXPECT_EQ(getsid(static_cast<pid_t>(running.pid)), static_cast<pid_t>(running.pid));  // detached from ours
  EXPECT_EQ(manager_->Start("HelperSvc"), ERROR_SERVICE_ALREADY_RUNNING);

  // Read only after SERVICE_RUNNING, when the helper has logged its environment as "env
  // NAME=value" lines. Expected entries are matched up to the newline, so the whole value counts;
  // unwanted ones only up to "=", so any value would fail the test.
  const std::string log = Log();
  EXPECT_NE(log.find("env HALVEK_SERVICE_NAME=HelperSvc\n"), std::string::npos) << log;
  EXPECT_NE(log.find("env HALVEK_ROOT=" + root_.Path() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("env HALVEK_SESSION="), std::string::npos) << log;
  EXPECT_EQ(log.find("env HOME="), std::string::npos) << log;
  EXPECT_NE(log.find("env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("env DBUS_SESSION_BUS_ADDRESS="), std::string::npos) << log;

  // Opened before the stop, while the pid still surely belongs to the service; afterwards it could
  // be gone or reused.
  Process watched;
  ASSERT_EQ(watched.Open(running.pid), ERROR_SUCCESS);
  ASSERT_EQ(manager_->Stop("HelperSvc"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << Log();
  EXPECT_EQ(watched.Wait(10000), WAIT_OBJECT_0);
  EXPECT_NE(Log().find("state 3\n"), std::string::npos);  // the stop arrived through its handler
  EXPECT_EQ(manager_->Stop("HelperSvc"), ERROR_SERVICE_NOT_ACTIVE);

  // It can be started again.
  ASSERT_EQ(manager_->Start("HelperSvc"), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_EQ(manager_->Stop("HelperSvc"), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
}

TEST_F(Services, ARunningServiceRemovedGoesWhenItStops) {
  ASSERT_EQ(manager_->Create(Helper()), ERROR_SUCCESS);
  ASSERT_EQ(manager_->Start("HelperSvc"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  // Deleting a running service only marks it. The process and its record stay, Query still
  // answers, but a second Delete and a new Start are refused.
  EXPECT_EQ(manager_->Delete("HelperSvc"), ERROR_SUCCESS);
  EXPECT_EQ(manager_->Delete("HelperSvc"), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(manager_->Start("HelperSvc"), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceInfo info;
  ASSERT_EQ(manager_->Query("HelperSvc", info), ERROR_SUCCESS);
  EXPECT_EQ(info.state, SERVICE_RUNNING);
  const DWORD pid = info.pid;
  Process watched;
  ASSERT_EQ(watched.Open(pid), ERROR_SUCCESS);
  ASSERT_EQ(manager_->Stop("HelperSvc"), ERROR_SUCCESS);
  // Waits for the process and not for SERVICE_STOPPED: the record goes with the end of the
  // service, so polling its state could find nothing and run to the full 20 s.
  ASSERT_EQ(watched.Wait(10000), WAIT_OBJECT_0);
  // Ended (a zombie not yet reaped counts as ended): the removal asked for happens now.
  EXPECT_EQ(manager_->Query("HelperSvc", info), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->Create(Helper()), ERROR_SUCCESS);  // the name is free again
}

TEST_F(Services, AServiceThatReportedItsEndIsRemovedAtOnce) {
  ASSERT_EQ(manager_->Create(Helper("quick")), ERROR_SUCCESS);
  ASSERT_EQ(manager_->Start("HelperSvc"), ERROR_SUCCESS);
  bool reported = false;
  // Polls the log and not the manager, so that Delete is the first manager call after the service
  // reported state 1, SERVICE_STOPPED. The process itself may still be on its way out; the
  // reported end is enough.
  for (int i = 0; i < 400 && !reported; ++i) {
    reported = Log().find("state 1\n") != std::string::npos;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reported);
  EXPECT_EQ(manager_->Delete("HelperSvc"), ERROR_SUCCESS);
  ServiceInfo info;
  EXPECT_EQ(manager_->Query("HelperSvc", info), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Services, ARecordedPidOfAnotherProcessIsNotTheService) {
  ASSERT_EQ(manager_->Create(Helper()), ERROR_SUCCESS);
  RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\HelperSvc", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  // This process is alive, but did not start at the recorded time: a reused pid.
  key.SetDword("Pid", static_cast<DWORD>(getpid()));
  key.SetString("ProcessStart", "1");
  key.SetDword("CurrentState", SERVICE_RUNNING);
  ServiceInfo info;
  ASSERT_EQ(manager_->Query("HelperSvc", info), ERROR_SUCCESS);
  // The answer comes from checking the process, not from the CurrentState value just written. Had
  // Stop believed the pid, it would have signalled the test itself.
  EXPECT_EQ(info.state, SERVICE_STOPPED);
  EXPECT_EQ(info.pid, 0u);
  EXPECT_EQ(manager_->Stop("HelperSvc"), ERROR_SERVICE_NOT_ACTIVE);  // and no signal reached this process
}

TEST_F(Services, WriteAccessIsForRootOnly) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to drop to another account";
  EXPECT_EQ(systest::InChild(
                [] {
                  // The child's result tells the failures apart: 1 when opening for writing was
                  // not refused with access denied, 2 when opening for reading failed. The error
                  // is read before the second open can change it.
                  if (OpenServiceManager(true) != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return 1;
                  return OpenServiceManager(false) != nullptr ? 0 : 2;
                },
                true),
            0);
}

TEST(ServiceDispatcher, RefusesAProcessTheManagerDidNotStart) {
  unsetenv(kServiceNameVariable);
  bool ran = false;
  EXPECT_FALSE(StartServiceCtrlDispatcher("Orvane", [&](const std::string&) { ran = true; }));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Having the variable is not enough: it must name the service that asks, and "Other" is not
  // "Orvane".
  setenv(kServiceNameVariable, "Other", 1);
  EXPECT_FALSE(StartServiceCtrlDispatcher("Orvane", [&](const std::string&) { ran = true; }));
  unsetenv(kServiceNameVariable);
  EXPECT_FALSE(ran);
  // With no dispatcher running there is no handle to get, and a status set on a null handle fails
  // as well.
  EXPECT_EQ(RegisterServiceCtrlHandler("Orvane", [](DWORD) {}), nullptr);
  EXPECT_FALSE(SetServiceStatus(nullptr, SERVICE_STATUS{}));
}

TEST(ServiceUnit, TextStartsTheProgramAsRootAndLetsTheServiceEndItsChildren) {
  ServiceConfig c;
  c.name = "Orvane";
  c.displayName = "Orvane Remote Control";
  c.commandLine = "\"/opt/halvek remote/Orvane\" -service";
  // The command line is split into arguments and each is quoted again, so the blank in the folder
  // name survives. An empty root leaves out the HALVEK_ROOT line. KillMode=process makes systemd
  // signal only the main process on a stop, leaving the children to the service.
  EXPECT_EQ(ServiceUnitText(c, ""),
            "# Written by the Halvek Remote service manager.\n"
            "[Unit]\n"
            "Description=Orvane Remote Control\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/halvek remote/Orvane\" \"-service\"\n"
            "Environment=HALVEK_SERVICE_NAME=Orvane\n"
            "User=root\n"
            "KillMode=process\n"
            "TimeoutStopSec=40\n"
            "Restart=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Specifiers, variables and backslashes stay literal; a root folder is handed on.
  c.commandLine = "\"/opt/a%b$c\\d\" -service";
  // systemd expands % and $ and reads backslashes as escapes, so each is doubled: a%b$c\d is
  // written as a%%b$$c\\d. The whole HALVEK_ROOT assignment is quoted, since a bare blank would
  // end it after /srv/halvek.
  const std::string text = ServiceUnitText(c, "/srv/halvek root");
  EXPECT_NE(text.find("ExecStart=\"/opt/a%%b$$c\\\\d\" \"-service\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"HALVEK_ROOT=/srv/halvek root\"\n"), std::string::npos) << text;
}

TEST(ServiceBackendChoice, TheSwitchWinsOverTheMachine) {
  setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
  EXPECT_EQ(ActiveServiceBackend(), ServiceBackend::Supervisor);
  // Holds even on a machine that does not run systemd, as the switch is taken at its word.
  setenv("HALVEK_SERVICE_MANAGER", "systemd", 1);
  EXPECT_EQ(ActiveServiceBackend(), ServiceBackend::Systemd);
  unsetenv("HALVEK_SERVICE_MANAGER");
  // A root folder of its own never reaches the host's systemd.
  setenv("HALVEK_ROOT", "/tmp/halvek-own-root", 1);
  EXPECT_EQ(ActiveServiceBackend(), ServiceBackend::Supervisor);
  unsetenv("HALVEK_ROOT");
  // With neither variable set, the folder systemd makes at boot decides, so the expected value
  // depends on the machine running the test.
  EXPECT_EQ(ActiveServiceBackend(),
            access("/run/systemd/system", F_OK) == 0 ? ServiceBackend::Systemd : ServiceBackend::Supervisor);
}

}  // namespace
