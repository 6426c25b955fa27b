// Orvane's served chat against libvncclient (chatpeer), which speaks chat to a server greeting
// with minor 6: the greeting shim gives it "RFB 003.006\n". Both ends open, send and close.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "morvex/ChatHistory.h"
#include "morvex/TextChat.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"

namespace {

using peers::Millis;

// Runs a chat between an in-process server and a separate chatpeer process that connects through
// the greeting shim. The fixture starts the server, then the shim in front of it, and hands the
// shim's port to the peer. The chat hook publishes the served client through an atomic pointer,
// which the test thread polls to find the chat window. Each test then drives that window with
// posted messages while the peer works through its scripted steps, and passes when the peer exits
// with 0 and the window is gone.
constexpr int kBasePort = 47400;  // far above the standard ports; the scan passes taken ones by

// The default chat hook, remembering the client it served; protocol threads may outlive a test.
class ChatHooks : public vncServerOnlyHooks {
 public:
  std::string LocalAddressList() override { return "chat-peer-test"; }
  void ReceiveChat(vncClient& c, std::uint32_t l, const std::string& text) override {
    client = &c;
    vncClientHooks::ReceiveChat(c, l, text);
  }
  std::atomic<vncClient*> client{nullptr};
};

// Never deleted, so a protocol thread still running after a test cannot call a destroyed hook
// object.
ChatHooks& Hooks() {
  static ChatHooks* hooks = new ChatHooks;
  return *hooks;
}

template <typename F>
bool WaitUntil(F cond) {
  // 2000 polls of 10 ms give about 20 s; the check after the loop catches a condition met during
  // the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(Millis(10));
  }
  return cond();
}

std::string TextOf(win::HWND hwnd) {
  // Holds 511 characters and the terminator; zero-filled, so it reads as empty if nothing is
  // written.
  char text[512] = {};
  win::GetWindowText(hwnd, text, sizeof text);
  return text;
}

class ChatPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0') << "no temporary HALVEK_ROOT";
    SetClientHooks(&Hooks());
    // The hooks are shared by all tests in the process, so a client left from an earlier test must
    // not be taken for this one's.
    Hooks().client = nullptr;
    win::UseScreen(std::make_shared<win::VirtualDesktop>());
    vncClientThread::Install(server_);
    server_.SetLoopbackOnly(true);
    server_.SetAutoPortBase(kBasePort);
    ASSERT_TRUE(server_.SetListening(true));
    // Started after listening, because the shim needs the port the server actually got; its first
    // output line is the port the peer must use.
    shim_ = std::make_unique<peers::Process>(
        std::vector<std::string>{peers::GreetingShimProgram(), "-g", "6", std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim_->ReadLine(Millis(5000));
    ASSERT_TRUE(port) << shim_->Output(peers::Stream::kErr);
    port_ = *port;
  }
  void TearDown() override {
    // The shim is missing when SetUp failed before starting it.
    if (shim_) shim_->Wait(Millis(10000));
    peers::StopServing(server_);
  }

  std::unique_ptr<peers::Process> StartPeer(std::vector<std::string> steps) {
    std::vector<std::string> argv = {CHATPEER_PROGRAM, "-p", server_.SessionPassword(), "-t", "30",
                                     "127.0.0.1:" + port_};
    argv.insert(argv.end(), steps.begin(), steps.end());
    // libvncclient leaks its JPEG decompressor.
    return std::make_unique<peers::Process>(argv, std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
  }
  // The served chat window once the partner's open arrived.
  win::HWND WaitForWindow() {
    win::HWND hwnd = nullptr;
    WaitUntil([&] {
      // Loaded once, so the null check and the calls use the same pointer. The hook stores it
      // before handling the open, so the chat may not be open yet.
      vncClient* c = Hooks().client.load();
      hwnd = c != nullptr && c->Chat().IsOpen() ? c->Chat().Window() : nullptr;
      return hwnd != nullptr;
    });
    return hwnd;
  }

  vncServer server_;
  std::unique_ptr<peers::Process> shim_;
  std::string port_;
};

TEST_F(ChatPeer, PartnerOpensExchangesTextsAndCloses) {
  // The partner closes only once the test has seen its text and answered.
  auto peer = StartPeer({"open", "wait:text:hi\\n", "send:hello", "wait:text:seen\\n", "close", "wait:finished"});
  const win::HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr) << peer->Output(peers::Stream::kErr);
  // The input is filled before the send command is posted, since PostMessage does not wait for the
  // handler.
  win::SetDlgItemText(window, kChatInputId, "hi");
  win::PostMessage(window, win::WM_COMMAND, kChatSendId, 0);
  const win::HWND history = win::GetDlgItem(window, kChatHistoryId);
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return TextOf(history).find("<127.0.0.1>: hello") != std::string::npos; }))
      << "history: " << TextOf(history) << "\npeer: " << peer->Output(peers::Stream::kOut);
  // Sent only after the history showed "hello", because this text releases the peer's close step.
  win::SetDlgItemText(window, kChatInputId, "seen");
  win::PostMessage(window, win::WM_COMMAND, kChatSendId, 0);
  EXPECT_EQ(peer->Wait(Millis(30000)), 0) << peer->Output(peers::Stream::kOut) << peer->Output(peers::Stream::kErr);
  // Shows that the shim's minor 6 reached libvncclient.
  EXPECT_NE(peer->Output(peers::Stream::kErr).find("using protocol version 3.6"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return !win::IsWindow(window); }));
}

TEST_F(ChatPeer, ServedUserClosesAndThePartnerGetsCloseThenFinished) {
  auto peer = StartPeer({"open", "wait:close", "wait:finished"});
  const win::HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr) << peer->Output(peers::Stream::kErr);
  win::PostMessage(window, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(peer->Wait(Millis(30000)), 0) << peer->Output(peers::Stream::kOut) << peer->Output(peers::Stream::kErr);
  EXPECT_TRUE(WaitUntil([&] { return !win::IsWindow(window); }));
}

}  // namespace
