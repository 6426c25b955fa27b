// A role swap that Orvane's served side asks for, against Orvane's own served side over loopback:
// the viewer agrees, the served side answers with 141 and becomes a viewer, and this side's local
// server then serves the partner on the same connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClient.h"
#include "morvex/vsocket.h"
#include "rfb/rfbproto.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "vncviewer/ClientConnection.h"
#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

namespace {

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CountingUi : public testsupport::HeadlessUi {
 public:
  std::optional<std::string> AskPassword() override { return password; }
  void UpdateProcessed(ClientConnection& conn) override {
    ++updates;
    HeadlessUi::UpdateProcessed(conn);
  }
  std::string password;
  std::atomic<int> updates{0};
};

// The served side's viewer application: the socket it hands on becomes a viewer session here.
class PartnerViewer : public vncServerOnlyHooks {
 public:
  void StartSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind, const std::string&,
                             std::uint64_t) override {
    std::lock_guard g(lock_);
    socket_ = std::move(socket);  // kept until the end: closing it would shut the connection down
    kind_ = kind;
    conn_ = std::make_unique<ClientConnection>(viewertest::FixedPreset(), ::dup(socket_->Handle()), kind, ui_);
    thread_ = std::thread([this] {
      if (conn_->Run() == 1) {
        conn_->StartReadingThread();
        running_ = true;
      }
    });
  }
  void Stop() {
    // The protocol thread stores the thread under the lock; its start may run first.
    std::thread started;
    {
      std::lock_guard g(lock_);
      started = std::move(thread_);
    }
    if (started.joinable()) started.join();
    std::lock_guard g(lock_);
    if (conn_) conn_->StopReadingThread();
    conn_.reset();
    socket_.reset();
  }
  bool Running() const { return running_; }
  ClientConnection* Conn() { return running_ ? conn_.get() : nullptr; }
  int Kind() const { return kind_; }
  CountingUi& Ui() { return ui_; }

 private:
  std::mutex lock_;
  std::unique_ptr<VSocket> socket_;
  CountingUi ui_;
  std::unique_ptr<ClientConnection> conn_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> kind_{0};
};

// Protocol threads may call the hooks after a test has ended, so they are never destroyed.
PartnerViewer& Partner() {
  static auto* partner = new PartnerViewer;
  return *partner;
}

class ViewerSwapOrvane : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override {
    ServeDesktop(64, 48, 32, true, 47800, partner_);
    vncClientThread::Install(local_);
  }
  void TearDown() override {
    partner_.Stop();
    if (conn_) conn_->StopReadingThread();
    conn_.reset();
    peers::EndSessions(local_);
    OrvaneFixture::TearDown();
  }
  bool ConnectViewer() {
    ui_.password = server_.SessionPassword();
    for (int i = 0; i < 40; ++i) {  // an earlier refusal may still hold the back-off
      conn_ = std::make_unique<ClientConnection>(viewertest::FixedPreset(), 0, "127.0.0.1", server_.ListeningPort(), ui_,
                                                 &local_);
      if (conn_->Run() == 1) break;
      conn_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!conn_) return false;
    conn_->StartReadingThread();
    return WaitFor([this] { return ui_.updates >= 1; });
  }
  // The session panel's "Request Direction Change": message 140 with kind 129 or 130 written at
  // once on the client's socket, under the update lock every writer of it holds.
  bool AskViewerToSwap(std::uint8_t kind) {
    vncLockGuard l(server_.ClientListLock());
    for (std::uint16_t id = 1; id < vncServer::kMaxClients; ++id) {
      vncClient* client = server_.GetClient(id);
      if (client == nullptr) continue;
      vncLockGuard u(client->RegionLock());
      const std::uint8_t msg[rfb::sz_SessionKindMsg] = {rfb::SessionKindMsg, kind, 0, 0};
      return client->Socket() != nullptr && client->Socket()->SendAll(msg, sizeof msg);
    }
    return false;
  }

  win::MessageBoxScript boxes_;
  PartnerViewer& partner_ = Partner();
  vncServer local_;
  CountingUi ui_;
  std::unique_ptr<ClientConnection> conn_;
};

TEST_F(ViewerSwapOrvane, AgreedSwapLetsTheLocalServerServeThePartner) {
  ASSERT_TRUE(ConnectViewer());
  const std::vector<std::uint8_t> served = conn_->FramebufferRgb();
  ASSERT_FALSE(served.empty());
  boxes_.Push(win::IDYES);
  ASSERT_TRUE(AskViewerToSwap(130));
  // The served side answered with 141 and runs a watching viewer on the same connection.
  ASSERT_TRUE(WaitFor([this] { return partner_.Running(); })) << "the partner's viewer did not start";
  EXPECT_EQ(partner_.Kind(), 2);
  EXPECT_TRUE(conn_->SocketHandedOver());
  EXPECT_TRUE(conn_->WritesStopped());
  // This side's local server serves it: the same desktop reaches the partner.
  ClientConnection* partner = partner_.Conn();
  ASSERT_NE(partner, nullptr);
  EXPECT_TRUE(WaitFor([&] { return partner_.Ui().updates >= 1 && partner->FramebufferRgb() == served; }));
  EXPECT_EQ(partner->Width(), 64);
  EXPECT_EQ(partner->Height(), 48);
  EXPECT_TRUE(partner->Alive());
}

// "Request Server Mode" from this side: message 140 with a kind below 128; the served side answers
// with 141 and becomes a viewer, and this side's local server serves it on the same connection.
TEST_F(ViewerSwapOrvane, SwapThisSideAsksForLetsTheLocalServerServeThePartner) {
  ASSERT_TRUE(ConnectViewer());
  const std::vector<std::uint8_t> served = conn_->FramebufferRgb();
  ASSERT_FALSE(served.empty());
  conn_->SendSessionKind(1);
  ASSERT_TRUE(WaitFor([this] { return partner_.Running(); })) << "the partner's viewer did not start";
  EXPECT_EQ(partner_.Kind(), 1);
  EXPECT_TRUE(conn_->SocketHandedOver());
  ClientConnection* partner = partner_.Conn();
  ASSERT_NE(partner, nullptr);
  EXPECT_TRUE(WaitFor([&] { return partner_.Ui().updates >= 1 && partner->FramebufferRgb() == served; }));
  EXPECT_TRUE(partner->Alive());
}

}  // namespace
