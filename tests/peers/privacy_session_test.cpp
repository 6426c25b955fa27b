// Privacy through a served session: the project's viewer asks Orvane's served side (with the
// application's client hooks) to black out the screen and lock the input; the state comes back in
// message 7 and the viewer's toolbar follows; the served user's setting refuses; leaving ends it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/AppClientHooks.h"
#include "shell/Privacy.h"
#include "tests/peers/viewer_frame_session.h"
#include "tests/peers/viewer_orvane.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageBox.h"

namespace {

constexpr int kButtonsId = 40018;
constexpr int kBlackOut = 41100, kInputFree = 156, kInputLocked = 157;

template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class PrivacySession : public viewertest::OrvaneFixture<> {
 protected:
  static win::HWND ToolbarHost(win::HWND frame) {
    for (win::HWND w = win::GetWindow(frame, win::GW_CHILD); w != nullptr; w = win::GetWindow(w, win::GW_HWNDNEXT)) {
      char name[64] = {};
      win::GetWindowText(w, name, sizeof name);
      if (std::string(name) == "Orvane ToolBarWindow") return w;
    }
    return nullptr;
  }
  // The frame's toolbar buttons as the automation describes them.
  nlohmann::json Buttons(win::HWND frame) {
    const win::HWND buttons = win::GetDlgItem(ToolbarHost(frame), kButtonsId);
    nlohmann::json out = nlohmann::json::object();
    if (buttons != nullptr) win::SendMessage(buttons, win::detail::kAutoDescribe, 0, reinterpret_cast<win::LPARAM>(&out));
    return out;
  }
  // A toolbar button pressed: the command reaches the toolbar's host window.
  void Press(win::HWND frame, int command) {
    win::PostMessage(ToolbarHost(frame), win::WM_COMMAND, win::WPARAM(command), 0);
  }
  std::string TipOf(win::HWND frame, int command) {
    const nlohmann::json bar = Buttons(frame);
    if (bar.contains("buttons"))
      for (const auto& b : bar["buttons"])
        if (b["command"] == command) return b.value("tip", "");
    return {};
  }
  bool HasCommand(win::HWND frame, int command) {
    const nlohmann::json bar = Buttons(frame);
    if (bar.contains("buttons"))
      for (const auto& b : bar["buttons"])
        if (b["command"] == command) return true;
    return false;
  }
};

TEST_F(PrivacySession, TheViewerAsksAndTheStateComesBack) {
  win::MessageBoxScript boxes;
  ServeDesktop(320, 240, 32, true, 48600, TheAppClientHooks());
  server_.SetPartnerMayBlockInput(true);
  VNCOptions opts;
  opts.password = server_.SessionPassword();
  std::vector<win::BYTE> served(320 * 240 * 4), before(320 * 240 * 4);
  ASSERT_TRUE(screen_->Capture(win::RECT{0, 0, 320, 240}, before.data(), 320 * 4));
  {
    viewertest::FrameSession s(opts, server_.ListeningPort());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(WaitFor([&] { return TipOf(s.frame(), kBlackOut) == "Black out the remote screen"; }));

    // Black out: the served side blanks locally only, and the viewer's button turns.
    Press(s.frame(), kBlackOut);
    EXPECT_TRUE(WaitFor([&] { return TipOf(s.frame(), kBlackOut) == "Show the remote screen again"; }));
    EXPECT_EQ(ThePrivacy().GetPrivacyState(), Privacy::kBlanked);
    EXPECT_EQ(screen_->ComposedWindowCount(), 1u);
    ASSERT_TRUE(screen_->Capture(win::RECT{0, 0, 320, 240}, served.data(), 320 * 4));
    EXPECT_EQ(served, before);

    // Lock the input as well: the remote-input button shows the lock.
    EXPECT_TRUE(HasCommand(s.frame(), kInputFree));
    Press(s.frame(), kInputFree);
    EXPECT_TRUE(WaitFor([&] { return HasCommand(s.frame(), kInputLocked); }));
    // The viewer's button turns at once; the served side follows.
    EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == (Privacy::kBlanked | Privacy::kInputBlocked); }));
    EXPECT_TRUE(screen_->PhysicalInputBlocked());

    // Both off again.
    Press(s.frame(), kBlackOut);
    Press(s.frame(), kInputLocked);
    EXPECT_TRUE(WaitFor([&] {
      return TipOf(s.frame(), kBlackOut) == "Black out the remote screen" && HasCommand(s.frame(), kInputFree);
    }));
    EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == 0u; }));

    // The served user does not let a partner blank the screen: the viewer is told it failed.
    server_.SetPartnerMayBlockInput(false);
    Press(s.frame(), kBlackOut);
    ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
    EXPECT_EQ(boxes.Records()[0].text,
              "The screen of the remote computer cannot be blacked out.");
    EXPECT_EQ(ThePrivacy().GetPrivacyState(), Privacy::kBlankFailed);
    EXPECT_EQ(screen_->ComposedWindowCount(), 0u);

    // With the setting back, the viewer locks the input and leaves: the owner's leaving ends it.
    server_.SetPartnerMayBlockInput(true);
    Press(s.frame(), kInputFree);
    EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == Privacy::kInputBlocked; }));
    EXPECT_TRUE(s.Close());
  }
  EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == 0u; }));
  EXPECT_FALSE(screen_->PhysicalInputBlocked());
}

// A desktop like a plain X server's: no window is kept out of its picture, but its monitors can go dark.
class DarkOnlyDesktop : public win::VirtualDesktop {
 public:
  using win::VirtualDesktop::VirtualDesktop;
  bool ComposeWindow(std::uint64_t id, const win::RECT& rect, std::vector<win::DWORD> rgb, bool outOfCapture) override {
    return !outOfCapture && win::VirtualDesktop::ComposeWindow(id, rect, std::move(rgb), false);
  }
  bool BlankOutputs(bool on) override {
    dark = on;
    return true;
  }
  std::atomic<bool> dark{false};
};

// Blanked by darkening the monitors, the person there sees no text: the viewer says so once, when the
// darkening starts, and not again with the next change of the state.
TEST_F(PrivacySession, TheViewerIsToldThatTheDarkenedScreenShowsNoText) {
  win::MessageBoxScript boxes;
  auto desktop = std::make_shared<DarkOnlyDesktop>(320, 240, 32, true);
  ServeDesktop(320, 240, 32, true, 48620, TheAppClientHooks(), true, desktop);
  server_.SetPartnerMayBlockInput(true);
  VNCOptions opts;
  opts.password = server_.SessionPassword();
  {
    viewertest::FrameSession s(opts, server_.ListeningPort());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(WaitFor([&] { return TipOf(s.frame(), kBlackOut) == "Black out the remote screen"; }));
    Press(s.frame(), kBlackOut);
    ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
    EXPECT_EQ(boxes.Records()[0].text,
              "The remote screen is blacked out by turning its monitors dark: the person at that computer sees no "
              "message on it.");
    EXPECT_EQ(ThePrivacy().GetPrivacyState(), Privacy::kBlanked | Privacy::kDarkWithoutText);
    EXPECT_TRUE(desktop->dark);
    EXPECT_EQ(desktop->ComposedWindowCount(), 0u);
    EXPECT_TRUE(WaitFor([&] { return TipOf(s.frame(), kBlackOut) == "Show the remote screen again"; }));

    // Locking the input as well changes the state again; the viewer does not repeat itself.
    Press(s.frame(), kInputFree);
    EXPECT_TRUE(WaitFor([&] { return HasCommand(s.frame(), kInputLocked); }));
    EXPECT_TRUE(WaitFor([&] {
      return ThePrivacy().GetPrivacyState() == (Privacy::kBlanked | Privacy::kDarkWithoutText | Privacy::kInputBlocked);
    }));
    Press(s.frame(), kBlackOut);
    EXPECT_TRUE(WaitFor([&] { return TipOf(s.frame(), kBlackOut) == "Black out the remote screen"; }));
    EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == Privacy::kInputBlocked; }));
    EXPECT_FALSE(desktop->dark);
    EXPECT_EQ(boxes.Records().size(), 1u);

    // Darkened anew, it is said anew.
    Press(s.frame(), kBlackOut);
    ASSERT_TRUE(boxes.WaitForBoxes(2, std::chrono::seconds(10)));
    EXPECT_EQ(boxes.Records()[1].text, boxes.Records()[0].text);
    EXPECT_TRUE(s.Close());
  }
  EXPECT_TRUE(WaitFor([&] { return ThePrivacy().GetPrivacyState() == 0u; }));
  EXPECT_FALSE(desktop->dark);
}

}  // namespace
