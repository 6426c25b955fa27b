// The pipe listener with real pipe clients: records both ways, who may connect (other accounts from
// forked children that change user), closing that wakes a blocked accept, and a second listener.
#include "gateway/internal/ipc/listener.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/ipc/pipe_conn.h"
#include "win/sys/PipeConnection.h"
#include "win/sys/Sessions.h"

namespace {

using namespace std::chrono_literals;
using AcceptResult = wire::Result<std::unique_ptr<wire::Stream>>;

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kOtherUser = 65533;

class IpcListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/ipc-listener-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Other accounts must reach root/pipes, or a refusal would prove nothing about the listener.
    ASSERT_EQ(chmod(dir, 0755), 0);
    setenv("HALVEK_ROOT", dir, 1);
    unsetenv("HALVEK_SESSION");
    name_ = "\\\\.\\pipe\\Strovin";
  }
  void TearDown() override {
    unsetenv("HALVEK_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A client end as the gateway's own stream type, so both sides speak through ipc::Read.
  std::unique_ptr<ipc::PipeConn> Connect() {
    std::unique_ptr<win::PipeConnection> c;
    if (win::ConnectPipe(name_, c) != win::ERROR_SUCCESS) return nullptr;
    return std::make_unique<ipc::PipeConn>(std::move(c), name_);
  }

  // Accept in another task; the future is waited on with a bound.
  static std::future<AcceptResult> AcceptAsync(ipc::Listener& listener) {
    return std::async(std::launch::async, [&listener] { return listener.Accept(); });
  }

  std::string root_;
  std::string name_;
};

// Forks a child that becomes `uid`, connects, sends a hello and waits for one record back.
// Its exit status: 0 answered, 5 refused at connect, 6 refused after connect, other codes for faults.
// With keepRights the child keeps the right to pass file permissions (CAP_DAC_OVERRIDE), so the
// socket's mode lets it through and only the listener's own check of its credentials can refuse it.
pid_t ForkClientAs(std::uint32_t uid, const std::string& name, bool keepRights = false) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (keepRights && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(93);
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
  if (keepRights) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (syscall(SYS_capset, &header, data) != 0) _exit(93);
  }
  alarm(30);  // a child that hangs must not outlive the test
  std::unique_ptr<win::PipeConnection> c;
  const win::DWORD rc = win::ConnectPipe(name, c);
  if (rc == win::ERROR_ACCESS_DENIED) _exit(5);
  if (rc != win::ERROR_SUCCESS) _exit(91);
  ipc::PipeConn conn(std::move(c), name);
  if (ipc::Write(conn, ipc::IpcHello, "Halvek/1 Orvane 2.43b")) _exit(6);
  auto answer = ipc::Read(conn);
  if (!answer.ok()) _exit(6);
  _exit(answer->code == ipc::IpcClose ? 0 : 92);
}

std::optional<int> WaitChild(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {  // up to 20 s
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST_F(IpcListenerTest, ClientAndListenerExchangeRecords) {
  auto listener = ipc::Listen(name_);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  EXPECT_EQ((*listener)->Addr(), name_);

  std::thread client([this] {
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(ipc::Write(*conn, ipc::IpcHello, "Halvek/1 Orvane 2.43b"));
    EXPECT_FALSE(ipc::Write(*conn, ipc::IpcGetSettings, ""));
    for (const char* expected : {"ClientID:", "NumericID:0", "Version:Strovin 0.4.0", "Protocol:1", ""}) {
      auto r = ipc::Read(*conn);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->code, ipc::IpcVar);
      EXPECT_EQ(r->payload, expected);
    }
    EXPECT_FALSE(ipc::Write(*conn, ipc::IpcClose, ipc::kCloseTag));
    conn->Close();
  });

  auto accepted = AcceptAsync(**listener);
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  AcceptResult conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  wire::Stream& s = **conn;
  EXPECT_EQ(s.RemoteAddr(), name_);
  EXPECT_EQ(s.LocalAddr(), name_);
  EXPECT_FALSE(s.SetReadDeadline(wire::Clock::now()));  // accepted and without effect
  EXPECT_EQ(dynamic_cast<ipc::PipeConn&>(s).Peer().uid, static_cast<std::uint32_t>(geteuid()));

  auto hello = ipc::Read(s);
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->code, ipc::IpcHello);
  EXPECT_TRUE(hello->payload.starts_with(ipc::kProtocolPrefix));
  auto get = ipc::Read(s);
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->code, ipc::IpcGetSettings);
  auto list = ipc::Vars({{"ClientID", ""}, {"NumericID", "0"}, {"Version", "Strovin 0.4.0"}, {"Protocol", "1"}});
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(s.WriteText(*list).err);
  auto close = ipc::Read(s);
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->code, ipc::IpcClose);
  EXPECT_EQ(close->payload, "HK_GATE_CLOSED");
  // The client hung up: a clean end, then writes fail with the closed-pipe error.
  EXPECT_TRUE(ipc::Read(s).error().Is(wire::ErrorKind::Eof));
  client.join();
  wire::IoResult w;
  for (int i = 0; i < 100 && !w.err; ++i) w = s.WriteText(std::string(65536, 'x'));
  EXPECT_EQ(w.err.Message(), "io: read/write on closed pipe");
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(ipc::Read(s).error().Is(wire::ErrorKind::Closed));
  EXPECT_FALSE((*listener)->Close());
}

// A client that came before Accept was called waits in the queue and is accepted.
TEST_F(IpcListenerTest, ClientThatCameBeforeAcceptIsAccepted) {
  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(ipc::Write(*client, ipc::IpcConnect, "123456789"));
  auto accepted = AcceptAsync(**listener);
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  AcceptResult conn = accepted.get();
  ASSERT_TRUE(conn.ok());
  auto r = ipc::Read(**conn);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, ipc::IpcConnect);
  EXPECT_EQ(r->payload, "123456789");
}

TEST_F(IpcListenerTest, ClosingTheListenerWakesAPendingAccept) {
  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok());
  auto accepted = AcceptAsync(**listener);
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);  // nobody came: still waiting
  EXPECT_FALSE((*listener)->Close());
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  AcceptResult r = accepted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(wire::ErrorKind::Closed));
  EXPECT_TRUE((*listener)->Accept().error().Is(wire::ErrorKind::Closed));
  EXPECT_FALSE((*listener)->Close());  // idempotent

  // Nothing of the closed listener stays: clients find no pipe and the name can be taken again.
  EXPECT_EQ(win::WaitNamedPipe(name_.c_str(), 0), win::FALSE);
  EXPECT_EQ(Connect(), nullptr);
  EXPECT_TRUE(ipc::ListenPipe(name_).ok());
}

TEST_F(IpcListenerTest, SecondListenerOfTheNameFails) {
  auto first = ipc::ListenPipe(name_);
  ASSERT_TRUE(first.ok());
  auto second = ipc::Listen(name_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "el pipe ya existe: otra copia de Strovin (u otro programa) lo está usando");

  auto bad = ipc::Listen("\\\\.\\pipe\\");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("crear \\\\.\\pipe\\: ")) << bad.error().Message();
  EXPECT_FALSE(ipc::Listen("127.0.0.1:5940").ok());
}

// Closing a connection from another task wakes its blocked read with the closed-connection error.
TEST_F(IpcListenerTest, CloseWakesABlockedRead) {
  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  AcceptResult conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  auto read = std::async(std::launch::async, [&] { return ipc::Read(**conn); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE((*conn)->Close());
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(read.get().error().Is(wire::ErrorKind::Closed));
  // The client sees the end of the conversation.
  EXPECT_TRUE(ipc::Read(*client).error().Is(wire::ErrorKind::Eof));
}

TEST(IpcAccessRuleTest, AdmitsRootSelfAndSessionUser) {
  ipc::AccessRule user{1000, std::nullopt};
  EXPECT_TRUE(user.Admits(0));
  EXPECT_TRUE(user.Admits(1000));
  EXPECT_FALSE(user.Admits(1001));
  ipc::AccessRule system{0, 1000};
  EXPECT_TRUE(system.Admits(0));
  EXPECT_TRUE(system.Admits(1000));
  EXPECT_FALSE(system.Admits(1001));
  ipc::AccessRule alone{0, std::nullopt};
  EXPECT_FALSE(alone.Admits(1000));
}

TEST_F(IpcListenerTest, ClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok());
  const pid_t child = ForkClientAs(kNobody, name_);
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitChild(child), 5);
  // Nothing reached Accept: it is still waiting when the listener closes.
  auto accepted = AcceptAsync(**listener);
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  (*listener)->Close();
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(accepted.get().error().Is(wire::ErrorKind::Closed));
}

// Credentials are checked again on accept: an account the socket's mode did not stop is still refused.
TEST_F(IpcListenerTest, AcceptRefusesAClientOfAnotherUserThatGotThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok());
  const pid_t child = ForkClientAs(kNobody, name_, true);
  ASSERT_GT(child, 0);
  auto accepted = AcceptAsync(**listener);
  const std::optional<int> status = WaitChild(child);
  if (status == 93) {
    (*listener)->Close();
    GTEST_SKIP() << "this machine does not let a child keep CAP_DAC_OVERRIDE";
  }
  EXPECT_EQ(status, 6);  // connected, then the listener hung up on it
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  (*listener)->Close();
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(accepted.get().error().Is(wire::ErrorKind::Closed));
}

// As root, the user logged on in the gateway's session is admitted; another account is not.
TEST_F(IpcListenerTest, RootAdmitsTheUserOfItsSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as the system account";
  win::SessionTable table;
  table.console = 1;
  table.sessions.push_back({1, true, kNobody, "nobody"});
  ASSERT_EQ(win::WriteSessionTable(table), win::ERROR_SUCCESS);
  EXPECT_EQ(ipc::AccessRule::ForProcess().sessionUser, std::optional<std::uint32_t>(kNobody));

  auto listener = ipc::ListenPipe(name_);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const pid_t other = ForkClientAs(kOtherUser, name_);
  ASSERT_GT(other, 0);
  EXPECT_EQ(WaitChild(other), 5);

  const pid_t user = ForkClientAs(kNobody, name_);
  ASSERT_GT(user, 0);
  auto accepted = AcceptAsync(**listener);
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  AcceptResult conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(dynamic_cast<ipc::PipeConn&>(**conn).Peer().uid, kNobody);
  auto hello = ipc::Read(**conn);
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->code, ipc::IpcHello);
  EXPECT_FALSE(ipc::Write(**conn, ipc::IpcClose, ipc::kCloseTag));
  EXPECT_EQ(WaitChild(user), 0);
}

}  // namespace
