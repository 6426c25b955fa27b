// Chat between Orvane's viewer and Orvane's served side over loopback, both chat windows in this
// process: opening from either end, texts both ways with the histories' colours, the served
// side's silence while a file-transfer message is handled, and closing from either end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/ChatHistory.h"
#include "morvex/TextChat.h"
#include "morvex/vncClient.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/TextChatViewer.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "tests/support/OwnAutomation.h"
#include "tests/support/HeadlessUi.h"

namespace {

using nlohmann::json;
using Runs = std::vector<std::pair<std::string, win::COLORREF>>;

class PasswordUi : public testsupport::HeadlessUi {
 public:
  std::optional<std::string> AskPassword() override { return password; }
  std::string password;
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ViewerChatOrvane : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override {
    ServeDesktop(64, 48, 32, true, 47600);
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
  }
  // The viewer connected with the session password, its reading thread running, and the served
  // side's client for it.
  bool ConnectViewer() {
    ui_.password = server_.SessionPassword();
    for (int i = 0; i < 40; ++i) {  // an earlier refusal may still hold the back-off
      conn_ = std::make_unique<ClientConnection>(viewertest::FixedPreset(), 0, "127.0.0.1", server_.ListeningPort(), ui_);
      if (conn_->Run() == 1) break;
      conn_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!conn_) return false;
    conn_->StartReadingThread();
    return WaitFor([this] {
      vncLockGuard g(server_.ClientListLock());
      for (std::uint16_t id = 1; id < vncServer::kMaxClients && client_ == nullptr; ++id) client_ = server_.GetClient(id);
      return client_ != nullptr;
    });
  }
  void TearDown() override {
    if (conn_) conn_->StopReadingThread();
    conn_.reset();
    OrvaneFixture::TearDown();
  }
  std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
  json Ask(const json& request) { return auto_->Request(request); }
  Runs History(win::HWND dialog) {
    const json reply = Ask({{"op", "get"}, {"hwnd", Handle(dialog)}, {"id", kChatHistoryId}});
    Runs runs;
    if (!reply.value("ok", false) || !reply["window"].contains("runs")) return runs;
    for (const json& r : reply["window"]["runs"]) runs.emplace_back(r["text"], r["colour"]);
    return runs;
  }
  bool Type(win::HWND dialog, const std::string& text) {
    return Ask({{"op", "type"}, {"hwnd", Handle(dialog)}, {"id", kChatInputId}, {"text", text}}).value("ok", false);
  }
  std::string InputText(win::HWND dialog) {
    char text[256] = {};
    win::GetWindowText(win::GetDlgItem(dialog, kChatInputId), text, sizeof text);
    return text;
  }
  bool BothOpen() { return conn_->Chat()->Window() != nullptr && client_->Chat().Window() != nullptr; }
  bool BothClosed() {
    return conn_->Chat()->Window() == nullptr && !conn_->Chat()->IsOpen() && client_->Chat().Window() == nullptr;
  }

  win::MessageBoxScript boxes_;
  std::unique_ptr<win::AutomationClient> auto_;
  PasswordUi ui_;
  std::unique_ptr<ClientConnection> conn_;
  vncClient* client_ = nullptr;
};

TEST_F(ViewerChatOrvane, ChatBothWaysAndClosedFromEitherEnd) {
  ASSERT_TRUE(ConnectViewer());
  TextChatViewer& chat = *conn_->Chat();

  // The partner opens chat at the viewer: its window's start opens the served side's.
  EXPECT_TRUE(chat.OpenOnOwnThread());
  ASSERT_TRUE(WaitFor([&] { return BothOpen(); }));
  const win::HWND viewer = chat.Window(), served = client_->Chat().Window();

  ASSERT_TRUE(Type(served, "hello\n"));
  const Runs atViewer = {{"<" + chat.PartnerLabel() + ">: ", kChatPartnerColour}, {"hello\r\n", kChatTextColour}};
  EXPECT_TRUE(WaitFor([&] { return History(viewer) == atViewer; }));
  ASSERT_TRUE(Type(viewer, "hi\n"));
  const Runs atServed = {{"<" + client_->Chat().OwnLabel() + ">: ", kChatOwnColour},
                         {"hello\r\n", kChatTextColour},
                         {"<" + client_->Chat().PartnerLabel() + ">: ", kChatPartnerColour},
                         {"hi\r\n", kChatTextColour}};
  EXPECT_TRUE(WaitFor([&] { return History(served) == atServed; }));

  // While a file-transfer message is handled the served side sends nothing and keeps the text.
  const win::WPARAM send = win::MAKEWPARAM(kChatSendId, win::BN_CLICKED);
  win::SetDlgItemText(served, kChatInputId, "quiet");
  client_->SetFileTransferMark(true);
  win::SendMessage(served, win::WM_COMMAND, send, 0);
  EXPECT_EQ(InputText(served), "quiet");
  client_->SetFileTransferMark(false);
  win::SendMessage(served, win::WM_COMMAND, send, 0);
  EXPECT_EQ(InputText(served), "");
  ASSERT_TRUE(WaitFor([&] { return History(viewer).size() >= 6; }));
  EXPECT_EQ(History(viewer).size(), 6u);  // one "quiet", not two
  EXPECT_EQ(History(viewer).back().first, "quiet\n");

  // The partner closes at the viewer: close, the served window ends and answers finished.
  ASSERT_TRUE(Ask({{"op", "close"}, {"hwnd", Handle(viewer)}}).value("ok", false));
  EXPECT_TRUE(WaitFor([&] { return BothClosed(); }));

  // The served side asks the viewer to open; then the served user closes.
  client_->Chat().SendOpen();
  ASSERT_TRUE(WaitFor([&] { return BothOpen(); }));
  EXPECT_TRUE(History(chat.Window()).empty());
  ASSERT_TRUE(Ask({{"op", "close"}, {"hwnd", Handle(client_->Chat().Window())}}).value("ok", false));
  EXPECT_TRUE(WaitFor([&] { return BothClosed(); }));
}

TEST_F(ViewerChatOrvane, SessionEndLeavesNoChatWindow) {
  ASSERT_TRUE(ConnectViewer());
  EXPECT_TRUE(conn_->Chat()->OpenOnOwnThread());
  ASSERT_TRUE(WaitFor([&] { return BothOpen(); }));
  const win::HWND viewer = conn_->Chat()->Window();
  conn_->StopReadingThread();
  EXPECT_FALSE(conn_->Chat()->IsOpen());
  conn_.reset();
  EXPECT_FALSE(win::IsWindow(viewer));
}

}  // namespace
