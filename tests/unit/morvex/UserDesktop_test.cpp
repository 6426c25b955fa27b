// The user, token and desktop functions: one thread acting as the session's user while the others
// stay root, the "Default" user outside service mode, the input desktop following the session's
// lock, starting the partner viewer as the session's user, the tray messages and ctrl-alt-del.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/globals.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncServer.h"
#include "res/resource.h"
#include "tests/unit/win/sys/SysTestSupport.h"
#include "tests/unit/win/sys/TestUser.h"
#include "win/sys/Desktops.h"
#include "win/sys/Process.h"
#include "win/sys/RegKey.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"
#include "win/sys/Tokens.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

using systest::TempRoot;
using systest::TestUser;

// Service mode for one test (the service process flag can be taken back, the child's cannot).
struct ServiceMode {
  ServiceMode() { SetServiceProcess(true); }
  ~ServiceMode() { SetServiceProcess(false); }
};

// A session table with the given user logged on in the console session `session`.
void WriteTable(win::DWORD session, bool hasUser, std::uint32_t uid, const std::string& user) {
  win::SessionTable table;
  table.console = session;
  table.sessions = {{session, hasUser, uid, hasUser ? user : ""}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
}

struct Owner {
  std::uint32_t uid = 0xFFFFFFFF, gid = 0xFFFFFFFF;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

// A new file made by the calling thread.
Owner MakeFile(const std::string& path) {
  std::ofstream(path) << "x";
  return OwnerOf(path);
}

std::string ThreadGroupsLine() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) == 0) return line;
  }
  return {};
}

std::string CurrentUser() {
  char name[256];
  if (!GetCurrentUserName(name, sizeof name)) return "<failed>";
  return name;
}

std::string ThreadDesktopName() {
  char name[64] = {};
  win::DWORD needed = 0;
  win::GetUserObjectInformation(win::GetThreadDesktop(win::GetCurrentThreadId()), win::UOI_NAME, name, sizeof name,
                                &needed);
  return name;
}

// What the impersonating thread saw while the main thread looked at its own identity.
struct Seen {
  bool began = false;
  bool impersonating = false;
  std::uint32_t fsUid = 0;
  std::string user;
  Owner file;
  std::string groups;
  win::LONG hiveWrite = -1;
  std::uint32_t afterFsUid = 1;
  std::string afterUser;
  Owner afterFile;
  bool afterImpersonating = true;
};

TEST(UserDesktopTest, OneThreadActsAsTheSessionUserWhileTheOthersStayRoot) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  WriteTable(2, true, user.Uid(), user.Name());
  const std::string files = root.Path() + "/files";
  ASSERT_TRUE(std::filesystem::create_directory(files));
  std::filesystem::permissions(files, std::filesystem::perms::all);
  // The registry's shared folders exist before a user's thread makes its hive in them.
  win::RegKey rootKey;
  ASSERT_EQ(rootKey.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  ASSERT_EQ(rootKey.SetString("Who", "root"), 0);
  rootKey.Close();
  ServiceMode service;

  std::promise<void> acting, checked;
  std::shared_future<void> checkedDone = checked.get_future().share();
  Seen seen;
  std::thread worker([&] {
    seen.began = BeginUserImpersonation();
    seen.impersonating = IsImpersonating();
    seen.fsUid = win::sys::FsUid();
    seen.user = CurrentUser();
    seen.file = MakeFile(files + "/by-user");
    seen.groups = ThreadGroupsLine();
    win::RegKey key;
    seen.hiveWrite = key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane");
    if (seen.hiveWrite == 0) seen.hiveWrite = key.SetString("Who", "user");
    key.Close();
    acting.set_value();
    checkedDone.wait();
    EndImpersonation();
    seen.afterImpersonating = IsImpersonating();
    seen.afterFsUid = win::sys::FsUid();
    seen.afterUser = CurrentUser();
    seen.afterFile = MakeFile(files + "/after");
  });
  acting.get_future().wait();
  // The same moment on the main thread.
  EXPECT_EQ(win::sys::FsUid(), 0u);
  EXPECT_FALSE(IsImpersonating());
  EXPECT_EQ(CurrentUser(), "root");
  const Owner mine = MakeFile(files + "/by-root");
  EXPECT_EQ(mine.uid, 0u);
  EXPECT_EQ(mine.gid, 0u);
  const std::string rootGroups = ThreadGroupsLine();
  win::RegKey rootRead;
  std::string who;
  ASSERT_EQ(rootRead.Open(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
  EXPECT_EQ(rootRead.QueryString("Who", who), 0);
  EXPECT_EQ(who, "root");
  checked.set_value();
  worker.join();

  EXPECT_TRUE(seen.began);
  EXPECT_TRUE(seen.impersonating);
  EXPECT_EQ(seen.fsUid, user.Uid());
  EXPECT_EQ(seen.user, user.Name());
  EXPECT_EQ(seen.file.uid, user.Uid());
  EXPECT_EQ(seen.file.gid, user.Gid());
  EXPECT_NE(seen.groups, rootGroups);
  EXPECT_NE(seen.groups.find(std::to_string(user.Gid())), std::string::npos) << seen.groups;
  // The user's thread wrote into the user's own hive, not root's.
  EXPECT_EQ(seen.hiveWrite, 0);
  EXPECT_EQ(OwnerOf(root.Path() + "/registry/HKCU/" + std::to_string(user.Uid())).uid, user.Uid());
  EXPECT_EQ(rootRead.QueryString("Who", who), 0);
  EXPECT_EQ(who, "root");

  EXPECT_FALSE(seen.afterImpersonating);
  EXPECT_EQ(seen.afterFsUid, 0u);
  EXPECT_EQ(seen.afterUser, "root");
  EXPECT_EQ(seen.afterFile.uid, 0u);
  EXPECT_EQ(seen.afterFile.gid, 0u);
}

TEST(UserDesktopTest, LookUpsThroughTheInstalledImpersonationGetTheUsersFolders) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  WriteTable(1, true, user.Uid(), user.Name());
  InstallUserImpersonation();
  std::string folder;
  {
    ServiceMode service;
    ASSERT_TRUE(GetUserFolder(CSIDL_PROFILE, folder, true));
    EXPECT_EQ(folder, user.Home());
    ASSERT_TRUE(GetUserFolder(CSIDL_APPDATA, folder, true));
    EXPECT_EQ(folder, user.Home() + "/.config");
    // The look-up ended its impersonation again.
    EXPECT_EQ(win::sys::FsUid(), 0u);
    EXPECT_FALSE(IsImpersonating());
  }
  // Outside service mode nothing impersonates: the process's own folders.
  setenv("HOME", "/root-home-for-test", 1);
  ASSERT_TRUE(GetUserFolder(CSIDL_PROFILE, folder, true));
  EXPECT_EQ(folder, "/root-home-for-test");
}

TEST(UserDesktopTest, ImpersonationNeedsServiceModeRootAndASessionUser) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  struct Case {
    const char* what;
    bool service;
    bool tableUser;
    bool expected;
  };
  // In this order: a user who was logged on before is not acted for once the session has none.
  const Case cases[] = {
      {"outside service mode", false, true, false},
      {"service mode with a user", true, true, true},
      {"no user in the console session", true, false, false},
      {"a user again", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTable(1, c.tableUser, user.Uid(), user.Name());
    SetServiceProcess(c.service);
    // Each case on a fresh thread of root.
    bool began = false;
    std::uint32_t fsUid = 1;
    std::thread([&] {
      began = BeginUserImpersonation();
      fsUid = win::sys::FsUid();
      EndImpersonation();
    }).join();
    EXPECT_EQ(began, c.expected);
    EXPECT_EQ(fsUid, c.expected ? user.Uid() : 0u);
    SetServiceProcess(false);
  }
}

TEST(UserDesktopTest, TheTokenOfANamedProcessReplacesTheConsoleUser) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  WriteTable(1, true, systest::kNobody, "nobody");
  ServiceMode service;
  win::Process sleeper;
  win::ProcessStart start;
  start.program = "sleep";
  start.args = {"30"};
  start.uid = user.Uid();
  start.gid = user.Gid();
  ASSERT_EQ(sleeper.Start(start), 0u);
  EXPECT_TRUE(TakeUserTokenFromProcess(sleeper.Id()));
  std::uint32_t fsUid = 0;
  std::thread([&] {
    EXPECT_TRUE(BeginUserImpersonation());
    fsUid = win::sys::FsUid();
    EndImpersonation();
  }).join();
  EXPECT_EQ(fsUid, user.Uid());
  EXPECT_FALSE(TakeUserTokenFromProcess(0x7FFFFFF0));  // no such process: the stored token stays
  sleeper.Terminate(0);
  sleeper.Wait(10000);
}

TEST(UserDesktopTest, OutsideServiceModeANamelessUserIsDefault) {
  TempRoot root;
  struct Case {
    const char* what;
    bool service;
    std::uint32_t uid;  // the thread's identity; an id no account has gives no name
    std::string expected;
  };
  const Case cases[] = {
      {"root", false, 0, "root"},
      {"no account for the id", false, 3999999, "Default"},
      {"no account, service mode", true, 3999999, ""},
  };
  if (!systest::IsRoot()) GTEST_SKIP() << "changing a thread's identity needs root";
  WriteTable(1, true, 3999999, "ghost");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetServiceProcess(c.service);
    std::string name = "<failed>";
    std::thread([&] {
      ASSERT_TRUE(win::ImpersonateLoggedOnUser(win::TokenForAccount(c.uid)));
      char buffer[64];
      if (GetLoggedOnUserName(buffer, sizeof buffer)) name = buffer;
      win::RevertToSelf();
    }).join();
    EXPECT_EQ(name, c.expected);
    SetServiceProcess(false);
  }
  // A buffer too small for the name is an error.
  char tiny[2];
  EXPECT_FALSE(GetLoggedOnUserName(tiny, sizeof tiny));
}

TEST(UserDesktopTest, TheInputDesktopFollowsTheSessionsLock) {
  if (!systest::IsRoot()) GTEST_SKIP() << "only root may open the logon desktop";
  TempRoot root;
  WriteTable(1, false, 0, "");
  EXPECT_FALSE(IsInputDesktopSecure());
  EXPECT_TRUE(IsThreadOnInputDesktop(true));
  EXPECT_EQ(ThreadDesktopName(), "Default");

  ASSERT_TRUE(LockWorkstation());
  EXPECT_TRUE(win::IsSessionLocked(1));
  EXPECT_TRUE(IsInputDesktopSecure());
  EXPECT_FALSE(IsThreadOnInputDesktop(true));
  ASSERT_TRUE(SelectDesktop(nullptr, false));
  EXPECT_EQ(ThreadDesktopName(), "Winlogon");
  EXPECT_TRUE(IsThreadOnInputDesktop(false));
  // Another thread keeps its own desktop.
  std::string other;
  std::thread([&] { other = ThreadDesktopName(); }).join();
  EXPECT_EQ(other, "Default");

  ASSERT_EQ(win::SetSessionLocked(1, false), 0u);
  EXPECT_FALSE(IsInputDesktopSecure());
  // The server's default host locks through the same call (the last viewer left with "lock").
  vncServerOnlyHost().LockWorkstation();
  EXPECT_TRUE(IsInputDesktopSecure());
  ASSERT_EQ(win::SetSessionLocked(1, false), 0u);
  EXPECT_FALSE(IsThreadOnInputDesktop(true));
  ASSERT_TRUE(SelectDesktop(nullptr, true));
  EXPECT_EQ(ThreadDesktopName(), "Default");
  EXPECT_FALSE(SelectDesktop("NoSuchDesktop", true));
  EXPECT_EQ(ThreadDesktopName(), "Default");

  // A thread acting for another account cannot open the logon desktop: locked, it is secure and
  // cannot be selected.
  ASSERT_TRUE(LockWorkstation());
  int result = -1;
  std::thread([&] {
    if (!win::ImpersonateLoggedOnUser(win::TokenForAccount(systest::kNobody))) return;
    if (!IsInputDesktopSecure()) result = 1;
    else if (SelectDesktop(nullptr, true)) result = 2;
    else if (IsThreadOnInputDesktop(true)) result = 3;
    else result = ThreadDesktopName() == "Default" ? 0 : 4;
    win::RevertToSelf();
  }).join();
  EXPECT_EQ(result, 0);
}

// The stand-in for the program: writes its identity, arguments and session to a file.
std::string WriteStandIn(const std::string& folder) {
  const std::string path = folder + "/stand-in";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "out=" << folder << "/out.$$\n"
                      << "{ id -u; id -g; echo \"$0\"; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; "
                      << "echo \"$HALVEK_SESSION\"; echo \"$HOME\"; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// The first finished record of the stand-in, waited for at most 20 s.
std::vector<std::string> WaitForRecord(const std::string& folder) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("out.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      std::ifstream in(entry.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::filesystem::remove(entry.path());
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(UserDesktopTest, LaunchVisorStartsTheProgramAsTheSessionUserWithTheFilteredId) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  const std::string folder = root.Path() + "/visor";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const std::string program = WriteStandIn(folder);
  SetVisorProgram(program);
  win::SessionTable table;
  table.console = 1;
  table.sessions = {{1, false, 0, ""}, {3, true, user.Uid(), user.Name()}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  setenv("HALVEK_SESSION", "3", 1);

  struct Case {
    std::string id;
    std::string kept;  // empty: refused
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"#12 34-5", "#12345"},
      {"##7", "#7"},
      {"1#2", "12"},
      {"12345678901234567890123", "12345678901234567890"},
      {"#1234567890123456789012", "#1234567890123456789"},
      {"abc", ""},
      {"", ""},
      {"\"; rm -rf /", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const bool started = HalvekLaunchVisor(c.id);
    ASSERT_EQ(started, !c.kept.empty());
    if (!started) continue;
    const std::vector<std::string> record = WaitForRecord(folder);
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(record[0], std::to_string(user.Uid()));
    EXPECT_EQ(record[1], std::to_string(user.Gid()));
    EXPECT_EQ(record[2], program);
    EXPECT_EQ(record[3], "2");
    EXPECT_EQ(record[4], "-halvekvisor");
    EXPECT_EQ(record[5], c.kept);
    EXPECT_EQ(record[6], "3");
    EXPECT_EQ(record[7], user.Home());
  }

  // A session without a logged-on user starts nothing.
  setenv("HALVEK_SESSION", "1", 1);
  EXPECT_FALSE(HalvekLaunchVisor("123"));
  unsetenv("HALVEK_SESSION");
  SetVisorProgram("");
}

win::LRESULT PlainProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) { return win::DefWindowProc(h, m, w, l); }

win::HWND MakeTopWindow(const char* className) {
  win::WNDCLASS wc;
  wc.lpfnWndProc = &PlainProc;
  wc.lpszClassName = className;
  win::RegisterClass(wc);
  return win::CreateWindowEx(0, className, className, 0, 0, 0, 10, 10, nullptr, 0, nullptr);
}

// The first posted message of that number to hwnd, waited for at most 10 s.
bool TakePosted(win::HWND hwnd, win::UINT message, win::MSG& msg) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (win::PeekMessage(&msg, hwnd, message, message, win::PM_REMOVE)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(UserDesktopTest, AddClientReachesTheTrayOrShowsTheWarning) {
  TempRoot root;
  win::MessageBoxScript script;
  EXPECT_FALSE(PostAddClientToTray());
  std::vector<win::MessageBoxRecord> boxes = script.Records();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, LoadUiString(IDS_NO_INSTANCE_CONTACTED));
  EXPECT_EQ(boxes[0].text, "No existing instance of Halvek Remote could be contacted");
  EXPECT_EQ(boxes[0].caption, "Orvane");
  EXPECT_EQ(boxes[0].type & win::MB_ICONMASK, win::MB_ICONWARNING);

  win::HWND tray = MakeTopWindow("Orvane Tray Icon");
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(PostAddClientToTray());
  win::MSG msg{};
  ASSERT_TRUE(TakePosted(tray, g_msgAddClient, msg));
  EXPECT_EQ(msg.wParam, 1111u);
  EXPECT_EQ(msg.lParam, 1111);
  EXPECT_EQ(script.Records().size(), 1u);
  win::DestroyWindow(tray);
}

TEST(UserDesktopTest, CtrlAltDelPostsTheHotKeyToEveryTopLevelWindow) {
  if (!systest::IsRoot()) GTEST_SKIP() << "only root may open the logon desktop";
  TempRoot root;
  win::HWND first = MakeTopWindow("HalvekCadTestA");
  win::HWND second = MakeTopWindow("HalvekCadTestB");
  ASSERT_TRUE(SimulateCtrlAltDel());
  for (win::HWND hwnd : {first, second}) {
    win::MSG msg{};
    ASSERT_TRUE(TakePosted(hwnd, win::WM_HOTKEY, msg));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 0x002E0003);  // MOD_CONTROL | MOD_ALT, VK_DELETE
  }
  // The calling thread's desktop did not change.
  EXPECT_EQ(ThreadDesktopName(), "Default");
  // Without the right to the logon desktop nothing is posted: the ctrl-alt-del thread starts with
  // the identity of the thread that asks.
  bool posted = true;
  std::thread([&] {
    if (!win::ImpersonateLoggedOnUser(win::TokenForAccount(systest::kNobody))) return;
    posted = SimulateCtrlAltDel();
    win::RevertToSelf();
  }).join();
  EXPECT_FALSE(posted);
  win::MSG msg{};
  EXPECT_FALSE(win::PeekMessage(&msg, first, win::WM_HOTKEY, win::WM_HOTKEY, win::PM_REMOVE));
  win::DestroyWindow(first);
  win::DestroyWindow(second);
}

TEST(UserDesktopTest, AdministratorAndElevation) {
  TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  TempRoot root;
  WriteTable(1, true, user.Uid(), user.Name());
  EXPECT_TRUE(IsUserAdmin());
  EXPECT_TRUE(IsProcessElevated());
  win::Token token;
  EXPECT_EQ(OpenUserToken(&token), 2);
  EXPECT_EQ(token.Uid(), 0u);
  {
    ServiceMode service;
    // The session's user, an account without administrator groups.
    EXPECT_EQ(OpenUserToken(&token), 2);
    EXPECT_EQ(token.Uid(), user.Uid());
    EXPECT_FALSE(IsUserAdmin());
    EXPECT_TRUE(IsProcessElevated());
  }
  EXPECT_EQ(systest::InChild([] { return IsProcessElevated() || IsUserAdmin() ? 1 : 0; }, true), 0);
}

}  // namespace
