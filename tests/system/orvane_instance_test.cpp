// One Orvane instance per session, watched from outside: a second start hands its partner to the
// first instance and ends (only from the same account or root), a close while a session runs
// leaves the program running, the stop signal takes everything down in order, and a locking
// screen saver is off only while the program runs (held off at the desktop's screen saver service
// where one runs, which drops it when the program is killed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/ScreenSaverDouble.h"
#include "tests/system/Announcement.h"
#include "win/core/LastError.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

// Last: its macros clash with the names above.
#include <X11/Xlib.h>

namespace {

using peers::Millis;
using systemtest::ReadAnnouncement;
using systemtest::Served;

constexpr char kTray[] = "Orvane Tray Icon";

// The program's own root folder; the test reaches the same windows, mutexes and registry through
// the layer while it is set.
class Machine {
 public:
  Machine() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::create_directories(dir_.File("home"));
    ::setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);
  }
  ~Machine() { ::unsetenv("HALVEK_ROOT"); }

  std::vector<std::string> Env(const std::string& display = "") const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "HOME=" + dir_.File("home"), "XDG_CONFIG_HOME=", "DISPLAY=" + display,
            "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())};
  }

 private:
  peers::TempDir dir_;
};

// 0 when a loopback connection to the port is taken, else the errno of the refusal.
int ConnectError(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// A second start: its exit code, how long it ran and what it printed.
struct SecondStart {
  std::optional<int> exitCode;
  Millis took{0};
  std::string out;
};

SecondStart RunSecond(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto start = std::chrono::steady_clock::now();
  peers::Process second(argv, env);
  SecondStart r;
  r.exitCode = second.Wait(Millis(30000));
  r.took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  r.out = second.Output(peers::Stream::kOut);
  return r;
}

// The processes of group pgid that still run, as "pid command" lines; a finished one that nobody
// has waited for yet (a zombie, such as a sanitizer's symbolizer that a test's subreaper inherits)
// does not run.
std::string RunningInGroup(pid_t pgid) {
  std::string running;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0, group = 0;
    rest >> state >> parent >> group;
    if (group == pgid && state != 'Z' && state != 'X')
      running += name + " " + line.substr(line.find('(') + 1, close - line.find('(') - 1) + "\n";
  }
  return running;
}

TEST(OrvaneInstance, ASecondStartHandsItsPartnerToTheFirstInstanceAndEnds) {
  Machine machine;
  const std::vector<std::string> env = machine.Env();
  peers::Process first({HALVEK_ORVANE}, env);
  ASSERT_TRUE(ReadAnnouncement(first)) << first.Output(peers::Stream::kErr);

  // A host and a viewer command string: the first instance opens a viewer session with each, also
  // when it is elevated (the second start is of its own account).
  for (const bool options : {false, true}) {
    SCOPED_TRACE(options);
    peers::ScriptedRfbServer partner(64, 48, viewertest::True32(), "partner", "127.0.0.2");
    const std::string where = "127.0.0.2::" + std::to_string(partner.Port());
    std::vector<std::string> argv = {HALVEK_ORVANE, where};
    if (options) argv.insert(argv.end(), {"-mode", "remotecontrol"});
    const SecondStart second = RunSecond(argv, env);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_GE(second.took, Millis(4500)) << "the second start waits about 5 s after handing over";
    EXPECT_EQ(second.out, "") << "the second start announced a server of its own";
    EXPECT_TRUE(partner.WaitForUpdateRequest(Millis(20000))) << first.Output(peers::Stream::kErr);
    EXPECT_TRUE(first.WaitForLine(peers::Stream::kErr, {"connecting to " + where}, Millis(5000)));
  }

  // A bare partner ID, given in groups, goes the gateway's road as one ID (no Strovin here: the
  // refusal box takes its default).
  const SecondStart id = RunSecond({HALVEK_ORVANE, "123", "456", "789"}, env);
  EXPECT_EQ(id.exitCode, 0);
  EXPECT_TRUE(first.WaitForLine(peers::Stream::kErr, {"connecting to 123456789::5900"}, Millis(5000)));

  // A plain second start only asks for the main window and ends at once.
  const SecondStart plain = RunSecond({HALVEK_ORVANE}, env);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, "");

  EXPECT_FALSE(first.Wait(Millis(0)).has_value()) << first.Output(peers::Stream::kErr);
  EXPECT_EQ(first.Stop(), 0) << first.Output(peers::Stream::kErr);
}

// The session password reaches stdout only when asked: an autostart's stdout ends in a log.
TEST(OrvaneInstance, ThePasswordIsPrintedOnlyWhenAsked) {
  Machine machine;
  std::vector<std::string> env = machine.Env();
  std::erase(env, std::string("HALVEK_PRINT_PASSWORD=1"));
  env.push_back("HALVEK_PRINT_PASSWORD=");
  peers::Process orvane({HALVEK_ORVANE}, env);
  const std::optional<std::string> port = orvane.ReadLine(Millis(15000));
  ASSERT_TRUE(port) << orvane.Output(peers::Stream::kErr);
  EXPECT_EQ(port->rfind("port ", 0), 0u) << *port;
  EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
  EXPECT_EQ(orvane.Output(peers::Stream::kOut).find("password"), std::string::npos) << orvane.Output(peers::Stream::kOut);
}

// The X server going away (a log-out) ends the program as its close would: in order, exit 0.
TEST(OrvaneInstance, LosingTheDisplayEndsTheProgramInOrder) {
  Machine machine;
  auto xvfb = std::make_unique<peers::XvfbServer>(320, 200);
  peers::Process orvane({HALVEK_ORVANE}, machine.Env(xvfb->display()));
  ASSERT_TRUE(ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
  ASSERT_NE(win::FindWindow(kTray, kTray), nullptr);
  xvfb.reset();
  EXPECT_EQ(orvane.Wait(Millis(30000)), 0) << orvane.Output(peers::Stream::kErr);
  const std::string err = orvane.Output(peers::Stream::kErr);
  EXPECT_NE(err.find("the X display went away"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(win::FindWindow(kTray, kTray), nullptr) << "the tray window outlived the program";
}

// Also while a viewer is served: the capture lets go of the lost display, and the end is in order.
TEST(OrvaneInstance, LosingTheDisplayDuringASessionEndsTheProgramInOrder) {
  Machine machine;
  auto xvfb = std::make_unique<peers::XvfbServer>(320, 200);
  peers::Process orvane({HALVEK_ORVANE}, machine.Env(xvfb->display()));
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  viewertest::Session viewer(std::stoi(served->port), VNCOptions{}, served->password);
  ASSERT_TRUE(viewer.ok()) << orvane.Output(peers::Stream::kErr);
  ASSERT_TRUE(viewertest::WaitFor([&] { return viewer.ui().Updates() >= 1; })) << orvane.Output(peers::Stream::kErr);
  xvfb.reset();
  const std::optional<int> code = orvane.Wait(Millis(30000));
  EXPECT_EQ(code, 0) << orvane.Output(peers::Stream::kErr);
  if (!code) orvane.Stop();
  const std::string err = orvane.Output(peers::Stream::kErr);
  EXPECT_NE(err.find("the X display went away"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_TRUE(viewertest::WaitFor([&] { return viewer.ui().Ended() != 0; })) << "the viewer's session outlived the program";
}

// An account made for the test, removed with it.
class TestUser {
 public:
  TestUser() {
    peers::Run({"userdel", kName}, {}, Millis(10000));
    // useradd refuses while another test's useradd or userdel holds the account files: a few tries.
    for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
      ok_ = peers::Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kName}, {},
                       Millis(10000))
                .exitCode == 0;
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const peers::RunResult id = peers::Run({"id", "-u", kName}, {}, Millis(10000));
    if (ok_ && id.exitCode == 0) uid_ = std::stoi(id.out);
    ok_ = ok_ && uid_ > 0;
  }
  ~TestUser() { peers::Run({"userdel", kName}, {}, Millis(10000)); }
  bool ok() const { return ok_; }
  // argv run as the test user, with no supplementary groups.
  std::vector<std::string> As(std::vector<std::string> argv) const {
    const std::string id = std::to_string(uid_);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
  }

 private:
  static constexpr const char* kName = "halvek-appmain";
  bool ok_ = false;
  int uid_ = -1;
};

TEST(OrvaneInstance, AHandOverFromAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second start as another account";
  TestUser user;
  ASSERT_TRUE(user.ok());
  Machine machine;
  const std::vector<std::string> env = machine.Env();
  peers::Process first({HALVEK_ORVANE}, env);
  ASSERT_TRUE(ReadAnnouncement(first)) << first.Output(peers::Stream::kErr);
  peers::ScriptedRfbServer partner(64, 48, viewertest::True32(), "partner", "127.0.0.2");
  const std::string where = "127.0.0.2::" + std::to_string(partner.Port());

  const SecondStart other = RunSecond(user.As({HALVEK_ORVANE, where}), env);
  EXPECT_EQ(other.exitCode, 0);
  EXPECT_TRUE(first.WaitForLine(peers::Stream::kErr, {"refused"}, Millis(5000))) << first.Output(peers::Stream::kErr);
  EXPECT_FALSE(partner.WaitForUpdateRequest(Millis(2000))) << "the other account's partner was connected";

  // From root the hand-over is taken: as an elevated instance, a partner ID only.
  const SecondStart own = RunSecond({HALVEK_ORVANE, "123456789"}, env);
  EXPECT_EQ(own.exitCode, 0);
  EXPECT_TRUE(first.WaitForLine(peers::Stream::kErr, {"connecting to 123456789::5900"}, Millis(5000)))
      << first.Output(peers::Stream::kErr);
  EXPECT_EQ(first.Stop(), 0) << first.Output(peers::Stream::kErr);
}

TEST(OrvaneInstance, TheCloseTakesEverythingDownInOrder) {
  Machine machine;
  const std::vector<std::string> env = machine.Env();
  peers::ScriptedRfbServer partner(64, 48, viewertest::True32(), "partner", "127.0.0.2");
  // Started with a partner: it serves and views at once.
  peers::Process orvane({HALVEK_ORVANE, "127.0.0.2::" + std::to_string(partner.Port())}, env);
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  ASSERT_TRUE(partner.WaitForUpdateRequest(Millis(20000))) << orvane.Output(peers::Stream::kErr);
  const int port = std::stoi(served->port);
  ASSERT_EQ(ConnectError(port), 0);

  // A close while a session runs only puts the main window away: the program keeps running.
  const win::HWND tray = win::FindWindow(kTray, kTray);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(win::PostMessage(tray, win::WM_CLOSE, 0, 0));
  EXPECT_FALSE(orvane.Wait(Millis(3000)).has_value()) << "the close ended the program with a session running";
  EXPECT_EQ(ConnectError(port), 0);

  // The stop signal ends it, session or not.
  ASSERT_EQ(::kill(orvane.pid(), SIGTERM), 0);
  EXPECT_EQ(orvane.Wait(Millis(20000)), 0) << orvane.Output(peers::Stream::kErr);

  EXPECT_EQ(win::FindWindow(kTray, kTray), nullptr) << "the tray window outlived the program";
  EXPECT_EQ(ConnectError(port), ECONNREFUSED) << "the listener outlived the program";
  EXPECT_FALSE(partner.WaitForUpdateRequest(Millis(5000))) << "the viewer session outlived the program";
  EXPECT_TRUE(orvane.WaitForClose(Millis(5000)));
  EXPECT_EQ(RunningInGroup(orvane.pid()), "") << "a process of the program's group still runs";
  {
    std::unique_ptr<win::NamedMutex> lock = win::CreateMutex(false, "Orvane_Win32_Instance_Mutex");
    EXPECT_NE(lock, nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS) << "the instance mutex outlived the program";
  }
  // So a new start is the first instance again: it serves.
  peers::Process next({HALVEK_ORVANE}, env);
  EXPECT_TRUE(ReadAnnouncement(next)) << next.Output(peers::Stream::kErr);
  EXPECT_EQ(next.Stop(), 0);
}

// The X server's screen-saver time-out on a display.
int SaverTimeout(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return -2;
  int timeout = 0, interval = 0, blanking = 0, exposures = 0;
  XGetScreenSaver(dpy, &timeout, &interval, &blanking, &exposures);
  XCloseDisplay(dpy);
  return timeout;
}

void SetSaverTimeout(const std::string& display, int seconds) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  XSetScreenSaver(dpy, seconds, 60, DefaultBlanking, DefaultExposures);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

TEST(OrvaneInstance, ALockingScreenSaverIsOffOnlyWhileTheProgramRuns) {
  struct Case {
    const char* secure;  // ScreenSaverIsSecure, or null for none
    bool offWhileRunning;
  };
  for (const Case c : {Case{"1", true}, Case{"0", false}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.secure ? c.secure : "no value");
    Machine machine;
    peers::XvfbServer xvfb(320, 200, 24);
    SetSaverTimeout(xvfb.display(), 600);
    if (c.secure != nullptr) {
      win::RegKey desktop;
      ASSERT_EQ(desktop.Create(win::HKEY_CURRENT_USER, "Control Panel\\Desktop"), win::ERROR_SUCCESS);
      ASSERT_EQ(desktop.SetString("ScreenSaverIsSecure", c.secure), win::ERROR_SUCCESS);
    }
    // No desktop service and an xdg-screensaver that refuses, as on a bare X server.
    const std::string bin = machine.Env()[2].substr(5) + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-screensaver") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(bin + "/xdg-screensaver", std::filesystem::perms::owner_all);
    std::vector<std::string> env = machine.Env(xvfb.display());
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + bin + ":" + (path != nullptr ? path : ""));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    peers::Process orvane({HALVEK_ORVANE}, env);
    ASSERT_TRUE(ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(SaverTimeout(xvfb.display()), c.offWhileRunning ? 0 : 600);
    EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
    EXPECT_EQ(SaverTimeout(xvfb.display()), 600);
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "; ";
  return text;
}

// Where the desktop's screen saver service runs on the session bus, the program holds it off there
// and leaves the X server's saver alone: released at an orderly end, dropped by the desktop when
// the program is killed. A desktop whose saver does not lock is not held off.
enum class End { kOrderly, kKilled, kSaverDoesNotLock };
class DesktopScreenSaver : public ::testing::TestWithParam<End> {};

TEST_P(DesktopScreenSaver, HeldOffOnlyWhileTheProgramRuns) {
  const End end = GetParam();
  {
    testsupport::ScreenSaverDouble saver;
    ASSERT_TRUE(saver.Ok());
    Machine machine;
    peers::XvfbServer xvfb(320, 200, 24);
    SetSaverTimeout(xvfb.display(), 600);
    std::vector<std::string> env;
    for (const std::string& e : machine.Env(xvfb.display()))
      if (e.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(e);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + saver.Address());
    if (end == End::kSaverDoesNotLock) {
      // GNOME's lock switch off, in the settings file of GSettings' keyfile backend.
      const std::string config = machine.Env()[2].substr(5) + "/config";
      std::filesystem::create_directories(config + "/glib-2.0/settings");
      std::ofstream(config + "/glib-2.0/settings/keyfile") << "[org/gnome/desktop/screensaver]\nlock-enabled=false\n";
      env.insert(env.end(), {"XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config});
    } else {
      env.insert(env.end(), {"XDG_CURRENT_DESKTOP=", "XDG_CONFIG_HOME="});
    }
    peers::Process orvane({HALVEK_ORVANE}, env);
    ASSERT_TRUE(ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
    if (end == End::kSaverDoesNotLock) {
      EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
      EXPECT_TRUE(saver.Calls().empty()) << Joined(saver.Calls());
      EXPECT_EQ(SaverTimeout(xvfb.display()), 600);
      return;
    }
    ASSERT_TRUE(saver.WaitUntil([&] { return saver.Held().size() == 1; })) << Joined(saver.Calls());
    const std::string caller = saver.Held()[0];
    EXPECT_EQ(saver.Calls(), std::vector<std::string>{"Inhibit Orvane " + caller});
    EXPECT_EQ(SaverTimeout(xvfb.display()), 600) << "the X server's saver is left alone";
    if (end == End::kKilled) {
      ASSERT_EQ(::kill(orvane.pid(), SIGKILL), 0);
      EXPECT_EQ(orvane.Wait(Millis(10000)), 128 + SIGKILL);
      EXPECT_TRUE(saver.WaitUntil([&] { return saver.Held().empty(); })) << Joined(saver.Calls());
      EXPECT_EQ(saver.Calls().back(), "Gone " + caller);
    } else {
      EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
      EXPECT_TRUE(saver.Held().empty()) << Joined(saver.Calls());
      EXPECT_EQ(Joined(saver.Calls()), "Inhibit Orvane " + caller + "; UnInhibit 1 " + caller + "; ");
    }
    EXPECT_EQ(SaverTimeout(xvfb.display()), 600);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, DesktopScreenSaver,
                         ::testing::Values(End::kOrderly, End::kKilled, End::kSaverDoesNotLock),
                         [](const ::testing::TestParamInfo<End>& info) {
                           return info.param == End::kOrderly  ? std::string("OrderlyEnd")
                                  : info.param == End::kKilled ? std::string("Killed")
                                                               : std::string("SaverDoesNotLock");
                         });

}  // namespace
