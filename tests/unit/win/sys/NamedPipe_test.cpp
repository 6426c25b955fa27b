// Named pipes: records between two processes, the errors of a missing or vanished server, peer
// credentials, waking blocked calls with Close, a full queue, long root paths and who may connect.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/win/sys/SysTestSupport.h"
#include "win/sys/SysFiles.h"
#include "win/sys/PipeServer.h"

namespace {

using namespace win;
using systest::Helper;
using systest::TempRoot;

// Runs both ends of a pipe under a temporary root: PipeServer::Create claims a name, ConnectPipe
// joins it, and Accept hands the server its end. Connecting succeeds while the connection still
// waits in the queue, which lets one thread connect first and accept afterwards. The pipe carries
// plain bytes, so SendRecord and ReadRecord frame text with a four-byte length. Where a second
// process matters, a helper program echoes records or a child process connects or serves as
// another account.
constexpr const char* kPipe = "\\\\.\\pipe\\Strovin";

// Sends the length in the machine's own byte order, which suits two processes on one machine, and
// stops at the first error so that no text follows a length that failed.
DWORD SendRecord(PipeConnection& c, const std::string& text) {
  const std::uint32_t len = static_cast<std::uint32_t>(text.size());
  if (DWORD rc = c.Write(&len, 4); rc != 0) return rc;
  return c.Write(text.data(), len);
}

// A single Read may return less than was asked for, so reads repeat until size bytes are in. The
// loop relies on a vanished peer showing up as an error, not as a read of zero bytes.
DWORD ReadExactly(PipeConnection& c, void* buf, DWORD size) {
  auto* p = static_cast<char*>(buf);
  for (DWORD done = 0; done < size;) {
    DWORD got = 0;
    if (DWORD rc = c.Read(p + done, size - done, &got); rc != 0) return rc;
    done += got;
  }
  return 0;
}

std::string ReadRecord(PipeConnection& c) {
  std::uint32_t len = 0;
  // The length is checked before the string is allocated, so a garbled one fails early. The
  // largest reply here, 5 + 60000 bytes, stays under 65536.
  if (ReadExactly(c, &len, 4) != 0 || len > 65536) return "<failed>";
  std::string text(len, '\0');
  return ReadExactly(c, text.data(), len) == 0 ? text : "<failed>";
}

TEST(NamedPipeTest, ProcessesExchangeRecordsAndSeeTheServerGo) {
  TempRoot root;
  Helper server({"pipe-echo", kPipe, "3"});
  ASSERT_EQ(server.ReadLine(), "ready");
  std::unique_ptr<PipeConnection> client;
  ASSERT_EQ(ConnectPipe("\\\\.\\PIPE\\strovin", client), 0u);  // names without case
  DWORD pid = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(*client, &pid));
  EXPECT_EQ(pid, server.Proc().Id());
  EXPECT_EQ(client->Peer().uid, getuid());

  ASSERT_EQ(SendRecord(*client, "Halvek/1 Orvane 2.43b"), 0u);
  EXPECT_EQ(ReadRecord(*client), "echo:Halvek/1 Orvane 2.43b");
  ASSERT_EQ(SendRecord(*client, std::string(60000, 'x')), 0u);
  EXPECT_EQ(ReadRecord(*client), "echo:" + std::string(60000, 'x'));
  ASSERT_EQ(SendRecord(*client, "VNCConnectPort:5900"), 0u);
  DWORD available = 0;
  // Peek leaves the bytes in the pipe, so the reply can be awaited whole, for about 5 seconds, and
  // still be read: 4 bytes for the length, 5 for the echo prefix and 19 for the text make 28.
  for (int i = 0; i < 1000 && available < 28; ++i) {
    ASSERT_TRUE(PeekNamedPipe(*client, &available));
    if (available < 28) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(available, 4u + 5u + 19u);
  EXPECT_EQ(ReadRecord(*client), "echo:VNCConnectPort:5900");
  ASSERT_EQ(server.ReadLine(), "served");

  ASSERT_EQ(server.Proc().Terminate(9), 0u);
  // The process must be gone before the read, since its end of the pipe closes with it and until
  // then the read could block.
  ASSERT_EQ(server.Proc().Wait(10000), WAIT_OBJECT_0);
  char byte;
  DWORD got = 0;
  EXPECT_EQ(client->Read(&byte, 1, &got), ERROR_BROKEN_PIPE);
  EXPECT_EQ(client->Write("x", 1), ERROR_BROKEN_PIPE);
  EXPECT_EQ(client->Peek(&available), ERROR_BROKEN_PIPE);
  // The dead server's socket is still there, but nobody listens on it.
  EXPECT_EQ(ConnectPipe(kPipe, client), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipe(kPipe, 2000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A new server takes the name over.
  std::unique_ptr<PipeServer> again;
  EXPECT_EQ(PipeServer::Create(kPipe, {}, again), 0u);
  EXPECT_TRUE(WaitNamedPipe(kPipe, 2000));
}

TEST(NamedPipeTest, NoServerAndBadNames) {
  TempRoot root;
  std::unique_ptr<PipeConnection> client;
  EXPECT_EQ(ConnectPipe(kPipe, client), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipe(kPipe, 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::unique_ptr<PipeServer> server;
  // In turn: no prefix, nothing after the prefix, another host, and a backslash inside the name.
  for (const char* name : {"Strovin", "\\\\.\\pipe\\", "\\\\host\\pipe\\Strovin", "\\\\.\\pipe\\a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ConnectPipe(name, client), ERROR_INVALID_NAME);
    EXPECT_EQ(PipeServer::Create(name, {}, server), ERROR_INVALID_NAME);
  }
}

// Waits until the thread that stored its id in `tid` sleeps in the kernel (a blocking call), up
// to 10 s: a loaded machine may start it late.
bool WaitUntilBlocked(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 1000; ++i) {
    if (const pid_t t = tid.load(); t != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The program name in brackets may itself hold spaces or brackets, so the state is found
      // from the last closing one: in "12 (a) b) S" it is two places on. S means sleeping.
      const std::size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(NamedPipeTest, ServerSeesClientAndCloseWakesBlockedCalls) {
  TempRoot root;
  std::unique_ptr<PipeServer> server;
  ASSERT_EQ(PipeServer::Create(kPipe, {}, server), 0u);
  std::unique_ptr<PipeServer> second;
  EXPECT_EQ(PipeServer::Create("\\\\.\\pipe\\STROVIN", {}, second), ERROR_ACCESS_DENIED);  // first instance exists

  std::unique_ptr<PipeConnection> client, served;
  ASSERT_EQ(ConnectPipe(kPipe, client), 0u);
  ASSERT_EQ(server->Accept(served), 0u);
  EXPECT_EQ(served->Peer().pid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(served->Peer().uid, getuid());
  DWORD pid = 0;
  EXPECT_TRUE(GetNamedPipeClientProcessId(*served, &pid));
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  DWORD available = 7;
  EXPECT_EQ(served->Peek(&available), 0u);
  EXPECT_EQ(available, 0u);

  // A read blocked in another thread ends with 995 when the connection is closed.
  DWORD readResult = 0;
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    char buf[16];
    DWORD got = 0;
    readerId = gettid();
    readResult = served->Read(buf, sizeof buf, &got);
  });
  // Closing before the thread is inside Read would test a read on a closed connection, not the
  // waking of a blocked one.
  EXPECT_TRUE(WaitUntilBlocked(readerId));
  served->Close();
  reader.join();
  EXPECT_EQ(readResult, ERROR_OPERATION_ABORTED);
  char byte;
  DWORD got = 0;
  EXPECT_EQ(client->Read(&byte, 1, &got), ERROR_BROKEN_PIPE);  // the peer saw the close

  DWORD acceptResult = 0;
  std::atomic<pid_t> acceptorId{0};
  std::thread acceptor([&] {
    std::unique_ptr<PipeConnection> none;
    acceptorId = gettid();
    acceptResult = server->Accept(none);
  });
  EXPECT_TRUE(WaitUntilBlocked(acceptorId));
  server->Close();
  acceptor.join();
  EXPECT_EQ(acceptResult, ERROR_OPERATION_ABORTED);
  // Close alone gives the name up: the server object still exists here, yet clients find nothing
  // and a second server may take the name.
  EXPECT_EQ(ConnectPipe(kPipe, client), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PipeServer::Create(kPipe, {}, second), 0u);
}

TEST(NamedPipeTest, FullQueueIsBusy) {
  TempRoot root;
  PipeServerOptions options;
  options.backlog = 1;
  std::unique_ptr<PipeServer> server;
  ASSERT_EQ(PipeServer::Create(kPipe, options, server), 0u);
  std::vector<std::unique_ptr<PipeConnection>> waiting;
  DWORD rc = 0;
  // Nobody accepts, and the vector keeps the connections open, so the queue fills. How many a
  // backlog of 1 admits is left to the kernel; the test asks for at least one before
  // ERROR_PIPE_BUSY.
  for (int i = 0; i < 8 && rc == 0; ++i) {
    std::unique_ptr<PipeConnection> c;
    rc = ConnectPipe(kPipe, c);
    if (rc == 0) waiting.push_back(std::move(c));
  }
  EXPECT_EQ(rc, ERROR_PIPE_BUSY);
  EXPECT_GE(waiting.size(), 1u);
  std::unique_ptr<PipeConnection> served;
  ASSERT_EQ(server->Accept(served), 0u);
  std::unique_ptr<PipeConnection> late;
  EXPECT_EQ(ConnectPipe(kPipe, late), 0u);  // room again
}

TEST(NamedPipeTest, WorksUnderALongRootPath) {
  TempRoot root;
  // The two folder names alone pass the 108 bytes Linux allows for a socket's path, before the
  // 200-letter pipe name is added.
  const std::string deep = root.Path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  setenv("HALVEK_ROOT", deep.c_str(), 1);
  std::unique_ptr<PipeServer> server;
  const std::string name = "\\\\.\\pipe\\" + std::string(200, 'n');
  ASSERT_EQ(PipeServer::Create(name, {}, server), 0u);
  std::unique_ptr<PipeConnection> client, served;
  ASSERT_EQ(ConnectPipe(name, client), 0u);
  ASSERT_EQ(server->Accept(served), 0u);
  ASSERT_EQ(client->Write("ping", 4), 0u);
  char buf[4];
  EXPECT_EQ(ReadExactly(*served, buf, 4), 0u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  std::unique_ptr<PipeConnection> other;
  // Differs from the served name only in its 200th letter, so a name cut short to fit would be
  // caught.
  EXPECT_EQ(ConnectPipe("\\\\.\\pipe\\" + std::string(199, 'n') + "m", other), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipeTest, SocketRightsDecideWhoMayConnect) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to drop to another uid";
  TempRoot root;
  struct Case {
    const char* label;
    PipeServerOptions options;
    DWORD expected;
  };
  PipeServerOptions everyone;
  everyone.access = PipeAccess::Everyone;
  PipeServerOptions sessionUser;
  sessionUser.alsoUser = systest::kNobody;
  const Case cases[] = {{"owner only", {}, ERROR_ACCESS_DENIED},
                        {"everyone", everyone, ERROR_SUCCESS},
                        {"the session's user", sessionUser, ERROR_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<PipeServer> server;
    ASSERT_EQ(PipeServer::Create(kPipe, c.options, server), 0u);
    // The child's result comes back as its exit status, which holds 0 to 255; 200 marks a write
    // that failed after a successful connect, apart from the connect errors.
    const int result = systest::InChild(
        [] {
          std::unique_ptr<PipeConnection> client;
          const DWORD rc = ConnectPipe(kPipe, client);
          if (rc == 0 && client->Write("hi", 2) != 0) return 200;
          return static_cast<int>(rc);
        },
        true);
    EXPECT_EQ(result, static_cast<int>(c.expected));
    if (c.expected == ERROR_SUCCESS) {
      std::unique_ptr<PipeConnection> served;
      // The child has already ended, yet its queued connection can be accepted and still carries
      // the account that made it.
      ASSERT_EQ(server->Accept(served), 0u);
      EXPECT_EQ(served->Peer().uid, systest::kNobody);
    }
    // Root is always admitted.
    std::unique_ptr<PipeConnection> rootClient;
    EXPECT_EQ(ConnectPipe(kPipe, rootClient), 0u);
  }
}

// A name root served and closed is free for another account, as a pipe's name is once its server
// goes (root's Strovin of the service's copy, then the user's own); a live server's name is not.
TEST(NamedPipeTest, ANameRootClosedIsFreeForAnotherAccount) {
  if (!systest::IsRoot()) GTEST_SKIP() << "needs root to drop to another uid";
  TempRoot root;
  ASSERT_EQ(sys::EnsureSharedFolder(root.Path() + "/pipes"), 0u);  // as root makes it in the system folder
  auto serveAsUser = [] {
    std::unique_ptr<PipeServer> server;
    return static_cast<int>(PipeServer::Create(kPipe, {}, server));
  };
  std::unique_ptr<PipeServer> live;
  ASSERT_EQ(PipeServer::Create(kPipe, {}, live), 0u);
  EXPECT_EQ(systest::InChild(serveAsUser, true), static_cast<int>(ERROR_ACCESS_DENIED));
  // Closed but not destroyed: the name must be free from this point, not only after the reset
  // below.
  live->Close();
  EXPECT_EQ(systest::InChild(serveAsUser, true), 0);
  live.reset();
  // And back: the user's closed name is root's to serve.
  std::unique_ptr<PipeServer> again;
  EXPECT_EQ(PipeServer::Create(kPipe, {}, again), 0u);
}

}  // namespace
