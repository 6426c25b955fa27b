// The whole system by ID on one machine: the central double, two Strovins with their own roots and
// two Orvanes, one serving its Xvfb display and one viewing on its own. The viewer is given the
// other's ID and its display then shows the served one exactly, through the relay and directly;
// the partner's key is pinned on first contact, a changed key and a wrong session password are
// refused with the boxes the user sees.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "tests/system/ById.h"

namespace {

using namespace byid;

constexpr char kInsecureText[] =
    "The secure connection with the partner could not be verified. The connection was cancelled.";
constexpr char kAuthFailedText[] = "Halvek Remote authentication failed!";
constexpr unsigned kGatewayBoxType = 0x00040000 | 0x00010000 | 0x30;  // topmost, foreground, warning

class ThroughTheRelay : public TwoMachines {};

TEST_F(ThroughTheRelay, TheViewerConnectsByIdAndShowsTheServedDisplayExactly) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(ConnectById(served_->password));
  EXPECT_TRUE(ViewerShowsTheServedDisplay()) << technician_->Orvane().Output(peers::Stream::kErr);
  EXPECT_TRUE(FileHas(technician_->StrovinLog(), "sesión saliente hacia " + customerId_ +
                                                     " iniciada (cifrada de extremo a extremo, por el servidor)"));
  EXPECT_TRUE(FileHas(customer_->StrovinLog(), "sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
  // The first contact pinned the customer's key.
  EXPECT_TRUE(FileHas(technician_->StrovinLog(), "primera conexión a " + customerId_ + ": se recordó su identidad"));
  const json pins = json::parse(technician_->KnownHosts(), nullptr, false);
  ASSERT_TRUE(pins.is_object()) << technician_->KnownHosts();
  EXPECT_EQ(pins.value(customerId_, "").size(), 64u) << pins.dump();
  EXPECT_EQ(technician_->WaitingBoxes(), 0u);
}

TEST_F(ThroughTheRelay, AWrongPasswordAndThenAChangedHostKeyAreRefused) {
  if (IsSkipped()) return;
  // The tunnel is made (and the key pinned); the served side turns the password down.
  ASSERT_NO_FATAL_FAILURE(ConnectById(served_->password == "wrong123" ? "wrong456" : "wrong123"));
  const json refused = technician_->WaitForBox();
  ASSERT_TRUE(refused.is_object()) << technician_->Orvane().Output(peers::Stream::kErr);
  EXPECT_EQ(refused.value("text", ""), kAuthFailedText);
  ASSERT_TRUE(technician_->AnswerBox(refused));
  EXPECT_FALSE(ViewerShowsTheServedDisplay(Millis(2000)));

  // Another key under the customer's ID: the right password does not get through.
  const fs::path pinFile = technician_->KnownHostsPath();
  ASSERT_FALSE(pinFile.empty());
  json pins = json::parse(strovintest::ReadFile(pinFile), nullptr, false);
  ASSERT_TRUE(pins.is_object() && pins.contains(customerId_)) << pins.dump();
  std::string key = pins[customerId_].get<std::string>();
  key[0] = key[0] == '0' ? '1' : '0';
  pins[customerId_] = key;
  strovintest::WriteFile(pinFile, pins.dump());
  ASSERT_NO_FATAL_FAILURE(HandOverId());  // no password is asked: the tunnel is refused first
  const json changed = technician_->WaitForBox();
  ASSERT_TRUE(changed.is_object()) << technician_->Orvane().Output(peers::Stream::kErr);
  EXPECT_EQ(changed.value("text", ""), kInsecureText);
  EXPECT_EQ(changed.value("caption", ""), "Halvek Remote");
  EXPECT_EQ(changed.value("type", 0u), kGatewayBoxType);
  EXPECT_TRUE(FileHas(technician_->StrovinLog(),
                      "ALERTA: la identidad del equipo " + customerId_ + " cambió; conexión cancelada"));
  ASSERT_TRUE(technician_->AnswerBox(changed));
  // One box only; the pin stays as it was and nothing is shown.
  EXPECT_FALSE(ViewerShowsTheServedDisplay(Millis(3000)));
  EXPECT_EQ(technician_->WaitingBoxes(), 0u);
  EXPECT_EQ(json::parse(strovintest::ReadFile(pinFile), nullptr, false).value(customerId_, ""), key);
}

// Slow greetings on loopback, as a local program can open them: each connection sends the first
// byte of a version and nothing more, and is opened again as soon as the served side closes it.
class SlowGreetings {
 public:
  SlowGreetings(int port, int count) : port_(port), fds_(std::size_t(count), -1) {
    for (int& fd : fds_) fd = Open();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (int& fd : fds_) {
          pollfd p{fd, POLLIN, 0};
          char b[64];
          if (fd < 0 || (::poll(&p, 1, 0) == 1 && ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0)) {
            if (fd >= 0) ::close(fd);
            fd = Open();
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~SlowGreetings() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
 private:
  int Open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, "R", 1, MSG_NOSIGNAL) != 1) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ThroughTheRelay, FiftySlowGreetingsFromLoopbackKeepNoSessionByIdOut) {
  if (IsSkipped()) return;
  // Strovin's own connection comes from the same loopback address as the fifty.
  const SlowGreetings slow(std::stoi(served_->port), 50);
  ASSERT_NO_FATAL_FAILURE(ConnectById(served_->password));
  EXPECT_TRUE(ViewerShowsTheServedDisplay()) << customer_->Orvane().Output(peers::Stream::kErr);
  EXPECT_TRUE(FileHas(customer_->StrovinLog(), "sesión entrante iniciada (cifrada de extremo a extremo, por el servidor)"));
}

class Directly : public TwoMachines {
 protected:
  bool Direct() const override { return true; }
};

TEST_F(Directly, TheViewerConnectsByIdAndShowsTheServedDisplayExactly) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(ConnectById(served_->password));
  EXPECT_TRUE(ViewerShowsTheServedDisplay()) << technician_->Orvane().Output(peers::Stream::kErr);
  EXPECT_TRUE(FileHas(technician_->StrovinLog(), "sesión saliente hacia " + customerId_ +
                                                     " iniciada (cifrada de extremo a extremo, directa a 127.0.0.1:"));
  EXPECT_TRUE(FileHas(customer_->StrovinLog(),
                      "sesión entrante iniciada (cifrada de extremo a extremo, directa desde 127.0.0.1:"));
  EXPECT_NE(technician_->KnownHosts().find("\"" + customerId_ + "\""), std::string::npos);
  EXPECT_EQ(technician_->WaitingBoxes(), 0u);
}

}  // namespace
