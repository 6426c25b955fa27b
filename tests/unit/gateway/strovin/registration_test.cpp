// Registration key and old keys, the single-instance mutex, and the control window's commands.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "gateway/cmd/strovin/ControlWindow.h"
#include "gateway/cmd/strovin/Registration.h"
#include "strovin_test_support.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"

namespace {

using namespace strovintest;

// Checks how registration writes and removes its keys, how a second instance is refused, and how
// the control window reacts to posted commands. Register and RunControlWindow receive their
// message box as a callback, so the tests collect title and text in Box records instead of opening
// real boxes. The window test runs the message loop on a second thread and talks to it through
// PostMessage, with the shown boxes kept in state guarded by a mutex.
struct Box {
  std::string title, text;
};

std::string Value(win::HKEY root, const char* name) {
  win::RegKey key;
  if (key.Open(root, strovin::kRegKey) != 0) return "<none>";
  std::string text;
  return key.QueryString(name, text) == 0 ? text : "<none>";
}

bool Exists(win::HKEY root, const char* path) {
  win::RegKey key;
  return key.Open(root, path) == 0;
}

TEST(Registration, RegisterPerFlagsAndUnregister) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine-wide key needs root";
  // install alone decides the machine-wide key; the box needs install without quiet, so {true,
  // true} writes both keys and shows nothing.
  struct Case {
    bool install, quiet;
    bool machine;
    const char* box;  // null: none
  } cases[] = {
      {false, false, false, nullptr},
      {false, true, false, nullptr},
      {true, false, true, "Strovin registrado correctamente."},
      {true, true, true, nullptr},
  };
  for (const auto& c : cases) {
    TempTree tree;
    std::vector<Box> boxes;
    wire::Error e = strovin::Register("/opt/x/Strovin", c.install, c.quiet,
                                      [&](const std::string& t, const std::string& x) { boxes.push_back({t, x}); });
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(Value(win::HKEY_CURRENT_USER, "AppPath"), "/opt/x/Strovin");
    EXPECT_EQ(Value(win::HKEY_CURRENT_USER, "Version"), "0.4.0");
    EXPECT_EQ(Value(win::HKEY_LOCAL_MACHINE, "AppPath"), c.machine ? "/opt/x/Strovin" : "<none>");
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].title, "Strovin");
      EXPECT_EQ(boxes[0].text, c.box);
    }
    // The value is stored with its terminating zero.
    win::RegKey key;
    ASSERT_EQ(key.Open(win::HKEY_CURRENT_USER, strovin::kRegKey), 0);
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    ASSERT_EQ(key.QueryValue("Version", type, data), 0);
    EXPECT_EQ(type, win::REG_SZ);
    // The explicit length 6 takes the five characters of "0.4.0" and the zero after them; without
    // it the string would stop at five and the comparison would fail.
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("0.4.0", 6));
    // Closed first, so the test holds no open handle on the key that Unregister deletes.
    key.Close();

    strovin::Unregister();
    EXPECT_FALSE(Exists(win::HKEY_CURRENT_USER, strovin::kRegKey));
    EXPECT_FALSE(Exists(win::HKEY_LOCAL_MACHINE, strovin::kRegKey));
  }
}

TEST(Registration, OldKeysGoUnlessOtherSubkeysRemain) {
  TempTree tree;
  const bool root = geteuid() == 0;
  for (win::HKEY r : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
    if (r == win::HKEY_LOCAL_MACHINE && !root) continue;
    win::RegKey k;
    ASSERT_EQ(k.Create(r, "SOFTWARE\\Quorvel\\Router"), 0);
  }
  {
    win::RegKey k;
    // This sibling of Router keeps the user's Quorvel key in place below, while the machine-wide
    // one, which has no other subkey, goes as a whole.
    ASSERT_EQ(k.Create(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel\\Otro"), 0);
  }
  strovin::RemoveOldKeys();
  EXPECT_FALSE(Exists(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel\\Router"));
  EXPECT_TRUE(Exists(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel"));
  EXPECT_FALSE(Exists(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvel"));
  // Once Otro is gone the parent is empty, and Unregister clears it too, with no second call to
  // RemoveOldKeys.
  win::RegDeleteKey(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel\\Otro");
  strovin::Unregister();
  EXPECT_FALSE(Exists(win::HKEY_CURRENT_USER, "SOFTWARE\\Quorvel"));
}

TEST(Registration, ShowMessageIsAnInformationBox) {
  win::MessageBoxScript script;
  strovin::ShowMessage("Strovin", "texto");
  const auto records = script.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].caption, "Strovin");
  EXPECT_EQ(records[0].text, "texto");
  EXPECT_EQ(records[0].owner, nullptr);
  // The type packs buttons, icon and flags into one number, so each group is masked out first.
  // MB_OK is zero and could not be tested as a bit.
  EXPECT_EQ(records[0].type & win::MB_TYPEMASK, win::MB_OK);
  EXPECT_EQ(records[0].type & win::MB_ICONMASK, win::MB_ICONINFORMATION);
  EXPECT_NE(records[0].type & win::MB_SETFOREGROUND, 0u);
}

TEST(Registration, SingleInstancePerSession) {
  TempTree tree;
  auto first = strovin::AcquireSingleInstance();
  ASSERT_NE(first, nullptr);
  // Refused while first still holds the instance, even within the same process; the reset below
  // gives it up.
  EXPECT_EQ(strovin::AcquireSingleInstance(), nullptr);
  first.reset();
  EXPECT_NE(strovin::AcquireSingleInstance(), nullptr);
}

// Run and Stop do nothing. Status numbers its answers, "estado 1" then "estado 2", so the test can
// tell two boxes apart and count the requests; the counter is atomic because the calls come from
// other threads.
class FakeAgent : public strovin::AgentRunner {
 public:
  wire::Error Run() override { return {}; }
  void Stop() override {}
  std::string Status() override { return "estado " + std::to_string(++calls); }
  std::atomic<int> calls{0};
};

TEST(ControlWindow, StatusBoxesRunBesideTheLoopAndQuitEndsIt) {
  TempTree tree;
  FakeAgent agent;
  // Shared with the box tasks, which may outlive this test by a moment.
  struct Boxes {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Box> shown;
    bool release = false;
  };
  auto state = std::make_shared<Boxes>();
  // Each box stays open until the test lets go, as a user would keep it.
  auto show = [state](const std::string& title, const std::string& text) {
    std::unique_lock<std::mutex> lock(state->m);
    state->shown.push_back({title, text});
    state->cv.notify_all();
    // Waiting gives up the mutex, so a second box can add itself while the first is open. The 20
    // second limit ends the box even if the test stops before releasing it.
    state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->release; });
  };
  auto loop = std::async(std::launch::async, [&] { strovin::RunControlWindow(agent, show); });

  win::HWND hwnd = nullptr;
  // The window is created on the loop's thread at some later moment, so it is polled for: 1000
  // tries 10 ms apart, about ten seconds.
  for (int i = 0; i < 1000 && hwnd == nullptr; ++i) {
    hwnd = win::FindWindow("StrovinControl", "StrovinControl");
    if (hwnd == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4038, 0));
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4031, 0));  // not a command of the window
  // The high word is 1 and the low word 4027, so this counts as command 4027 and opens the second
  // box.
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, (1u << 16) | 4027, 0));  // only the low word counts
  {
    std::unique_lock<std::mutex> lock(state->m);
    EXPECT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->shown.size() >= 2; }));
    ASSERT_EQ(state->shown.size(), 2u);
    EXPECT_EQ(state->shown[0].title, "Strovin");
    EXPECT_EQ(state->shown[1].title, "Strovin");
    // The boxes run side by side and may arrive in either order, so their texts are only required
    // to differ.
    EXPECT_NE(state->shown[0].text, state->shown[1].text);
    EXPECT_EQ(agent.calls.load(), 2);
  }
  // Both boxes are open and the loop still runs: the quit command ends it.
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(win::PostMessage(hwnd, win::WM_COMMAND, 4030, 0));
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(win::IsWindow(hwnd));
  std::lock_guard<std::mutex> lock(state->m);
  // Released only now, which shows that the loop ended without waiting for the open boxes.
  state->release = true;
  state->cv.notify_all();
}

}  // namespace
