// The served side's technician tools against the machine itself: the process list checked
// against ps, ending processes and the refusals, commands through /bin/sh with their markers and
// limits (the time limit on an injected clock), service actions on a recording service manager,
// and the session's worker: the busy answer, the input allowance, a worker that cannot start.
#include "shell/TechTools.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "shell/ToolWorker.h"
#include "morvex/vncClient.h"
#include "morvex/vncLog.h"
#include "rfb/rfbproto.h"
#include "win/core/Clock.h"
#include "win/sys/Process.h"
#include "win/sys/Services.h"
#include "tests/support/TempRoot.h"

using win::DWORD;

namespace {

namespace fs = std::filesystem;

// Runs the command through popen and collects its standard output only; the exit status is
// dropped. If popen fails the result is an empty string, so callers must check that they got
// something to compare with.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Splits text into lines and each line at its tabs. What follows the last tab is pushed too, so a
// line with n tabs gives n + 1 fields and empty fields are kept: "a\t\tb" gives three. A final
// newline adds no extra row.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    rows.push_back(fields);
  }
  return rows;
}

// A sleep of our own, ended with the object.
struct Sleeper {
  win::Process process;
  Sleeper() {
    win::ProcessStart start;
    start.program = "/bin/sleep";
    start.args = {"60"};
    EXPECT_EQ(process.Start(start), 0u);
  }
  ~Sleeper() {
    // Wait(0) only asks whether the process has already ended, as it has after the test that kills
    // it. The bounded wait that follows collects the process without letting a stuck one hang the
    // test run.
    if (process.Wait(0) != win::WAIT_OBJECT_0) process.Terminate(9);
    process.Wait(5000);
  }
};

// Waits (bounded) for a condition of the real world.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The limit runs on steady_clock, not on the layer's clock, so it still expires while a test has
  // a FakeClock installed that nobody advances.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when the process has no stat entry any more, or is there only as a zombie that its parent
// has not collected yet.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  // The name in parentheses may itself contain spaces or ')', so the state letter is found from
  // the last ')'. In "123 (sh) S 1" that is index 7, and the letter S is at index 9.
  const std::size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X');
}

// Runs a command that is never cancelled and returns its text. The status starts at 77 so that a
// tool that leaves it unset fails the check. Zero is expected even for commands that fail, because
// their exit code is reported in the text and not in the status.
std::string RunCommand(const std::string& command, DWORD* statusOut = nullptr) {
  std::atomic<bool> cancel{false};
  DWORD status = 77;
  std::string text = RunToolCommand(command, status, cancel);
  if (statusOut) *statusOut = status;
  EXPECT_EQ(status, 0u) << command;
  return text;
}

TEST(ToolProcesses, ListMatchesPs) {
  Sleeper sleeper;
  // The list is taken between two ps snapshots. Processes that start or end around it would
  // otherwise make the comparison fail at random; one seen in both snapshots must have been there
  // for the list as well.
  const std::string before = Shell("ps -e -o pid=");
  DWORD status = 1;
  const std::string text = ListProcesses(status);
  const std::string after = Shell("ps -e -o pid=,rss=");
  ASSERT_EQ(status, 0u);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');

  std::map<long, std::vector<std::string>> ours;
  for (const auto& row : Rows(text)) {
    ASSERT_EQ(row.size(), 4u) << "every line has four fields";
    ours[std::stol(row[0])] = row;
  }
  // Every process that ps saw both before and after the list is in it.
  std::set<long> seenBefore;
  std::istringstream b(before);
  for (long pid; b >> pid;) seenBefore.insert(pid);
  std::istringstream a(after);
  std::map<long, long> rss;
  for (long pid, kb; a >> pid >> kb;) rss[pid] = kb;
  int checked = 0;
  for (long pid : seenBefore) {
    // Skips what ended in the meantime, such as the first ps itself, which is in its own output
    // but not in the second one.
    if (!rss.count(pid)) continue;
    EXPECT_TRUE(ours.count(pid)) << "pid " << pid << " missing";
    ++checked;
  }
  // Without a minimum the loop above would also pass when ps printed nothing.
  EXPECT_GT(checked, 2);
  // Our sleep: its name, and its working set as ps counts it (pages of a sleeping program do not move).
  const long pid = static_cast<long>(sleeper.process.Id());
  ASSERT_TRUE(ours.count(pid));
  EXPECT_EQ(ours[pid][1], "sleep");
  ASSERT_TRUE(rss.count(pid));
  // Both figures are in KiB, as ps prints rss. The tolerance of 64 is sixteen pages of 4 KiB.
  EXPECT_NEAR(std::stol(ours[pid][2]), rss[pid], 64);
  EXPECT_EQ(ours[static_cast<long>(getpid())][2] != "0", true) << "our own working set is read";
}

TEST(ToolProcesses, EndsASleep) {
  Sleeper sleeper;
  EXPECT_EQ(KillProcess(std::to_string(sleeper.process.Id())), 0u);
  // The status of KillProcess only says that the request was accepted; the wait shows that the
  // process really ended.
  EXPECT_EQ(sleeper.process.Wait(10000), win::WAIT_OBJECT_0);
}

TEST(ToolProcesses, RefusesTheFirstProcessOurOwnAndBadArguments) {
  struct Case {
    std::string argument;
    DWORD status;
  };
  // Status 5 refuses a number that must not be ended, 87 an argument that names no process.
  // 4294967297 is 2^32 + 1 and would become process 1 if it were cut to 32 bits. 2147483000 still
  // fits a signed 32-bit number, so it gets past the parsing and fails only because no process has
  // it.
  const Case cases[] = {
      {"1", 5},  {std::to_string(getpid()), 5}, {"0", 5},
      {"", 87},  {"abc", 87},  {"-1", 87},  {"+5", 87},  {"12 ", 87},  {" 12", 87},  {"1e3", 87},
      {"4294967297", 87},  {"99999999999999999999", 87},  {std::string(65536, '7'), 87},
      {"2147483000", 87},  // no such process
  };
  for (const Case& c : cases) EXPECT_EQ(KillProcess(c.argument), c.status) << c.argument.substr(0, 30);
  // Signal 0 delivers nothing and only tests that the process exists. EPERM proves that too, since
  // it means the process was found but may not be signalled.
  EXPECT_EQ(kill(1, 0) == 0 || errno == EPERM, true) << "the first process still lives";
}

TEST(ToolCommand, OutputMarkersAndExitCodes) {
  struct Case {
    const char* command;
    const char* text;
  };
  // The text is the raw output followed by "\r\n[code]", so the newline of echo stays in front of
  // the marker. A shell ended by a signal is shown as 128 plus the signal number, here 128 + 9 =
  // 137; 127 is the shell's own code for a command it cannot find.
  const Case cases[] = {
      {"echo hello", "hello\n\r\n[0]"},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n\r\n[0]"},  // standard error merged, in order
      {"printf abc; exit 3", "abc\r\n[3]"},
      {"exit 255", "\r\n[255]"},
      {"cat", "\r\n[0]"},  // standard input is the null device
      {"kill -9 $$", "\r\n[137]"},
      {"no-such-program-here 2>/dev/null", "\r\n[127]"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCommand(c.command), c.text) << c.command;
}

TEST(ToolCommand, InheritsNoDescriptorButItsStandardOnes) {
  // A descriptor of ours that would be inherited without care.
  const int leaky = open("/dev/null", O_RDONLY);
  // The descriptor was opened without O_CLOEXEC, so a plain fork and exec would pass it on. Below
  // 3 it would take the place of a standard one and the listings could not show it.
  ASSERT_GE(leaky, 3);
  // $$ is the shell's own process id, so this lists the descriptors of the shell, while /proc/self
  // in the second command is ls itself.
  EXPECT_EQ(RunCommand("ls /proc/$$/fd"), "0\n1\n2\n\r\n[0]");
  // ls's own listing adds only the descriptor of the folder it reads.
  EXPECT_EQ(RunCommand("ls /proc/self/fd"), "0\n1\n2\n3\n\r\n[0]");
  close(leaky);
}

TEST(ToolCommand, OutputIsCutAtTheLimit) {
  // 600000 bytes are 75712 more than the limit of 524288. The exit code is still 0, so the excess
  // is read and dropped: if the pipe were closed at the limit, tr would fail on its next write.
  const std::string text = RunCommand("head -c 600000 /dev/zero | tr '\\0' a");
  const std::string tail = "\r\n[...]\r\n[0]";
  ASSERT_EQ(text.size(), kToolOutputLimit + tail.size());
  EXPECT_EQ(text.substr(kToolOutputLimit), tail);
  // The first byte that is not 'a' is where the marker begins, so the kept part is the unbroken
  // start of the output.
  EXPECT_EQ(text.find_first_not_of('a'), kToolOutputLimit);
  // Exactly the limit is not cut.
  EXPECT_EQ(RunCommand("head -c 524288 /dev/zero | tr '\\0' b").size(), kToolOutputLimit + 5);
}

TEST(ToolCommand, TimeLimitEndsTheWholeGroup) {
  const fs::path dir = fs::temp_directory_path() / ("tools-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string marker = (dir / "bg").string();
  // The time limit is measured on the installed clock, so the test passes a minute without waiting
  // for it. The clock has to be in place before the worker starts, or the tool would take its
  // start time from the real one.
  win::FakeClock clock(1000);
  win::ScopedClock scoped(clock);
  std::atomic<bool> cancel{false};
  DWORD status = 77;
  std::string text;
  std::thread worker([&] {
    // The process id is written to a temporary name and then renamed. The marker therefore appears
    // only when it is complete, and the test cannot read a half-written number.
    text = RunToolCommand("sleep 600 & echo $! > " + marker + ".tmp; mv " + marker + ".tmp " + marker +
                              "; echo started; sleep 600",
                          status, cancel);
  });
  // The command must be running before the clock moves; an advance made before the tool took its
  // start time would not count towards the limit.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
  clock.Advance(kToolTimeLimitMs);  // not beyond the limit yet
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock.Advance(1);
  worker.join();
  EXPECT_EQ(status, 0u);
  // What was printed before the limit is kept, and the limit's own marker takes the place of the
  // exit code.
  EXPECT_EQ(text, "started\n\r\n[> 60 s]");
  std::ifstream in(marker);
  pid_t background = 0;
  in >> background;
  ASSERT_GT(background, 0);
  // The background sleep is not a child of this test and cannot be waited for, so its end is read
  // from /proc.
  EXPECT_TRUE(WaitFor([&] { return Gone(background); })) << "the background sleep was ended with the group";
  fs::remove_all(dir);
}

// A service manager that records what was asked and moves states as told.
class RecordingServices : public ToolServiceManager {
 public:
  std::vector<ToolServiceEntry> entries;
  // The current state by service name. A name that is not in the map is a service that does not
  // exist, as QueryState reports it.
  std::map<std::string, DWORD> states;
  std::vector<std::string> calls;
  bool stuck = false;  // states never change
  int lingering = 0;   // starts refused as running after a stop, while the state says stopped
  // Atomic because the timeout test reads it on its own thread while the worker's thread is still
  // querying.
  std::atomic<int> queries{0};

  DWORD List(std::vector<ToolServiceEntry>& out) override {
    out = entries;
    return 0;
  }
  DWORD Stop(const std::string& name) override {
    // Recorded before the outcome is decided, so refused calls show up in the list as well.
    calls.push_back("stop " + name);
    // operator[] adds an unknown name with state 0, after which QueryState would find it. The
    // tests rely on the action querying a service before it stops or starts it.
    if (states[name] != kServiceRunning) return kErrorServiceNotActive;
    if (!stuck) states[name] = kServiceStopped;
    return 0;
  }
  DWORD Start(const std::string& name) override {
    calls.push_back("start " + name);
    if (states[name] == kServiceRunning) return kErrorServiceAlreadyRunning;
    // Plays a service whose state already says stopped while its process is still ending: each
    // such start is refused and uses up one of the count.
    if (lingering > 0) {
      --lingering;
      return kErrorServiceAlreadyRunning;
    }
    if (!stuck) states[name] = kServiceRunning;
    return 0;
  }
  DWORD QueryState(const std::string& name, DWORD& state) override {
    ++queries;
    auto it = states.find(name);
    if (it == states.end()) return 1060;  // no such service
    state = it->second;
    return 0;
  }
};

TEST(ToolServices, ListLinesWithTheirWords) {
  RecordingServices s;
  s.entries = {{"ssh", "OpenSSH\tserver", kServiceRunning, kServiceAutoStart, true},
               {"cron", "Cron\r\ndaemon", kServiceStopped, kServiceDemandStart, true},
               {"x", "X", kServiceStartPending, kServiceDisabled, true},
               {"y", "Y", kServiceStopPending, 1, true},
               {"z", "Z", kServicePaused, 0, false},
               {"w", "W", 5, kServiceAutoStart, true}};
  DWORD status = 1;
  // Each control character in a display name becomes one space, so CR LF gives two. Otherwise a
  // name could add a field or a line to the tab-separated list. States and start types without a
  // word of their own read "other".
  EXPECT_EQ(ListServices(status, s),
            "ssh\tOpenSSH server\trunning\tauto\n"
            "cron\tCron  daemon\tstopped\tmanual\n"
            "x\tX\tstarting\tdisabled\n"
            "y\tY\tstopping\tother\n"
            "z\tZ\tpaused\t?\n"
            "w\tW\tother\tauto\n");
  EXPECT_EQ(status, 0u);
  struct Failing : RecordingServices {
    DWORD List(std::vector<ToolServiceEntry>&) override { return 1063; }
  } failing;
  std::atomic<bool> cancel{false};
  DWORD listStatus = 0;
  // Goes through RunTool to show that the error of the manager reaches the caller unchanged, with
  // an empty text.
  EXPECT_EQ(RunTool(kToolListServices, "", listStatus, cancel, failing), "");
  EXPECT_EQ(listStatus, 1063u) << "a failed listing is its error";
}

TEST(ToolServices, ActionsAndTheirAnswers) {
  struct Case {
    const char* argument;
    DWORD before;
    DWORD status;
    const char* calls;
    DWORD after;
  };
  // A service already in the wanted state counts as success: the manager's refusal is turned into
  // 0, and a restart of a stopped service goes on to the start. Malformed arguments and unknown
  // services are answered before any stop or start, hence their empty call lists.
  const Case cases[] = {
      {"start\tsvc", kServiceStopped, 0, "start svc;", kServiceRunning},
      {"start\tsvc", kServiceRunning, 0, "start svc;", kServiceRunning},  // already running
      {"stop\tsvc", kServiceRunning, 0, "stop svc;", kServiceStopped},
      {"stop\tsvc", kServiceStopped, 0, "stop svc;", kServiceStopped},    // not active
      {"restart\tsvc", kServiceRunning, 0, "stop svc;start svc;", kServiceRunning},
      {"restart\tsvc", kServiceStopped, 0, "stop svc;start svc;", kServiceRunning},
      {"start svc", kServiceStopped, 87, "", kServiceStopped},             // no tab
      {"pause\tsvc", kServiceRunning, 87, "", kServiceRunning},            // an unknown action
      {"\tsvc", kServiceRunning, 87, "", kServiceRunning},
      {"start\t", kServiceRunning, 87, "", kServiceRunning},
      {"start\tother", kServiceRunning, 1060, "", kServiceRunning},        // no such service
  };
  for (const Case& c : cases) {
    // A fresh manager for each case, so that neither calls nor states carry over.
    RecordingServices s;
    s.states["svc"] = c.before;
    std::atomic<bool> cancel{false};
    EXPECT_EQ(ServiceAction(c.argument, cancel, s), c.status) << c.argument;
    std::string calls;
    for (const std::string& call : s.calls) calls += call + ";";
    EXPECT_EQ(calls, c.calls) << c.argument;
    EXPECT_EQ(s.states["svc"], c.after) << c.argument;
  }
}

TEST(ToolServices, ARestartWaitsForAStoppedServicesProcessToEnd) {
  RecordingServices s;
  s.states["svc"] = kServiceRunning;
  // The first two starts are refused and the third succeeds, which gives one stop and three
  // starts. The "already running" answer that satisfies a plain start must be retried here, or the
  // restart would report success with the service down.
  s.lingering = 2;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(ServiceAction("restart\tsvc", cancel, s), 0u);
  EXPECT_EQ(s.states["svc"], kServiceRunning);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop svc", "start svc", "start svc", "start svc"}));
}

TEST(ToolServices, AStateThatDoesNotComeTimesOutOnTheClock) {
  win::FakeClock clock(0);
  win::ScopedClock scoped(clock);
  RecordingServices s;
  s.states["svc"] = kServiceRunning;
  // Stop still returns 0 but the state stays running, so only the wait for the state can decide
  // the result.
  s.stuck = true;
  std::atomic<bool> cancel{false};
  DWORD status = 0;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    status = ServiceAction("stop\tsvc", cancel, s);
    done = true;
  });
  // One query before the action, then one per step of the wait: each sleep ends on the clock.
  int steps = 0;
  while (steps < kServiceWaitQueries + 5) {
    // Before the first step two queries are expected, the one ahead of the action and the first of
    // the wait; each step adds one more.
    ASSERT_TRUE(WaitFor([&] { return done || s.queries == steps + 2; }));
    if (done) break;
    // The worker must already be asleep on the clock. An advance made before its sleep begins
    // would be lost, and it would then wait for a step that never comes.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(20)));
    clock.Advance(kServiceWaitStepMs);
    ++steps;
  }
  worker.join();
  EXPECT_EQ(status, kErrorServiceRequestTimeout);
  EXPECT_EQ(s.queries, kServiceWaitQueries + 1) << "121 queries of the wait, 250 ms apart";
  // There is no sleep after the last query, so 121 queries have 120 steps between them: 120 x 250
  // ms is 30 seconds.
  EXPECT_EQ(steps, kServiceWaitQueries - 1);
}

// The layer's supervisor with a real service: the list's line, and start, restart and stop through
// the tools, each waiting for its state.
TEST(ToolServices, TheLayersServiceManager) {
  // Set before the manager is opened, so that the supervisor is the one chosen, and unset at the
  // end so that later tests are not affected.
  setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
  auto manager = win::OpenServiceManager(true);
  ASSERT_NE(manager, nullptr);
  win::ServiceConfig config;
  config.name = "ToolsSvc";
  config.displayName = "Tools\tTest Service";
  // The quotes keep a helper path with spaces together as one program; the service name follows as
  // its argument.
  config.commandLine = "\"" + std::string(SERVICE_HELPER) + "\" ToolsSvc";
  config.startType = win::SERVICE_DEMAND_START;
  ASSERT_EQ(manager->Create(config), 0u);
  std::atomic<bool> cancel{false};
  DWORD status = 1;
  std::string text = RunTool(kToolListServices, "", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, 0u);
  EXPECT_NE(text.find("ToolsSvc\tTools Test Service\tstopped\tmanual\n"), std::string::npos) << text;

  // Asks through the test's own manager and not through the tools under test. A failed query gives
  // 0, which matches neither of the states compared below.
  auto state = [&] {
    win::ServiceInfo info;
    return manager->Query("ToolsSvc", info) == 0 ? info.state : 0;
  };
  RunTool(kToolServiceAction, "start\tToolsSvc", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(state(), win::SERVICE_RUNNING);
  RunTool(kToolServiceAction, "start\tToolsSvc", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, 0u) << "already running";
  win::ServiceInfo before;
  // The process id before the restart is kept because the state alone cannot tell a restarted
  // service from one that was never stopped.
  manager->Query("ToolsSvc", before);
  RunTool(kToolServiceAction, "restart\tToolsSvc", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, 0u);
  win::ServiceInfo after;
  manager->Query("ToolsSvc", after);
  EXPECT_EQ(after.state, win::SERVICE_RUNNING);
  EXPECT_NE(after.pid, before.pid) << "a new process";
  text = RunTool(kToolListServices, "", status, cancel, LayerServiceManager());
  EXPECT_NE(text.find("ToolsSvc\tTools Test Service\trunning\tmanual\n"), std::string::npos) << text;
  RunTool(kToolServiceAction, "stop\tToolsSvc", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(state(), win::SERVICE_STOPPED);
  RunTool(kToolServiceAction, "stop\tNoSuchSvc", status, cancel, LayerServiceManager());
  EXPECT_EQ(status, win::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager->Delete("ToolsSvc"), 0u);
  unsetenv("HALVEK_SERVICE_MANAGER");
}

TEST(ToolRequests, DescriptionsAndUnknownKinds) {
  EXPECT_EQ(DescribeToolRequest(kToolListProcesses, "x"), "");
  EXPECT_EQ(DescribeToolRequest(kToolListServices, ""), "");
  EXPECT_EQ(DescribeToolRequest(kToolKillProcess, "42"), "kill 42");
  EXPECT_EQ(DescribeToolRequest(kToolServiceAction, "stop\tssh"), "service stop ssh");
  // CR and LF each become a space, so a command of several lines stays on one line of the
  // description.
  EXPECT_EQ(DescribeToolRequest(kToolRunCommand, "ls\r\n-l"), "cmd: ls  -l");
  EXPECT_EQ(DescribeToolRequest(kToolRunCommand, std::string(200, 'x')), "cmd: " + std::string(80, 'x'));
  // Eighty characters, not bytes, and never half of one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xB1";
  // Each of these characters takes two bytes, so eighty of them are 160 bytes.
  EXPECT_EQ(DescribeToolRequest(kToolRunCommand, wide), "cmd: " + wide.substr(0, 160));
  // 0xFF is never valid in UTF-8, and each such byte counts as one character: 80 bytes plus the 5
  // of "cmd: " make 85.
  EXPECT_EQ(DescribeToolRequest(kToolRunCommand, std::string(300, '\xFF')).size(), 85u);
  for (std::uint16_t kind : {0, 6, 29, 0xFFFF}) {
    std::atomic<bool> cancel{false};
    DWORD status = 0;
    EXPECT_EQ(RunTool(kind, "echo hi", status, cancel, LayerServiceManager()), "");
    EXPECT_EQ(status, 1u) << kind;
    EXPECT_EQ(DescribeToolRequest(kind, "echo hi"), "");
  }
}

// The worker of a session with a client made by hand (no server: results stay in its marks).
class ToolWorkerTest : public ::testing::Test {
 protected:
  struct Result {
    bool pending = false;
    std::uint16_t kind = 0;
    DWORD status = 0;
    std::string text;
  };
  // Takes the result out of the client's marks under the region lock, since the worker's thread
  // writes them. Only the pending flag is cleared, so the other fields mean something only when
  // pending is true.
  Result Take() {
    vncLockGuard g(client_.RegionLock());
    vncClient::PendingMarks& m = client_.Marks();
    Result r{m.toolResultPending, m.toolKind, m.toolStatus, m.toolText};
    m.toolResultPending = false;
    return r;
  }
  // Polls until a result arrives. After the time limit it returns one whose pending is false,
  // which the checks on its fields must catch.
  Result WaitResult() {
    Result r;
    WaitFor([&] {
      r = Take();
      return r.pending;
    });
    return r;
  }
  // The real tools in the form that ToolWorker calls, with the layer's service manager filled in.
  static std::string Real(std::uint16_t kind, const std::string& argument, DWORD& status,
                          const std::atomic<bool>& cancel) {
    return RunTool(kind, argument, status, cancel, LayerServiceManager());
  }

  // Belongs to the fixture and so outlives the workers, which are locals of the test bodies.
  vncClient client_;
};

TEST_F(ToolWorkerTest, RunsOneToolAndAnswersBusyMeanwhile) {
  ToolWorker worker(&Real);
  worker.HandleRequest(client_, kToolRunCommand, "echo one");
  Result r = WaitResult();
  EXPECT_EQ(r.kind, kToolRunCommand);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.text, "one\n\r\n[0]");
  // The result can be visible a moment before the worker is free. Without this wait the next
  // request could get the busy answer.
  ASSERT_TRUE(WaitFor([&] { return !worker.Busy(client_); }));

  worker.HandleRequest(client_, kToolRunCommand, "sleep 600");
  worker.HandleRequest(client_, kToolListProcesses, "");
  // Take and not WaitResult: the busy answer has to be in the marks when HandleRequest returns. It
  // cannot be mistaken for the sleep's result, which is minutes away.
  r = Take();
  ASSERT_TRUE(r.pending) << "the busy answer comes at once";
  EXPECT_EQ(r.kind, kToolListProcesses);
  EXPECT_EQ(r.status, 170u);
  EXPECT_TRUE(r.text.empty());
  EXPECT_TRUE(worker.Busy(client_));
  // The session's end ends the command; nothing is queued after it.
  const auto start = std::chrono::steady_clock::now();
  worker.EndSession(client_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(Take().pending);
}

// A tool that does not heed the cancel holds the session's end for ten seconds at most (on the
// layer's clock); it then ends on its own and touches the ended session no more.
TEST_F(ToolWorkerTest, TheSessionsEndWaitsTenSecondsAtMostForTheTool) {
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);
  std::atomic<bool> release{false}, started{false}, returned{false};
  {
    ToolWorker worker([&](std::uint16_t, const std::string&, DWORD& status, const std::atomic<bool>&) {
      started = true;
      // Ignores the cancel on purpose but ends by itself after 6000 x 10 ms, one minute, so a
      // failed assertion cannot block the worker's destructor for good.
      for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = 0;
      returned = true;
      return std::string("late");
    });
    worker.HandleRequest(client_, kToolListProcesses, "");
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    auto ending = std::async(std::launch::async, [&] { worker.EndSession(client_); });
    // EndSession must be waiting on the clock before it is advanced, or the advance would not
    // count towards its ten seconds.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(20)));
    clock.Advance(ToolWorker::kEndWaitMs - 1);
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.Advance(1);
    ASSERT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(returned.load()) << "the tool was still running";
    // Has to come before the scope closes, because the worker's destructor joins the tool's
    // thread.
    release = true;
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  }  // the worker's object joins the abandoned tool
  EXPECT_FALSE(Take().pending);
}

TEST_F(ToolWorkerTest, RefusesWithoutTheServedUsersAllowance) {
  int runs = 0;
  ToolWorker worker([&](std::uint16_t, const std::string&, DWORD& status, const std::atomic<bool>&) {
    ++runs;
    status = 0;
    return std::string("ran");
  });
  struct Case {
    bool keyboard, pointer;
    std::uint8_t kind;
  };
  // Each case withholds one condition and grants the others, so each is shown to be enough for a
  // refusal.
  const Case cases[] = {{false, true, 0}, {true, false, 0}, {true, true, rfb::SessionKindPresentation}};
  for (const Case& c : cases) {
    client_.SetKeyboardAllowed(c.keyboard);
    client_.SetPointerAllowed(c.pointer);
    client_.SetSessionKind(c.kind);
    worker.HandleRequest(client_, kToolRunCommand, "echo no");
    const Result r = Take();
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.status, 5u);
  }
  EXPECT_EQ(runs, 0);
  // With all three restored the same worker runs the tool, so the refusals left nothing behind
  // that blocks it.
  client_.SetKeyboardAllowed(true);
  client_.SetPointerAllowed(true);
  client_.SetSessionKind(0);
  worker.HandleRequest(client_, kToolRunCommand, "echo yes");
  EXPECT_EQ(WaitResult().text, "ran");
  worker.EndSession(client_);
}

TEST_F(ToolWorkerTest, AWorkerThatCannotStartAnswersAndFreesTheFlag) {
  int runs = 0;
  ToolWorker worker(
      [&](std::uint16_t, const std::string&, DWORD& status, const std::atomic<bool>&) {
        ++runs;
        status = 0;
        return std::string();
      },
      [](std::thread&, std::function<void()>) { return false; });
  // The second round is the real check: if the first had left the worker marked busy, this one
  // would answer 170 and not 8.
  for (int i = 0; i < 2; ++i) {
    worker.HandleRequest(client_, kToolListProcesses, "");
    const Result r = Take();
    ASSERT_TRUE(r.pending);
    EXPECT_EQ(r.status, 8u) << "not busy: the flag was released";
    EXPECT_FALSE(worker.Busy(client_));
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(ToolWorkerTest, CommandsAreNotLoggedOtherActionsAre) {
  const fs::path log = fs::temp_directory_path() / ("tools-log-" + std::to_string(getpid()) + ".txt");
  vnclog.SetLogFile(log.c_str());
  vnclog.SetLogLevel(LL_ALL);
  vnclog.EnableFileOutput();
  ToolWorker worker(&Real);
  std::vector<std::string> told;
  // The notice on the panel carries the full description, command text included; only the log
  // leaves commands out.
  worker.SetPanelNotice([&](vncClient&, const std::string& text) { told.push_back(text); });
  worker.HandleRequest(client_, kToolRunCommand, "echo pass=s3cr3t");
  EXPECT_EQ(WaitResult().text, "pass=s3cr3t\n\r\n[0]");
  ASSERT_TRUE(WaitFor([&] { return !worker.Busy(client_); }));
  // No process has this number, so nothing is ended, yet the request is logged and told all the
  // same.
  worker.HandleRequest(client_, kToolKillProcess, "2147483000");
  EXPECT_EQ(WaitResult().status, 87u);
  worker.EndSession(client_);
  vnclog.SetLogLevel(0);
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);
  EXPECT_NE(logged.find("Orvane herramientas: kill 2147483000"), std::string::npos);
  EXPECT_EQ(told, (std::vector<std::string>{"Technician tools: cmd: echo pass=s3cr3t", "Technician tools: kill 2147483000"}));
  fs::remove(log);
}

TEST_F(ToolWorkerTest, HostileRequestsAreAnsweredNotActedOn) {
  // A recording manager, so that no request can reach a service of the machine and a call that
  // slips through is seen.
  RecordingServices services;
  services.states["svc"] = kServiceRunning;
  ToolWorker worker([&](std::uint16_t kind, const std::string& argument, DWORD& status,
                        const std::atomic<bool>& cancel) { return RunTool(kind, argument, status, cancel, services); });
  struct Case {
    std::uint16_t kind;
    std::string argument;
    DWORD status;
  };
  // The explicit lengths keep the NUL bytes in the strings. "1\0" must not be read as "1", which
  // would name the first process and answer 5. The listing ignores its argument whatever its size,
  // so it succeeds.
  const Case cases[] = {
      {0, "", 1},  {6, std::string(65536, 'A'), 1},  {0xFFFF, std::string("\0\0", 2), 1},
      {kToolKillProcess, std::string(65536, '9'), 87},  {kToolKillProcess, std::string("1\0", 2), 87},
      {kToolKillProcess, "\t1", 87},
      {kToolServiceAction, std::string(65536, '\t'), 87},  {kToolServiceAction, "stop", 87},
      {kToolServiceAction, "stop\t" + std::string(65530, 'n'), 1060},
      {kToolServiceAction, "run\tsvc", 87},
      {kToolListProcesses, std::string(65536, 'x'), 0},
  };
  // One worker serves all the cases in turn, so a request that upset it would show in the answers
  // to the next ones.
  for (const Case& c : cases) {
    worker.HandleRequest(client_, c.kind, c.argument);
    const Result r = WaitResult();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status) << c.kind << " " << c.argument.substr(0, 20);
    ASSERT_TRUE(WaitFor([&] { return !worker.Busy(client_); }));
  }
  EXPECT_TRUE(services.calls.empty());
  EXPECT_EQ(services.states["svc"], kServiceRunning);
  worker.EndSession(client_);
}

}  // namespace
