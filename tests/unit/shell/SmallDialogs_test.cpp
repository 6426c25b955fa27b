// The tray's small dialogs, each run modally on a thread of its own as the tray would, and driven
// and read through the automation socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvex/ProcessMode.h"
#include "shell/AboutBox.h"
#include "shell/ClientListDialog.h"
#include "shell/UpdateRequiredDialog.h"
#include "morvex/vncServer.h"
#include "res/dialogs.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/ScreenDC.h"
#include "win/ui/Attention.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Automation.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "tests/support/OwnAutomation.h"

namespace {

using nlohmann::json;

constexpr char kAboutTitle[] = " About Halvek Remote";
constexpr char kUpdateTitle[] = "Update Required";
constexpr char kListTitle[] = " List of Clients";
constexpr char kUpdateText[] =
    "Your partner uses a newer version of Halvek Remote. This version is not compatible with yours.\n\n"
    "Please update your Halvek Remote.";

class SmallDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
  }
  void TearDown() override {
    auto_.reset();
    win::StopAutomation();
    SetNoSaveMode(false);
  }

  json Request(const json& request) { return auto_->Request(request); }
  void Ok(const json& request) {
    const json reply = Request(request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
  }
  // The visible top-level windows with this title.
  std::vector<std::uint64_t> Windows(const std::string& title) {
    std::vector<std::uint64_t> out;
    for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
      if (w.value("text", "") == title && w.value("visible", false)) out.push_back(w["hwnd"].get<std::uint64_t>());
    return out;
  }
  std::uint64_t WaitForWindow(const std::string& title) {
    std::uint64_t hwnd = 0;
    servertest::WaitUntil([&] {
      const auto found = Windows(title);
      if (found.size() == 1) hwnd = found.front();
      return found.size() == 1;
    });
    return hwnd;
  }
  json Control(std::uint64_t dialog, int id) {
    return Request({{"op", "get"}, {"hwnd", dialog}, {"id", id}}).value("window", json::object());
  }
  // The modal loop ended: the thread that showed the dialog came back.
  static bool Ended(std::future<void>& shown) {
    return shown.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(100)};
  std::unique_ptr<win::AutomationClient> auto_;
};

// The three values of the About box; OK and cancel close it; other commands open nothing (the
// website's address is empty); the themed look answers the label colours.
TEST_F(SmallDialogs, AboutShowsVersionBuildAndLicenceAndPortableWhenNotInstalled) {
  struct Case {
    bool noSave;
    std::string version;
    json close;
  };
  const Case cases[] = {
      {false, "2.43b", {{"op", "click"}, {"id", win::IDOK}}},
      {true, "portable", {{"op", "close"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SetNoSaveMode(c.noSave);
    AboutBox about;
    std::atomic<int> opened{0};
    about.SetOpenAddress([&](const std::string&) { ++opened; });
    // A window on the dialog's thread: a message posted to it is handled after those posted before.
    std::atomic<int> syncs{0};
    uitest::Handler syncer = [&](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
      if (m == win::WM_USER) ++syncs;
      return m == win::WM_USER ? 0 : win::DefWindowProc(h, m, w, l);
    };
    std::promise<win::HWND> made;
    std::future<void> shown = std::async(std::launch::async, [&] {
      made.set_value(uitest::MakeWindow(&syncer));
      about.Show();
    });
    const win::HWND syncWindow = made.get_future().get();
    const std::uint64_t dialog = WaitForWindow(kAboutTitle);
    ASSERT_NE(dialog, 0u);
    EXPECT_TRUE(about.IsShown());
    EXPECT_EQ(Control(dialog, IDC_ABOUT_VERSION).value("text", ""), c.version);
    EXPECT_EQ(Control(dialog, IDC_ABOUT_BUILD).value("text", "").rfind("749 (", 0), 0u);
    EXPECT_EQ(Control(dialog, IDC_ABOUT_LICENSE).value("text", ""), "GNU General Public License, version 2");

    const auto hwnd = reinterpret_cast<win::HWND>(dialog);
    const win::HWND label = win::GetDlgItem(hwnd, IDC_ABOUT_VERSION);
    win::HDC dc = win::GetDC(label);
    EXPECT_NE(win::SendMessage(hwnd, win::WM_CTLCOLORSTATIC, reinterpret_cast<win::WPARAM>(dc),
                               reinterpret_cast<win::LPARAM>(label)),
              0);
    win::ReleaseDC(label, dc);

    win::PostMessage(hwnd, win::WM_COMMAND, IDC_ABOUT_VERSION, 0);
    win::PostMessage(syncWindow, win::WM_USER, 0, 0);
    ASSERT_TRUE(servertest::WaitUntil([&] { return syncs.load() == 1; }));
    EXPECT_EQ(Windows(kAboutTitle).size(), 1u) << "another command closed it";
    json close = c.close;
    close["hwnd"] = dialog;
    Ok(close);
    ASSERT_TRUE(Ended(shown));
    EXPECT_FALSE(about.IsShown());
    EXPECT_TRUE(Windows(kAboutTitle).empty());
    EXPECT_EQ(opened.load(), 0);
    win::DestroyWindow(syncWindow);
  }
}

// The tray asks again from inside the dialog's own loop (its command while the box is open), from
// another thread and through another object: none opens a second box, and the box opens again once
// closed.
TEST_F(SmallDialogs, AboutOpensOnceAtATime) {
  AboutBox about;
  std::atomic<int> inner{0};
  uitest::Handler tray = [&](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
    if (m == win::WM_USER) {
      about.Show();
      ++inner;
      return 0;
    }
    return win::DefWindowProc(h, m, w, l);
  };
  std::promise<win::HWND> made;
  std::future<void> shown = std::async(std::launch::async, [&] {
    made.set_value(uitest::MakeWindow(&tray));
    about.Show();
  });
  const win::HWND trayWindow = made.get_future().get();
  const std::uint64_t dialog = WaitForWindow(kAboutTitle);
  ASSERT_NE(dialog, 0u);
  win::PostMessage(trayWindow, win::WM_USER, 0, 0);
  EXPECT_TRUE(servertest::WaitUntil([&] { return inner.load() == 1; }));
  about.Show();  // another thread: returns at once
  EXPECT_EQ(Windows(kAboutTitle).size(), 1u);
  AboutBox mainWindows;  // another object (the main window's own): the same one box
  mainWindows.Show();
  EXPECT_FALSE(mainWindows.IsShown());
  EXPECT_EQ(Windows(kAboutTitle).size(), 1u);
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", win::IDOK}});
  ASSERT_TRUE(Ended(shown));

  std::future<void> again = std::async(std::launch::async, [&] { about.Show(); });
  const std::uint64_t second = WaitForWindow(kAboutTitle);
  ASSERT_NE(second, 0u);
  Ok({{"op", "close"}, {"hwnd", second}});
  ASSERT_TRUE(Ended(again));
  win::DestroyWindow(trayWindow);
}

// A stand-in tray window on the dialog's thread, as the tray owns and opens the dialog.
struct UpdateRun {
  static constexpr win::UINT kSync = win::WM_USER + 1;  // posted after others: they were handled
  bool Sync() {
    const int before = syncs.load();
    win::PostMessage(trayWindow, kSync, 0, 0);
    return servertest::WaitUntil([&] { return syncs.load() > before; });
  }

  explicit UpdateRun(bool trayClosesOnUpdate)
      : dialog([this] { ++cancels; }),
        tray([this, trayClosesOnUpdate](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
          if (m == kSync) {
            ++syncs;
            return 0;
          }
          if (m == kMsgTraySelfUpdate) {
            ++updates;
            if (trayClosesOnUpdate) dialog.Close();  // no download host: the tray closes it
            return 0;
          }
          return win::DefWindowProc(h, m, w, l);
        }) {
    std::promise<win::HWND> made;
    std::future<win::HWND> ready = made.get_future();
    shown = std::async(std::launch::async, [this, &made] {
      const win::HWND w = uitest::MakeWindow(&tray);
      made.set_value(w);
      dialog.Show(w);
      trayAlive = win::IsWindow(w) != win::FALSE;
      win::DestroyWindow(w);
    });
    trayWindow = ready.get();
  }
  ~UpdateRun() {
    if (shown.valid()) dialog.Close();
  }

  UpdateRequiredDialog dialog;
  std::atomic<int> cancels{0};
  std::atomic<int> updates{0};
  std::atomic<int> syncs{0};
  std::atomic<bool> trayAlive{false};
  uitest::Handler tray;
  win::HWND trayWindow = nullptr;
  std::future<void> shown;
};

TEST_F(SmallDialogs, UpdateCancelsViewersAsksTheTrayAndShowsLoadingThenFailure) {
  UpdateRun run(false);
  const std::uint64_t dialog = WaitForWindow(kUpdateTitle);
  ASSERT_NE(dialog, 0u);
  EXPECT_EQ(run.dialog.Window(), reinterpret_cast<win::HWND>(dialog));
  EXPECT_EQ(Control(dialog, IDC_UPDATE_TEXT).value("text", ""), kUpdateText);
  run.dialog.Show(run.trayWindow);  // open already: returns at once
  EXPECT_EQ(Windows(kUpdateTitle).size(), 1u);

  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", IDC_UPDATE_NOW}});
  EXPECT_TRUE(servertest::WaitUntil([&] { return run.updates.load() == 1; }));
  EXPECT_EQ(run.cancels.load(), 1);
  EXPECT_TRUE(servertest::WaitUntil(
      [&] { return Control(dialog, IDC_UPDATE_TEXT).value("text", "") == "Loading update..."; }));
  EXPECT_FALSE(Control(dialog, IDC_UPDATE_NOW).value("visible", true));
  EXPECT_FALSE(Control(dialog, win::IDCANCEL).value("visible", true));
  // Enter still reaches the hidden default button: the update is not asked for twice.
  win::PostMessage(reinterpret_cast<win::HWND>(dialog), win::WM_COMMAND, IDC_UPDATE_NOW, 0);
  ASSERT_TRUE(run.Sync());
  EXPECT_EQ(run.updates.load(), 1);

  run.dialog.SetFailed();
  EXPECT_EQ(Control(dialog, IDC_UPDATE_TEXT).value("text", ""),
            "Could not load update.\nPlease download and run Halvek Remote manually from our website.");
  run.dialog.Close();
  ASSERT_TRUE(Ended(run.shown));
  EXPECT_FALSE(run.dialog.IsShown());
  EXPECT_EQ(run.dialog.Window(), nullptr);
  EXPECT_TRUE(Windows(kUpdateTitle).empty());
  EXPECT_EQ(run.updates.load(), 1);
  EXPECT_EQ(run.cancels.load(), 1);
}

// Without a download host the tray closes the dialog at once; the tray itself goes on.
TEST_F(SmallDialogs, UpdateClosedByTheTrayLeavesTheTrayRunning) {
  UpdateRun run(true);
  const std::uint64_t dialog = WaitForWindow(kUpdateTitle);
  ASSERT_NE(dialog, 0u);
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", IDC_UPDATE_NOW}});
  ASSERT_TRUE(Ended(run.shown));
  EXPECT_EQ(run.updates.load(), 1);
  EXPECT_TRUE(run.trayAlive.load());
  EXPECT_FALSE(run.dialog.IsShown());
}

TEST_F(SmallDialogs, UpdateCancelClosesWithoutUpdating) {
  UpdateRun run(false);
  const std::uint64_t dialog = WaitForWindow(kUpdateTitle);
  ASSERT_NE(dialog, 0u);
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", win::IDCANCEL}});
  ASSERT_TRUE(Ended(run.shown));
  EXPECT_EQ(run.updates.load(), 0);
  EXPECT_EQ(run.cancels.load(), 0);
  // Nothing open: the tray's failure text and close change nothing.
  run.dialog.SetFailed();
  run.dialog.Close();
}

// The server's chat entry point, as the dialog reaches it.
class ChatRecordingServer : public vncServer {
 public:
  void OpenChatWith(const std::string& name) override {
    std::lock_guard<std::mutex> g(mutex);
    chats.push_back(name);
  }
  std::vector<std::string> Chats() {
    std::lock_guard<std::mutex> g(mutex);
    return chats;
  }
  std::mutex mutex;
  std::vector<std::string> chats;
};

// A served viewer connected from a loopback address of its own, so its name is that address.
servertest::Peer ConnectFrom(vncServer& server, const char* address) {
  servertest::Peer peer;
  socktest::UniqueFd listener = socktest::RawListen();
  socktest::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, address, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(socktest::PortOf(listener.Get())));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return peer;
  const int accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return peer;
  auto socket = std::make_unique<VSocket>();
  socket->AttachHandle(accepted);
  peer.fd = std::move(fd);
  peer.id = server.AddClient(std::move(socket));
  return peer;
}

TEST_F(SmallDialogs, ClientListShowsTheServersClientsAndChatsWithTheChosenOne) {
  ChatRecordingServer server;
  servertest::FakeProtocolThreads threads;
  threads.Install(server);
  servertest::Peer first = ConnectFrom(server, "127.0.0.2");
  servertest::Peer second = ConnectFrom(server, "127.0.0.3");
  servertest::Peer unauthorised = ConnectFrom(server, "127.0.0.4");
  ASSERT_TRUE(servertest::Authenticate(server, first));
  ASSERT_TRUE(servertest::Authenticate(server, second));
  ASSERT_NE(unauthorised.id, 0u);

  ClientListDialog list(server);
  // A window on the dialog's thread: a message posted to it is handled after those posted before.
  std::atomic<int> syncs{0};
  uitest::Handler syncer = [&](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
    if (m == win::WM_USER) {
      ++syncs;
      return 0;
    }
    return win::DefWindowProc(h, m, w, l);
  };
  std::promise<win::HWND> made;
  std::future<void> shown = std::async(std::launch::async, [&] {
    made.set_value(uitest::MakeWindow(&syncer));
    list.Show();
  });
  const win::HWND syncWindow = made.get_future().get();
  const std::uint64_t dialog = WaitForWindow(kListTitle);
  ASSERT_NE(dialog, 0u);
  EXPECT_EQ(win::LastForegroundWindow(), reinterpret_cast<win::HWND>(dialog));
  const json names = Control(dialog, IDC_CLIENT_LIST);
  EXPECT_EQ(names.value("items", json::array()), json({"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(names.value("selected", 0), -1);
  EXPECT_FALSE(Control(dialog, IDC_KILL_CLIENT).value("enabled", true));
  EXPECT_FALSE(Control(dialog, win::IDCANCEL).value("visible", true));
  list.Show();  // open already: returns at once
  EXPECT_EQ(Windows(kListTitle).size(), 1u);

  // Nothing chosen: no chat, the dialog stays; then the second entry.
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", IDC_CHAT_CLIENT}});
  win::PostMessage(syncWindow, win::WM_USER, 0, 0);
  ASSERT_TRUE(servertest::WaitUntil([&] { return syncs.load() == 1; }));
  EXPECT_TRUE(server.Chats().empty());
  EXPECT_EQ(Windows(kListTitle).size(), 1u);
  Ok({{"op", "select"}, {"hwnd", dialog}, {"id", IDC_CLIENT_LIST}, {"index", 1}});
  Ok({{"op", "click"}, {"hwnd", dialog}, {"id", IDC_CHAT_CLIENT}});
  ASSERT_TRUE(Ended(shown));
  EXPECT_EQ(server.Chats(), std::vector<std::string>{"127.0.0.3"});
  EXPECT_FALSE(list.IsShown());

  // Close (and the hidden cancel) closes without a chat.
  for (int id : {win::IDOK, win::IDCANCEL}) {
    SCOPED_TRACE(id);
    std::future<void> again = std::async(std::launch::async, [&] { list.Show(); });
    const std::uint64_t next = WaitForWindow(kListTitle);
    ASSERT_NE(next, 0u);
    win::PostMessage(reinterpret_cast<win::HWND>(next), win::WM_COMMAND, static_cast<win::WPARAM>(id), 0);
    ASSERT_TRUE(Ended(again));
    EXPECT_EQ(server.Chats().size(), 1u);
  }

  win::DestroyWindow(syncWindow);
  server.KillAuthClients();
  server.KillUnauthClients();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
  threads.Join();
}

}  // namespace
