// The wire package against the central-server double: pinned TLS over loopback TCP, "hello"
// answered by "welcome", a wrong pin refused, and lines the server pushes decoded by Conn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/msg.h"
#include "gateway/internal/wire/tls_stream.h"
#include "tests/unit/gateway/wire/child_process.h"

namespace wire {
namespace {

using namespace std::chrono_literals;
using wiretest::ChildProcess;

class CentralDouble : public ::testing::Test {
protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    server_ = ChildProcess::Start({HALVEK_CENTRAL_SERVER});
    ASSERT_NE(server_, nullptr);
    auto port = server_->WaitForLine("port ", 20s);
    ASSERT_TRUE(port.has_value());
    port_ = std::atoi(port->substr(5).c_str());
    auto pin = server_->WaitForLine("pin ", 20s);
    ASSERT_TRUE(pin.has_value());
    pin_ = pin->substr(4);
    ASSERT_TRUE(server_->WaitForLine("ready", 20s).has_value());
    ASSERT_GT(port_, 0);
  }

  // The child is ended (SIGTERM, then SIGKILL) by its own pid.
  void TearDown() override { server_.reset(); }

  std::unique_ptr<SocketStream> Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      ::close(fd);
      return nullptr;
    }
    auto s = SocketStream::Adopt(fd);
    return s ? std::move(s).value() : nullptr;
  }

  // TCP, then the pinned handshake bounded by a deadline that is cleared afterwards.
  Result<std::unique_ptr<Conn>> Connect(const std::string& pin) const {
    auto config = PinnedClientConfig(pin);
    if (!config) return config.error();
    auto raw = Dial();
    if (!raw) return Error::New("dial failed");
    auto tls = TlsClient(std::move(raw), *config);
    if (!tls) return tls.error();
    (*tls)->SetDeadline(Clock::now() + 15s);
    if (Error e = (*tls)->Handshake()) return e;
    (*tls)->SetDeadline(kNoDeadline);
    return NewConn(std::move(tls).value());
  }

  static Msg Hello(const std::string& key) {
    Msg m;
    m.T = std::string(kind::Hello);
    m.Proto = kProtoVersion;
    m.Key = key;
    m.Ver = std::string(kGatewayVersion);
    m.E2E = 1;
    return m;
  }

  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  std::string pin_;
};

TEST_F(CentralDouble, HelloGetsWelcomeAndPushedLinesDecode) {
  auto conn = Connect(pin_);
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string key(64, 'a');
  ASSERT_FALSE((*conn)->Send(Hello(key)));

  ASSERT_TRUE(server_->WaitForLine("\"t\":\"hello\"", 20s).has_value());

  auto welcome = (*conn)->Recv(20s);
  ASSERT_TRUE(welcome) << welcome.error().Message();
  EXPECT_EQ(welcome->T, kind::Welcome);
  ASSERT_EQ(welcome->ID.size(), 9u) << welcome->ID;
  EXPECT_EQ(welcome->ID.find_first_not_of("0123456789"), std::string::npos) << welcome->ID;
  const std::string id = welcome->ID;

  // Lines the server pushes, addressed by machine ID, come through Recv decoded.
  ASSERT_TRUE(server_->WriteStdin("send " + id + " {\"t\":\"ping\"}\n"));
  auto ping = (*conn)->Recv(20s);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->T, kind::Ping);

  ASSERT_TRUE(server_->WriteStdin("send " + id + " {\"t\":\"incoming\",\"sid\":\"s-17\",\"from\":\"123456789\",\"e2e\":1}\n"));
  auto incoming = (*conn)->Recv(20s);
  ASSERT_TRUE(incoming) << incoming.error().Message();
  EXPECT_EQ(incoming->T, kind::Incoming);
  EXPECT_EQ(incoming->SID, "s-17");
  EXPECT_EQ(incoming->From, "123456789");
  EXPECT_EQ(incoming->E2E, 1);

  // The same key on a new connection keeps its ID; the old session is told it was replaced.
  auto again = Connect(pin_);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE((*again)->Send(Hello(key)));
  auto second = (*again)->Recv(20s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->T, kind::Welcome);
  EXPECT_EQ(second->ID, id);
  auto bye = (*conn)->Recv(20s);
  ASSERT_TRUE(bye) << bye.error().Message();
  EXPECT_EQ(bye->T, kind::Bye);
  EXPECT_EQ(bye->Error, kByeReplaced);
}

TEST_F(CentralDouble, WrongPinIsRefused) {
  std::string wrong = pin_;
  ASSERT_EQ(wrong.size(), kFingerprintHexLen);
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto conn = Connect(wrong);
  ASSERT_FALSE(conn);
  // Refused by the pin check itself, not by some other handshake fault.
  EXPECT_NE(conn.error().Message().find("huella del certificado del servidor no coincide"), std::string::npos)
      << conn.error().Message();
  // And the right pin still works against the same server.
  auto right = Connect(pin_);
  EXPECT_TRUE(right) << right.error().Message();
}

TEST_F(CentralDouble, HelloWithoutKeyIsRefused) {
  auto conn = Connect(pin_);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->Send(Hello("")));
  auto answer = (*conn)->Recv(20s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->T, "error");
  EXPECT_EQ(answer->Error, "bad_request");
}

}  // namespace
}  // namespace wire
