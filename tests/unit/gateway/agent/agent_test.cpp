// The agent without a server: its settings and their errors, the device key file, the pipe
// listener's failure, the counted byte pump and Stop before or during Run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "gateway/internal/agent/device_key.h"
#include "gateway/internal/ipc/listener.h"
#include "gateway/internal/wire/socket_stream.h"
#include "win/sys/PipeConnection.h"
#include "tests/unit/gateway/agent/agent_test_support.h"

namespace {

using namespace agenttest;

const std::string kPin(64, 'a');

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned Mode(const fs::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AgentSettings : public ::testing::Test {
 protected:
  agent::Config Base() const {
    agent::Config c;
    c.Server = "127.0.0.1:9";
    c.Fingerprint = kPin;
    c.KeyFile = (root_.Path() / "id" / "device.key").string();
    c.Logger = log_.Func();
    c.DisableP2P = true;  // no listener on every address from a test
    return c;
  }
  TempRoot root_;
  mutable LogSink log_;
};

TEST_F(AgentSettings, ErrorsOfNew) {
  struct Case {
    const char* what;
    void (*change)(agent::Config&);
    std::string error;
  } cases[] = {
      {"no server", [](agent::Config& c) { c.Server.clear(); }, "falta la dirección del servidor"},
      {"short pin", [](agent::Config& c) { c.Fingerprint = "ab:cd"; },
       "huella del servidor inválida: se esperan 64 caracteres hex (SHA-256)"},
      {"no pin", [](agent::Config& c) { c.Fingerprint.clear(); },
       "huella del servidor inválida: se esperan 64 caracteres hex (SHA-256)"},
      {"no key file", [](agent::Config& c) { c.KeyFile.clear(); },
       "llave del dispositivo: no se indicó el archivo de llave"},
  };
  for (const Case& c : cases) {
    agent::Config cfg = Base();
    c.change(cfg);
    auto a = agent::Agent::New(cfg);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().Message(), c.error) << c.what;
  }
  // The key file's folder is a file: the key cannot be written.
  Write(root_.Path() / "blocker", "x");
  agent::Config cfg = Base();
  cfg.KeyFile = (root_.Path() / "blocker" / "device.key").string();
  auto a = agent::Agent::New(cfg);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("llave del dispositivo: ", 0), 0u) << a.error().Message();
  // An identity file that cannot be written.
  cfg = Base();
  cfg.IdentityFile = (root_.Path() / "blocker" / "identity.key").string();
  a = agent::Agent::New(cfg);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("identidad del dispositivo: ", 0), 0u) << a.error().Message();
}

TEST_F(AgentSettings, DefaultsPortPathsAndFirstStatus) {
  agent::Config cfg = Base();
  cfg.Server = "central.example";
  auto a = agent::Agent::New(cfg);
  ASSERT_TRUE(a) << a.error().Message();
  const agent::Config& used = (*a)->cfg();
  EXPECT_EQ(used.Server, "central.example:5938");
  EXPECT_EQ(used.IPCAddr, "\\\\.\\pipe\\Strovin");
  EXPECT_EQ(used.IdentityFile, (root_.Path() / "id" / "device-identity.key").string());
  EXPECT_EQ(used.KnownHostsFile, (root_.Path() / "id" / "device-known_hosts.json").string());
  EXPECT_TRUE(fs::exists(used.IdentityFile));
  EXPECT_EQ((*a)->ID(), "");
  EXPECT_EQ((*a)->Status(),
            "Strovin 0.4.0\n\nServidor: central.example:5938\nEstado: Desconectado\nID: (sin asignar)\n"
            "Disponible para conexiones: false");
  // A server with a port and an IPv6 literal stay as written.
  cfg.Server = "[::1]:7000";
  auto b = agent::Agent::New(cfg);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->cfg().Server, "[::1]:7000");
}

TEST_F(AgentSettings, DeviceKeyFile) {
  const fs::path dir = root_.Path() / "a" / "b";
  const fs::path file = dir / "device.key";
  auto fresh = agent::loadOrCreateKey(file.string());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Read(file), *fresh);  // no line end
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir.parent_path()), 0700u);
  auto again = agent::loadOrCreateKey(file.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fresh);

  // 40 characters of any kind, with white space around them, are used as they are.
  const std::string forty = "key with blanks & symbols !?*-_=+ 123456";
  ASSERT_EQ(forty.size(), 40u);
  Write(file, "\n  " + forty + " \r\n");
  auto kept = agent::loadOrCreateKey(file.string());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, forty);
  EXPECT_EQ(Read(file), "\n  " + forty + " \r\n");

  // 31 characters are replaced by a new key.
  Write(file, std::string(31, 'k'));
  auto replaced = agent::loadOrCreateKey(file.string());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 64u);
  EXPECT_NE(*replaced, *fresh);
  EXPECT_EQ(Read(file), *replaced);
}

// A key file that is there but cannot be read is an error; the file and what it names stay as they are.
TEST_F(AgentSettings, DeviceKeyThatCannotBeReadIsKept) {
  const std::string key(64, 'c');
  const fs::path real = root_.Path() / "real.key";
  Write(real, key);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link to a valid key", [&](const fs::path& p) { fs::create_symlink(real, p); }},
      {"a large file", [&](const fs::path& p) { Write(p, key + std::string(5000, ' ')); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root_.Path() / std::to_string(++n) / "device.key";
    fs::create_directories(file.parent_path());
    c.make(file);
    const auto before = fs::symlink_status(file).type();
    auto got = agent::loadOrCreateKey(file.string());
    EXPECT_FALSE(got) << *got;
    EXPECT_EQ(fs::symlink_status(file).type(), before);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
  EXPECT_EQ(Read(real), key);

  // No read right: another account's gateway gets an error, and the key stays.
  if (::geteuid() == 0) {
    const fs::path file = root_.Path() / "private" / "device.key";
    fs::create_directories(file.parent_path());
    Write(file, key);
    ::chmod(file.c_str(), 0600);
    ::chmod(file.parent_path().c_str(), 0777);
    ::chmod(root_.Path().c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(agent::loadOrCreateKey(file.string()) ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Read(file), key);
  }
}

// With every descriptor in use, each accept of a waiting client fails at once; the loop waits on the
// clock between tries instead of spinning, and serves the client once descriptors are free again.
TEST_F(AgentSettings, PipeAcceptFailureWaitsBeforeTheNextTry) {
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);
  agent::Config cfg = Base();
  cfg.DisableUPnP = true;
  cfg.IPCAddr = "\\\\.\\pipe\\StrovinAcceptRetry";
  auto made = agent::Agent::New(cfg);
  ASSERT_TRUE(made);
  RunningAgent a(std::move(made).value());
  ASSERT_TRUE(log_.WaitFor("escuchando en " + cfg.IPCAddr));
  // The control loop's first dial is over; it waits on the fake clock and holds no descriptor.
  ASSERT_TRUE(log_.WaitFor("servidor: "));

  // The sanitizers' type check of a call needs descriptors on its first sight of a type: have it
  // see the clock, and the threads of the control loop's next dial (which the clock moved below
  // may start), while there are some.
  EXPECT_EQ(win::GetClock().NowMs(), 1'000'000u);
  clock.Advance(0);
  for (int i = 0; i < 500 && log_.Count("servidor: ") < 2; ++i) {
    clock.Advance(100);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(log_.Count("servidor: "), 2u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int i = 0; i < 512; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());  // one for the client's socket
  filler.pop_back();
  std::unique_ptr<win::PipeConnection> client;
  const win::DWORD rc = win::ConnectPipe(cfg.IPCAddr, client);
  const auto failed = log_.WaitFor("pipe: ");
  const std::size_t tries = log_.Count("; se reintenta");
  std::this_thread::sleep_for(300ms);  // a spinning loop would try thousands of times meanwhile
  const std::size_t later = log_.Count("; se reintenta");
  for (int i = 0; i < 200 && log_.Count("; se reintenta") == later; ++i) {
    clock.Advance(100);
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t advanced = log_.Count("; se reintenta");
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(rc, win::ERROR_SUCCESS);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("; se reintenta"), std::string::npos) << *failed;
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(later, 1u);
  EXPECT_GT(advanced, later);
  for (int i = 0; i < 200 && !log_.Count("pipe: cliente sin servicio"); ++i) {
    clock.Advance(100);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log_.WaitFor("pipe: cliente sin servicio; se cierra"));
}

TEST_F(AgentSettings, RunFailsWhenThePipeIsTaken) {
  agent::Config cfg = Base();
  cfg.IPCAddr = "\\\\.\\pipe\\StrovinAgentTest";
  auto taken = ipc::ListenPipe(cfg.IPCAddr);
  ASSERT_TRUE(taken) << taken.error().Message();
  auto a = agent::Agent::New(cfg);
  ASSERT_TRUE(a);
  const wire::Error e = (*a)->Run();
  EXPECT_EQ(e.Message(),
            "no se pudo abrir \\\\.\\pipe\\StrovinAgentTest (¿otra copia de Strovin corriendo?): "
            "el pipe ya existe: otra copia de Strovin (u otro programa) lo está usando");
  EXPECT_EQ(log_.Count("escuchando"), 0u);
}

TEST_F(AgentSettings, RunAfterStopReturnsAtOnce) {
  auto a = agent::Agent::New(Base());
  ASSERT_TRUE(a);
  (*a)->Stop();
  (*a)->Stop();  // once only
  EXPECT_FALSE((*a)->Run());
  EXPECT_EQ(log_.Count("escuchando"), 0u);
}

std::pair<std::unique_ptr<wire::SocketStream>, int> Pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, -1};
  auto s = wire::SocketStream::Adopt(fds[0]);
  return {s ? std::move(s).value() : nullptr, fds[1]};
}

TEST_F(AgentSettings, PipeCountsActiveSessions) {
  auto a = agent::Agent::New(Base());
  ASSERT_TRUE(a);
  auto [left, leftPeer] = Pair();
  auto [right, rightPeer] = Pair();
  ASSERT_TRUE(left && right);
  auto& leftStream = left;  // clang 14 captures no structured binding
  auto& rightStream = right;
  auto pumping = std::async(std::launch::async, [&] { (*a)->pipe(*leftStream, *rightStream); });
  // Bytes go through while the session is counted.
  ASSERT_EQ(::write(leftPeer, "hola", 4), 4);
  char buf[4] = {};
  ASSERT_EQ(::read(rightPeer, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "hola");
  EXPECT_EQ((*a)->active().load(), 1);
  ::close(leftPeer);  // both sides end: the pump closes both and returns
  ::close(rightPeer);
  ASSERT_EQ(pumping.wait_for(20s), std::future_status::ready);
  EXPECT_EQ((*a)->active().load(), 0);
}

}  // namespace
