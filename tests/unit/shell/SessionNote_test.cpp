// The session note window: what a saved note sends, the "don't ask again" setting, and a note that
// reaches the central-server double through the built Strovin.
#include "vncviewer/support/SessionNote.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/StrovinClient.h"
#include "morvex/vncLog.h"
#include "tests/support/CentralDouble.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "win/sys/RegKey.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

using namespace strovintest;
using namespace std::chrono_literals;

// The note window while ShowSessionNote runs on a thread of its own, as a frame's thread would.
class NoteWindow {
 public:
  explicit NoteWindow(const std::string& partner) : thread_([partner, this] {
    ShowSessionNote(partner);
    done_ = true;
  }) {}
  // Joining blocks until ShowSessionNote has returned, so a test has to end the window before its
  // NoteWindow goes out of scope.
  ~NoteWindow() { thread_.join(); }
  // Gives up early once ShowSessionNote has returned, since no window can come after that. Null
  // means that or the time limit.
  win::HWND Find(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done_) {
      // Whole once its last control is there.
      if (win::HWND w = win::FindWindow(sessionnote::kWindowClass, nullptr))
        if (win::GetDlgItem(w, sessionnote::kSkipId) != nullptr) return w;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  bool WaitDone(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done_;
  }

 private:
  // Declared before thread_ on purpose: members are built in this order, and the thread may set
  // the flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void Type(win::HWND w, const std::string& text) {
  win::SetWindowText(win::GetDlgItem(w, sessionnote::kEditId), text.c_str());
}
void Check(win::HWND w) {
  win::SendMessage(win::GetDlgItem(w, sessionnote::kNoAskId), win::BM_SETCHECK, win::BST_CHECKED, 0);
}
// Posted, so the call returns at once and the window's own thread handles the command in its loop;
// WaitDone() then waits for the effect. Check() sends its message instead, so the box is already
// ticked when the press is queued.
void Press(win::HWND w, int id) { win::PostMessage(w, win::WM_COMMAND, win::WPARAM(id), 0); }

// A missing key, a missing value or a number other than 1 means that notes are still on.
bool NotesOffStored() {
  win::RegKey key;
  win::DWORD v = 0;
  return key.Open(win::HKEY_CURRENT_USER, sessionnote::kSettingsKey) == win::ERROR_SUCCESS &&
         key.QueryDword(sessionnote::kNoNotesValue, v) == win::ERROR_SUCCESS && v == 1;
}

// Fixture that puts a recorder in place of the real sender. The sender is called on the note
// window's thread while the test reads on its own, hence the lock around sent_.
class SessionNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessionnote::SetSender([this](const std::string& text, const std::string& tag) {
      std::lock_guard g(lock_);
      sent_.push_back(tag + "|" + text);
      return true;
    });
  }
  // The recorder holds this fixture's address, so it has to go before the fixture does.
  void TearDown() override { sessionnote::SetSender(nullptr); }
  std::vector<std::string> Sent() {
    std::lock_guard g(lock_);
    return sent_;
  }
  TempTree tree_;
  std::mutex lock_;
  std::vector<std::string> sent_;
};

TEST_F(SessionNoteTest, WhatEachWayOfLeavingSends) {
  struct Case {
    const char* name;
    std::string typed;
    bool check;
    int command;  // 0: the window is closed
    std::vector<std::string> sent;
  };
  // Only saving a text sends something. The partner loses its leading '#', and a tab divides it
  // from the note: "#123456789" becomes "HalvekNote:123456789", the tab, then the text.
  const Case cases[] = {
      {"saved", "Instalé la impresora", false, sessionnote::kSaveId,
       {"HK_CONN_OUT|HalvekNote:123456789\tInstalé la impresora"}},
      {"saved empty", "", false, sessionnote::kSaveId, {}},
      {"skipped", "no se guarda", false, sessionnote::kSkipId, {}},
      {"cancelled", "no se guarda", false, win::IDCANCEL, {}},
      {"closed", "no se guarda", true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No lock is needed here, as the row before has already joined its window's thread.
    sent_.clear();
    {
      NoteWindow note("#123456789");
      const win::HWND w = note.Find();
      ASSERT_NE(w, nullptr);
      Type(w, c.typed);
      // The "closed" row ticks the box, to show that closing drops the setting along with the
      // text.
      if (c.check) Check(w);
      if (c.command != 0)
        Press(w, c.command);
      else
        win::PostMessage(w, win::WM_CLOSE, 0, 0);
      ASSERT_TRUE(note.WaitDone());
    }
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_FALSE(NotesOffStored()) << "closing never stores the check box";
  }
}

// Skipping drops the text but does store the ticked box. From then on ShowSessionNote returns
// without making a window, which is why the second NoteWindow ends by itself.
TEST_F(SessionNoteTest, DontAskAgainIsKept) {
  {
    NoteWindow note("#123456789");
    const win::HWND w = note.Find();
    ASSERT_NE(w, nullptr);
    Type(w, "ignorado");
    Check(w);
    Press(w, sessionnote::kSkipId);
    ASSERT_TRUE(note.WaitDone());
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(NotesOffStored());
  EXPECT_TRUE(SessionNotesOff());
  NoteWindow again("#123456789");
  EXPECT_TRUE(again.WaitDone());
  EXPECT_EQ(win::FindWindow(sessionnote::kWindowClass, nullptr), nullptr) << "no window once switched off";
}

// The note runs a message loop of its own inside the caller's. A quit that arrives there must end
// the window and then be passed on with its code, or the outer loop would never learn of it.
TEST_F(SessionNoteTest, AQuitEndsTheWindowAndReachesTheOuterLoop) {
  std::atomic<win::DWORD> thread{0};
  std::atomic<int> quitAfter{-1};
  // NoteWindow does not serve here: the queue has to be read after ShowSessionNote returns, and on
  // the same thread, since messages belong to the thread they were posted to.
  std::thread t([&] {
    thread = win::GetCurrentThreadId();
    ShowSessionNote("#123456789");
    win::MSG msg{};
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
      if (msg.message == win::WM_QUIT) quitAfter = int(msg.wParam);
  });
  win::HWND w = nullptr;
  for (int i = 0; i < 1000 && w == nullptr; ++i, std::this_thread::sleep_for(10ms))
    if (win::HWND f = win::FindWindow(sessionnote::kWindowClass, nullptr))
      if (win::GetDlgItem(f, sessionnote::kSkipId) != nullptr) w = f;
  // Once the window is found, the thread id is set as well, because it is stored before
  // ShowSessionNote is called.
  ASSERT_NE(w, nullptr);
  Type(w, "no se guarda");
  ASSERT_TRUE(win::PostThreadMessage(thread, win::WM_QUIT, 7, 0));
  t.join();
  EXPECT_EQ(quitAfter.load(), 7);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(win::FindWindow(sessionnote::kWindowClass, nullptr), nullptr);
}

TEST_F(SessionNoteTest, NoWindowWithoutAPartner) {
  NoteWindow note("");
  EXPECT_TRUE(note.WaitDone());
  EXPECT_EQ(win::FindWindow(sessionnote::kWindowClass, nullptr), nullptr);
}

// "##12" keeps its second sign and goes out as "#12"; a partner without a sign is sent as it is.
TEST_F(SessionNoteTest, OnlyOneLeadingNumberSignGoes) {
  EXPECT_TRUE(SendSessionNote("##12", "x"));
  EXPECT_TRUE(SendSessionNote("123", "y"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"HK_CONN_OUT|HalvekNote:#12\tx", "HK_CONN_OUT|HalvekNote:123\ty"}));
}

void PlaceStrovin(const TempTree& tree) {
  std::error_code ec;
  // A hard link avoids copying the program, but fails across file systems; then the file is
  // copied.
  fs::create_hard_link(STROVIN_EXE, tree.Bin() / "Strovin", ec);
  if (ec) fs::copy_file(STROVIN_EXE, tree.Bin() / "Strovin", ec);
}

// The whole path of a note: the window hands it to the sender, the client passes it to the running
// Strovin, and that delivers it to the central server's double.
TEST(SessionNoteThroughStrovin, ASavedNoteReachesTheCentralServer) {
  halvektest::CentralDouble central;
  ASSERT_TRUE(central.Ok());
  TempTree tree;
  // The settings and the program have to be in the folder before the client is made, as the client
  // is pointed at that folder and must have located Strovin right after.
  WriteFile(tree.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central));
  PlaceStrovin(tree);
  const fs::path clientLog = tree.Bin() / "orvane.log";
  // The client's log goes to a file, so a failure further down can print it next to Strovin's own.
  vnclog.SetLogFile(clientLog.c_str());
  vnclog.SetLogLevel(LL_ALL);
  vnclog.EnableFileOutput();
  StrovinHooks hooks;
  hooks.serverPort = [] { return 5917; };
  StrovinEnvironment env;
  env.noSave = true;
  env.programFolder = tree.Bin().string() + "/";
  StrovinClient client(hooks, env);
  ASSERT_TRUE(client.Located());
  // Polled a second apart, as the program's timer does: three failed openings in a row count as a
  // hung Strovin, and a slow start on a loaded machine must not be taken for one.
  std::string id;
  for (int i = 0; i < 40 && id.empty(); ++i, std::this_thread::sleep_for(1s)) {
    client.Poll();
    id = client.OwnId();
  }
  ASSERT_FALSE(id.empty()) << ReadFile(tree.Bin() / "strovin.log");
  // Atomic, because the sender runs on the note window's thread. The two counts tell in a failure
  // message whether the note was never sent or was refused on its way to Strovin.
  std::atomic<int> sends{0}, delivered{0};
  sessionnote::SetSender([&](const std::string& text, const std::string& tag) {
    ++sends;
    const bool ok = client.SendOneShot(text, tag);
    delivered += ok ? 1 : 0;
    return ok;
  });
  {
    NoteWindow note("#123456789");
    const win::HWND w = note.Find();
    ASSERT_NE(w, nullptr);
    Type(w, "Cambié el disco; ñandú");
    Press(w, sessionnote::kSaveId);
    ASSERT_TRUE(note.WaitDone());
  }
  // The sender refers to the client and the counters of this test, so it is removed before they
  // go.
  sessionnote::SetSender(nullptr);
  auto line = central.WaitFor("\"t\":\"note\"");
  ASSERT_TRUE(line) << ReadFile(tree.Bin() / "strovin.log") << "Orvane (" << sends << " sent, " << delivered << " to the pipe):\n" << ReadFile(clientLog);
  EXPECT_NE(line->find("123456789"), std::string::npos) << *line;
  EXPECT_NE(line->find("Cambi"), std::string::npos) << *line;
  // The literal is split because a hex escape takes in as many hex digits as follow: written in
  // one piece, the 'a' of "and" would become part of \xb1.
  EXPECT_NE(line->find("\xc3\xb1" "and\xc3\xba"), std::string::npos) << "UTF-8 arrives: " << *line;
  client.CloseGateway();
  client.Shutdown();
}

}  // namespace
