// Windows across processes: real child processes find the test's windows and send to them, and the
// test finds theirs, over the sockets published under a temporary root folder.
#include "win/ui/RemoteWindows.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/ui/Errors.h"
#include "win/ui/RemoteWire.h"
#include "win/ui/WindowRecords.h"

// Exercises finding, sending and posting between windows of separate processes, including who may
// reach whom and what happens when a process dies. Child spawns the helper program and talks to it
// over pipes; RunChild wraps it for commands that print their result and end, while a "window"
// child stays up until it is killed. For traffic towards this process, a LoopThread serves a
// window whose Recording handler fills an Inbox, and the test thread compares that with the lines
// the child printed. A "window" child must have printed "ready" before anything looks for its
// window. The last test skips the helper and writes raw bytes to a window's socket.
extern char** environ;

namespace {

using namespace uitest;

// ReadLine spends this in rounds of at most 100 ms, so 200 rounds. A read uses up a round too,
// which makes 20 s the upper bound of the wait.
constexpr int kLineLimitMs = 20000;

// A child program with a pipe on its stdin (closing it ends a "window" child) and one on its stdout.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of children spawned later. A sibling holding a copy of
    // this stdin's write end would stop the child from seeing end of file when we close ours. The
    // adddup2 copies at 0 and 1 do not carry the flag, so the child keeps those.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The program path goes in before pointers are collected, since inserting moves the strings.
    args.insert(args.begin(), HALVEK_REMOTE_CHILD);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, the child holds the write end of its output, and its exit
    // shows up in ReadLine as end of file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Also runs when a failed ASSERT leaves the test early, so a window child does not outlive its
  // test.
  ~Child() {
    Kill();
    close(stdout_);
  }

  // The next line of its output; empty when none came in time or it ended.
  std::string ReadLine() {
    for (int rounds = 0; rounds < kLineLimitMs / 100; ++rounds) {
      // The buffer is searched before polling, because one read can bring several lines. After
      // "ab\ncd\n" arrives, the first call returns "ab" and the next returns "cd" without touching
      // the pipe.
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      // At end of file an unfinished last line is dropped, not returned.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }

  // May be called repeatedly: pid_ turns -1 after the first call, so the destructor cannot signal
  // a pid that the system has since given to another process.
  void Kill() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    kill(pid_, SIGKILL);
    // Reaping waits for the death to be complete, so a test may search for the window straight
    // afterwards and expect it gone.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  DWORD pid() const { return static_cast<DWORD>(pid_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Runs a one-shot child to its end and gives its output lines.
std::vector<std::string> RunChild(std::vector<std::string> args) {
  // An empty string ends the loop, whether it stands for end of output, a timeout or a blank line.
  // The exit status is not looked at, so callers judge a run by its lines.
  Child child(std::move(args));
  std::vector<std::string> lines;
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
  return lines;
}

class RemoteWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children that drop to another account must reach the session folder, which root makes.
    chmod(root_.path().c_str(), 0755);
    std::string folder;
    ASSERT_EQ(detail::EnsureWindowsFolder(folder), ERROR_SUCCESS);
  }
  static bool IsRoot() { return geteuid() == 0; }
  std::string Pid() const { return std::to_string(getpid()); }

  // Declared before root_, so it is destroyed after it and still covers the removal of the root.
  Watchdog watchdog_{std::chrono::seconds(100)};
  TempRoot root_;
};

// Messages a window received, from any thread.
struct Inbox {
  // The handler writes on the window's thread while the test reads on its own, so fields are read
  // under this lock while messages may still arrive.
  std::mutex lock;
  std::vector<UINT> messages;
  std::vector<unsigned char> lastData;
  ULONG_PTR lastDwData = 0;
  bool senderKnown = false;
  DWORD senderPid = 0;
  DWORD senderUid = 0;
  // Takes the lock itself. Calling it with the lock already held would deadlock, as std::mutex is
  // not recursive.
  int count(UINT message) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
  }
};

// The handler keeps a reference, so the Inbox must outlive the window. Tests declare it before the
// LoopThread for that reason.
Handler Recording(Inbox& inbox) {
  return [&inbox](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // System messages other than WM_COPYDATA get the default treatment and are not recorded, so
    // the counts cover just what the tests send.
    if (message < WM_USER && message != WM_COPYDATA) return DefWindowProc(hwnd, message, wParam, lParam);
    std::lock_guard<std::mutex> guard(inbox.lock);
    inbox.messages.push_back(message);
    if (message == WM_COPYDATA) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
      // Copied out because the sender's data is only valid while the message is being handled. For
      // size 0 the range is empty and lastData is cleared.
      inbox.lastData.assign(bytes, bytes + copy->cbData);
      inbox.lastDwData = copy->dwData;
      inbox.senderKnown = GetCopyDataSender(copy, &inbox.senderPid, &inbox.senderUid) != FALSE;
      // Three bytes give 6 + 2^40. A reply cut to 32 bits would come back as 6 and fail the
      // comparison.
      return static_cast<LRESULT>(copy->cbData) * 2 + (LRESULT{1} << 40);  // wider than 32 bits
    }
    return static_cast<LRESULT>(wParam) * 2;
  };
}

TEST_F(RemoteWindows, AChildFindsTheParentsWindowByClassAndTitle) {
  Inbox inbox;
  LoopThread loop(Recording(inbox));
  ASSERT_TRUE(SetWindowText(loop.hwnd(), "Tray"));
  struct Case {
    const char* className;
    const char* title;
    bool found;
  } cases[] = {
      {kHandlerClass, "-", true},
      {"halvektesthandlerwindow", "-", true},  // class names ignore case
      {kHandlerClass, "Tray", true},
      {kHandlerClass, "tray", false},           // titles do not
      {"NoSuchClass", "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.className) + " / " + c.title);
    const auto lines = RunChild({"find", c.className, c.title});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.found ? "found " + Pid() : "none");
  }
  // A process of another session does not see it.
  setenv("HALVEK_SESSION", "2", 1);
  // The child takes its environment at spawn, so the session set just before reaches it. It is
  // unset before the check, so later children are back in the usual session.
  const auto lines = RunChild({"find", kHandlerClass, "-"});
  unsetenv("HALVEK_SESSION");
  EXPECT_EQ(lines, std::vector<std::string>{"none"});
}

TEST_F(RemoteWindows, CopyDataArrivesIntactAndTheResultComesBack) {
  Inbox inbox;
  LoopThread loop(Recording(inbox));
  // Covers no data at all, a single byte, sizes around and beyond 64 KiB boundaries of interest,
  // and exactly the largest size allowed.
  const std::size_t sizes[] = {0, 1, 255, 4096, 65539, detail::kMaxRemoteCopyData};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto lines = RunChild({"copydata", kHandlerClass, std::to_string(size)});
    ASSERT_EQ(lines.size(), 1u);
    const long long expected = static_cast<long long>(size) * 2 + (1LL << 40);
    EXPECT_EQ(lines[0], "result " + std::to_string(expected) + " error 0");
    std::lock_guard<std::mutex> guard(inbox.lock);
    ASSERT_EQ(inbox.lastData.size(), size);
    for (std::size_t b = 0; b < size; ++b) {
      // ASSERT, not EXPECT, so a corrupt block reports its first bad byte instead of one failure
      // per byte.
      ASSERT_EQ(inbox.lastData[b], static_cast<unsigned char>((b * 31 + 7) & 0xFF)) << "byte " << b;
    }
    EXPECT_EQ(inbox.lastDwData, 77u);
    EXPECT_TRUE(inbox.senderKnown);
    EXPECT_EQ(inbox.senderUid, geteuid());
  }
  // One byte over the limit is refused by the sender, and nothing arrives.
  const int before = inbox.count(WM_COPYDATA);
  const auto lines = RunChild({"copydata", kHandlerClass, std::to_string(detail::kMaxRemoteCopyData + 1)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "result 0 error " + std::to_string(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(inbox.count(WM_COPYDATA), before);
}

TEST_F(RemoteWindows, PlainMessagesAreSentAndPosted) {
  Inbox inbox;
  LoopThread loop(Recording(inbox));
  auto lines = RunChild({"send", kHandlerClass, std::to_string(WM_USER + 1), "21"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "result 42 error 0");
  lines = RunChild({"post", kHandlerClass, std::to_string(WM_USER + 2), "5"});
  ASSERT_EQ(lines.size(), 1u);
  // A post reports that the message was queued, hence 1 and not the handler's 5 * 2.
  EXPECT_EQ(lines[0], "result 1 error 0");
  // Nothing tells the test when a posted message is handled, so it looks every 10 ms for about 2
  // s.
  for (int i = 0; i < 200 && inbox.count(WM_USER + 2) == 0; ++i) Sleep(10);  // the post is served by the loop
  EXPECT_EQ(inbox.count(WM_USER + 2), 1);

  // A system message with plain values goes through; one whose lParam would be a pointer into the
  // sender's memory is refused, sent or posted, and the window is untouched.
  ASSERT_TRUE(SetWindowText(loop.hwnd(), "kept"));
  const std::string refused = "result 0 error " + std::to_string(ERROR_INVALID_PARAMETER);
  // WM_COMMAND falls to DefWindowProc, which gives 0. Only the error value tells this success from
  // a refusal, which also has result 0.
  EXPECT_EQ(RunChild({"send", kHandlerClass, std::to_string(WM_COMMAND), "3"}),
            std::vector<std::string>{"result 0 error 0"});
  EXPECT_EQ(RunChild({"send", kHandlerClass, std::to_string(WM_SETTEXT), "0"}), std::vector<std::string>{refused});
  EXPECT_EQ(RunChild({"post", kHandlerClass, std::to_string(WM_GETTEXT), "64"}), std::vector<std::string>{refused});
  char title[16];
  GetWindowText(loop.hwnd(), title, sizeof title);
  EXPECT_STREQ(title, "kept");
}

TEST_F(RemoteWindows, ARootWindowTakesFromOtherAccountsOnlyWhatItLetThrough) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run a child as another account";
  Inbox inbox;
  LoopThread loop(Recording(inbox));
  // Must come before the first child of the other account, which would otherwise be denied as at
  // the end of this test.
  ASSERT_TRUE(ChangeWindowMessageFilterEx(loop.hwnd(), WM_COPYDATA, MSGFLT_ALLOW, nullptr));
  const std::string denied = "result 0 error " + std::to_string(ERROR_ACCESS_DENIED);

  auto lines = RunChild({"--uid", "65534", "copydata", kHandlerClass, "3"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "result " + std::to_string(6 + (1LL << 40)) + " error 0");
  {
    std::lock_guard<std::mutex> guard(inbox.lock);
    EXPECT_TRUE(inbox.senderKnown);
    EXPECT_EQ(inbox.senderUid, 65534u);  // the receiver learns who sent it
  }
  lines = RunChild({"--uid", "65534", "send", kHandlerClass, std::to_string(WM_USER + 1), "3"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], denied);
  lines = RunChild({"--uid", "65534", "post", kHandlerClass, std::to_string(WM_USER + 2), "3"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], denied);

  // Root itself is not filtered; withdrawing the permission closes it again for others.
  lines = RunChild({"send", kHandlerClass, std::to_string(WM_USER + 1), "3"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "result 6 error 0");
  ASSERT_TRUE(ChangeWindowMessageFilterEx(loop.hwnd(), WM_COPYDATA, MSGFLT_DISALLOW, nullptr));
  lines = RunChild({"--uid", "65534", "copydata", kHandlerClass, "3"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], denied);

  // The process-wide filter lets a message through to every window.
  ASSERT_TRUE(ChangeWindowMessageFilter(WM_USER + 1, MSGFLT_ADD));
  lines = RunChild({"--uid", "65534", "send", kHandlerClass, std::to_string(WM_USER + 1), "4"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "result 8 error 0");
  ASSERT_TRUE(ChangeWindowMessageFilter(WM_USER + 1, MSGFLT_REMOVE));
  lines = RunChild({"--uid", "65534", "send", kHandlerClass, std::to_string(WM_USER + 1), "4"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], denied);

  // The totals show that denied messages never reached the handler: one WM_COPYDATA from the
  // allowed run, two WM_USER+1 from root and from the process-wide filter, and no post.
  EXPECT_EQ(inbox.count(WM_COPYDATA), 1);
  EXPECT_EQ(inbox.count(WM_USER + 1), 2);
  EXPECT_EQ(inbox.count(WM_USER + 2), 0);
}

TEST_F(RemoteWindows, AnotherAccountsWindowIsOutOfReachButRootReachesIt) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run children as other accounts";
  Child owner({"--uid", "65534", "window", "HalvekRemoteUser", "user"});
  ASSERT_EQ(owner.ReadLine(), "ready");
  // A different unprivileged account finds nothing, while the owner's own account, next, gets the
  // owner's pid.
  EXPECT_EQ(RunChild({"--uid", "65533", "find", "HalvekRemoteUser", "-"}), std::vector<std::string>{"none"});
  EXPECT_EQ(RunChild({"--uid", "65534", "find", "HalvekRemoteUser", "-"}),
            std::vector<std::string>{"found " + std::to_string(owner.pid())});
  HWND hwnd = FindWindow("HalvekRemoteUser", "user");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 8, 0), 16);
}

TEST_F(RemoteWindows, AWindowOfAKilledProcessIsNotFound) {
  Child child({"window", "HalvekRemoteDead", "dead"});
  ASSERT_EQ(child.ReadLine(), "ready");
  HWND hwnd = FindWindow("HalvekRemoteDead", nullptr);
  ASSERT_NE(hwnd, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(pid, child.pid());
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 4, 0), 8);

  child.Kill();
  // The handle found earlier is kept on purpose: the search must miss the dead window, and sending
  // to the stale handle must fail with an error instead of waiting.
  EXPECT_EQ(FindWindow("HalvekRemoteDead", nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 4, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessage(hwnd, WM_USER + 1, 4, 0));
  // Its leftovers were cleared away by the search.
  for (const auto& e : std::filesystem::directory_iterator(detail::WindowsFolderPath())) {
    // rfind with position 0 matches only at the start of the name, so npos means the file does not
    // begin with the dead pid and a dash. The dash keeps pid 12 from matching files of pid 123.
    EXPECT_EQ(e.path().filename().string().rfind(std::to_string(pid) + "-", 0), std::string::npos) << e.path();
  }
}

TEST_F(RemoteWindows, SeveralWindowsOfOneClassGiveTheOldestLivingOne) {
  Child a({"window", "HalvekRemoteShared", "a"});
  // Waiting for "ready" before starting the next child fixes the order of age as a, b, c.
  ASSERT_EQ(a.ReadLine(), "ready");
  Child b({"window", "HalvekRemoteShared", "b"});
  ASSERT_EQ(b.ReadLine(), "ready");
  Child c({"window", "HalvekRemoteShared", "c"});
  ASSERT_EQ(c.ReadLine(), "ready");
  auto pidOf = [](HWND hwnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    return pid;
  };
  EXPECT_EQ(pidOf(FindWindow("HalvekRemoteShared", nullptr)), a.pid());
  EXPECT_EQ(pidOf(FindWindow("HalvekRemoteShared", "c")), c.pid());
  a.Kill();
  EXPECT_EQ(pidOf(FindWindow("HalvekRemoteShared", nullptr)), b.pid());
  b.Kill();
  EXPECT_EQ(pidOf(FindWindow("HalvekRemoteShared", nullptr)), c.pid());
  // A window of this process made later is younger than c's.
  Inbox inbox;
  HWND own = nullptr;
  {
    WNDCLASS wc;
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "HalvekRemoteShared";
    ASSERT_NE(RegisterClass(wc), 0);
    own = CreateWindowEx(0, "HalvekRemoteShared", "own", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
    ASSERT_NE(own, nullptr);
  }
  // Being in the same process gives no precedence: c's window is older and still wins over our
  // own.
  EXPECT_EQ(pidOf(FindWindow("HalvekRemoteShared", nullptr)), c.pid());
  c.Kill();
  EXPECT_EQ(FindWindow("HalvekRemoteShared", nullptr), own);
  DestroyWindow(own);
  EXPECT_EQ(FindWindow("HalvekRemoteShared", nullptr), nullptr);
}

TEST_F(RemoteWindows, ASenderServesSendsToItselfWhileItWaitsAndTimeOutsBoundTheWait) {
  Handler handler = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) * 2;
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  // No loop runs for this window, so a message to it can only be served while this thread waits
  // inside SendMessage.
  HWND own = MakeWindow(&handler);  // on this thread, which is busy sending below
  ASSERT_NE(own, nullptr);
  Child child({"window", "HalvekRemotePeer", "peer"});
  ASSERT_EQ(child.ReadLine(), "ready");
  HWND peer = FindWindow("HalvekRemotePeer", nullptr);
  ASSERT_NE(peer, nullptr);
  // The peer handles 5 by sending WM_USER+1 back to our window, which answers 10, and adds 1. If
  // the waiting sender did not serve that call, each side would wait for the other.
  EXPECT_EQ(SendMessage(peer, WM_USER + 3, 5, 0), 11);  // 5 * 2 from our window, + 1

  // Starts at 99 so that the 0 checked below proves the timed-out call wrote to it.
  DWORD_PTR result = 99;
  SetLastError(0);
  // The peer sleeps 3 s before it answers, far longer than the 100 ms allowed.
  EXPECT_EQ(SendMessageTimeout(peer, WM_USER + 4, 0, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  // Data that did not come from another process has no remote sender.
  COPYDATASTRUCT local{1, 0, nullptr};
  EXPECT_FALSE(GetCopyDataSender(&local, nullptr, nullptr));
  DestroyWindow(own);
}

// Connects to a window's socket the way another process would.
int ConnectTo(HWND hwnd) {
  // The handle's numeric value is the key that, with the pid, names the window's socket file.
  const auto key = reinterpret_cast<std::uintptr_t>(hwnd);
  const std::string path =
      detail::WindowsFolderPath() + "/" + detail::RecordBaseName(static_cast<DWORD>(getpid()), key) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

TEST_F(RemoteWindows, AMalformedRequestDropsOnlyItsConnection) {
  Inbox inbox;
  LoopThread loop(Recording(inbox));
  detail::RemoteRequest request;
  request.kind = detail::RemoteKind::Send;
  request.handle = reinterpret_cast<std::uintptr_t>(loop.hwnd());
  request.message = WM_USER + 1;
  // The cases below patch this valid encoding by offset: magic at 0, kind at 4, data length at 48,
  // four bytes each. A change to the wire layout must be carried over to them. Their strings pass
  // an explicit length of 4 because the bytes include zeros.
  const std::string good = detail::EncodeRequest(request);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad magic", "XXXX" + good.substr(4)},
      {"bad kind", good.substr(0, 4) + std::string("\x09\0\0\0", 4) + good.substr(8)},
      // Bytes claimed beyond the limit, refused before anything is allocated or read.
      {"data too long", good.substr(0, 48) + std::string("\x01\x00\x10\x00", 4) + good.substr(52)},
      {"bytes with a plain message", good.substr(0, 48) + std::string("\x01\0\0\0", 4) + good.substr(52) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectTo(loop.hwnd());
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    pollfd p{fd, POLLIN, 0};
    // A server that kept waiting for more bytes would leave the socket silent and fail here after
    // 10 s.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char reply[64];
    EXPECT_LE(read(fd, reply, sizeof reply), 0);  // closed (or reset, with bytes unread) without a reply
    close(fd);
  }
  EXPECT_EQ(inbox.count(WM_USER + 1), 0);
  // The window still serves well-formed requests.
  EXPECT_EQ(RunChild({"send", kHandlerClass, std::to_string(WM_USER + 1), "2"}),
            std::vector<std::string>{"result 4 error 0"});
}

}  // namespace
