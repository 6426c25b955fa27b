// What the window manager and the X server are told of a window's look and size on an Xvfb display:
// the pointer's shape over it (class cursors and SetCursor, read back with XFixes), its icons as
// _NET_WM_ICON, and under openbox its least size and a resize answered through WM_SIZING.
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "res/Cursors.h"
#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Cursor.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr const char* kLookClass = "HalvekLookTestWindow";

// A 16 x 16 icon, opaque red with a transparent corner.
HICON RedIcon() {
  std::vector<DWORD> argb(16 * 16, 0xFFFF0000u);
  argb[0] = 0;
  return CreateCursorFromImage(CursorFromArgb(16, 16, POINT{0, 0}, std::move(argb)));
}

// A top-level window of a class with the hand cursor and the red icon, and a child of a class
// without a cursor that sets the picking cursor itself, on a thread of their own.
class LookThread {
 public:
  explicit LookThread(uitest::Handler handler, DWORD style = WS_POPUP | WS_VISIBLE, RECT at = {40, 40, 340, 240})
      : handler_(std::move(handler)) {
    std::promise<void> made;
    auto ready = made.get_future();
    thread_ = std::thread([&, style, at] {
      static const HICON icon = RedIcon();
      WNDCLASS wc;
      wc.lpfnWndProc = uitest::HandlerProc;
      wc.lpszClassName = kLookClass;
      wc.hCursor = LoadCursor(nullptr, IDC_HAND);
      wc.hIcon = icon;
      wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<UINT_PTR>(COLOR_BTNFACE + 1));
      RegisterClass(wc);  // once for the process
      uitest::RegisterHandlerClass();
      top_ = CreateWindowEx(0, kLookClass, "Look", style & ~WS_VISIBLE, at.left, at.top, at.right - at.left,
                            at.bottom - at.top, nullptr, 0, &handler_);
      child_ = CreateWindowEx(0, uitest::kHandlerClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top_, 1,
                              &childHandler_);
      threadId_ = GetCurrentThreadId();
      ShowWindow(top_, SW_SHOW);
      made.set_value();
      uitest::LoopThread::RunUntilQuit(top_);
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  }
  ~LookThread() {
    PostThreadMessage(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND top() const { return top_; }
  HWND child() const { return child_; }

 private:
  uitest::Handler handler_;
  uitest::Handler childHandler_ = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_SETCURSOR) {
      SetCursor(res::LoadCursor(res::kPickCursor));
      return TRUE;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  std::thread thread_;
  HWND top_ = nullptr, child_ = nullptr;
  DWORD threadId_ = 0;
};

class WindowLookTest : public uitest::DisplayFixture {
 protected:
  void TearDown() override {
    look_.reset();
    uitest::DisplayFixture::TearDown();
  }
  Window XWin() const { return PresenterXWindow(look_->top()); }
  bool Viewable() {
    XWindowAttributes a;
    return XWin() != 0 && XGetWindowAttributes(dpy_, XWin(), &a) && a.map_state == IsViewable;
  }

  // The shape the X server shows now: its name and its pixels (premultiplied ARGB).
  struct Shown {
    std::string name;
    int width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<std::uint32_t> argb;
  };
  Shown ShownCursor() {
    Shown s;
    XFixesCursorImage* image = XFixesGetCursorImage(dpy_);
    if (image == nullptr) return s;
    s.name = image->name != nullptr ? image->name : "";
    s.width = image->width;
    s.height = image->height;
    s.hotX = image->xhot;
    s.hotY = image->yhot;
    for (int i = 0; i < image->width * image->height; ++i) s.argb.push_back(static_cast<std::uint32_t>(image->pixels[i]));
    XFree(image);
    return s;
  }
  static bool IsArt(const Shown& s, const res::CursorArt& art) {
    return s.width == art.width && s.height == art.height && s.hotX == art.hotSpot.x && s.hotY == art.hotSpot.y &&
           s.argb == art.argb;  // opaque black and white, or clear: premultiplying changes nothing
  }

  std::vector<long> Cardinals(Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1 << 16, False, XA_CARDINAL, &actual, &format,
                           &count, &after, &data) == Success && format == 32)
      for (unsigned long i = 0; i < count; ++i)  // Xlib widens each 32 bits with their sign
        out.push_back(static_cast<long>(static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i])));
    if (data) XFree(data);
    return out;
  }
  // The icon's rows as _NET_WM_ICON holds them: width, height, then ARGB.
  static std::vector<long> IconEntry(HICON icon) {
    CursorImage image;
    std::vector<long> out;
    if (!GetCursorImage(icon, image)) return out;
    out = {image.width, image.height};
    for (DWORD p : image.argb) out.push_back(static_cast<long>(p));
    return out;
  }

  RECT Layer() {
    RECT r{};
    GetLayerWindowRect(look_->top(), &r);
    return r;
  }
  SIZE OnX() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, XWin(), &a);
    return SIZE{a.width, a.height};
  }

  std::unique_ptr<LookThread> look_;
};

class CursorTest : public WindowLookTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CursorTest, TheClassCursorAndSetCursorShowUnderThePointer) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(GetParam()));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  look_ = std::make_unique<LookThread>(uitest::Handler{});
  ASSERT_TRUE(Eventually([&] { return Viewable(); }));
  const RECT r = Layer();
  // Over the top-level window's own client area: its class's hand.
  MoveTo(POINT{r.left + 200, r.top + 150});
  EXPECT_TRUE(Eventually([&] { return ShownCursor().name == "hand2"; })) << ShownCursor().name;
  // Over the child: the picking cursor it sets, the program's own pixels.
  MoveTo(POINT{r.left + 50, r.top + 50});
  const res::CursorArt& pick = res::CursorPixels(res::kPickCursor);
  EXPECT_TRUE(Eventually([&] { return IsArt(ShownCursor(), pick); })) << ShownCursor().name;
  // And back.
  MoveTo(POINT{r.left + 250, r.top + 180});
  EXPECT_TRUE(Eventually([&] { return ShownCursor().name == "hand2"; })) << ShownCursor().name;
}

INSTANTIATE_TEST_SUITE_P(Managers, CursorTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "NoManager"; });

TEST_F(WindowLookTest, ClassAndWindowIconsAreTheNetWmIcon) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  look_ = std::make_unique<LookThread>(uitest::Handler{});
  ASSERT_TRUE(Eventually([&] { return Viewable(); }));
  const std::vector<long> red = IconEntry(reinterpret_cast<HICON>(GetClassLongPtr(look_->top(), GCLP_HICON)));
  ASSERT_EQ(red.size(), 2u + 16 * 16);
  EXPECT_TRUE(Eventually([&] { return Cardinals(XWin(), "_NET_WM_ICON") == red; }));
  // A window icon comes first; the class's stays as the other size.
  const HICON big = res::LoadIcon(res::kAppIcon);
  ASSERT_NE(big, nullptr);
  SendMessage(look_->top(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  std::vector<long> both = IconEntry(big);
  ASSERT_EQ(both.size(), 2u + 32 * 32);
  both.insert(both.end(), red.begin(), red.end());
  EXPECT_TRUE(Eventually([&] { return Cardinals(XWin(), "_NET_WM_ICON") == both; }));
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessage(look_->top(), WM_GETICON, ICON_BIG, 0)), big);
}

// At least 320 x 200; a dragged size snaps to a width that is a multiple of 50.
class SizingTest : public WindowLookTest {
 protected:
  void MakeSnapping() {
    look_ = std::make_unique<LookThread>(
        [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
          if (message == WM_GETMINMAXINFO) {
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{320, 200};
            return 0;
          }
          if (message == WM_SIZING) {
            auto* r = reinterpret_cast<RECT*>(lParam);
            r->right = r->left + (r->right - r->left + 25) / 50 * 50;
            lastEdge_ = wParam;
            ++sizings_;
            return TRUE;
          }
          return DefWindowProc(hwnd, message, wParam, lParam);
        },
        WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{60, 60, 460, 360});
    ASSERT_TRUE(Eventually([&] { return Viewable(); }));
  }
  std::atomic<int> sizings_{0};
  std::atomic<WPARAM> lastEdge_{0};
};

TEST_F(SizingTest, TheLeastSizeHoldsAndAResizeIsAnsweredThroughSizing) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true, 800, 600));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  MakeSnapping();
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(Eventually([&] {
    return XGetWMNormalHints(dpy_, XWin(), &hints, &supplied) && (hints.flags & PMinSize) != 0;
  }));
  EXPECT_EQ(hints.min_width, 320);
  EXPECT_EQ(hints.min_height, 200);
  // The window manager keeps a smaller size off; no size below the least reaches the layer.
  const std::string id = std::to_string(XWin());
  Xdotool({"windowsize", id, "100", "80"});
  Xdotool({"windowsize", id, "333", "250"});  // after the first: X has it once this one is seen
  ASSERT_TRUE(Eventually([&] { return OnX().cx == 333 || OnX().cx == 350; }));
  EXPECT_GE(OnX().cy, 200);
  // The bottom right corner moved: the window answered, and its answer is on the screen.
  EXPECT_TRUE(Eventually([&] { return Layer().right - Layer().left == 350 && OnX().cx == 350; }))
      << Layer().right - Layer().left << " " << OnX().cx;
  EXPECT_GT(sizings_.load(), 0);
  EXPECT_EQ(lastEdge_.load(), WMSZ_BOTTOMRIGHT);
  EXPECT_EQ(Layer().bottom - Layer().top, 250);
}

// The person's own drag of the corner (openbox's Alt + right button): it stops at the least size,
// and a drag outwards ends at the window's answer.
TEST_F(SizingTest, ADraggedCornerStopsAtTheLeastSizeAndEndsAtTheAnswer) {
  if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(Begin(true, 800, 600));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  MakeSnapping();
  const RECT r = Layer();
  auto drag = [&](POINT from, POINT to) {
    MoveTo(from);
    Xdotool({"keydown", "alt"});
    Xdotool({"mousedown", "3"});
    for (int step = 1; step <= 4; ++step)
      MoveTo(POINT{from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4});
    Xdotool({"mouseup", "3"});
    Xdotool({"keyup", "alt"});
  };
  drag(POINT{r.right - 20, r.bottom - 20}, POINT{r.left + 40, r.top + 40});
  EXPECT_TRUE(Eventually([&] { return OnX().cx == 320 && OnX().cy == 200; })) << OnX().cx << "x" << OnX().cy;
  EXPECT_TRUE(Eventually([&] { return Layer().right - Layer().left == 320 && Layer().bottom - Layer().top == 200; }));
  const RECT small = Layer();
  drag(POINT{small.right - 20, small.bottom - 20}, POINT{small.right + 97, small.bottom + 40});
  // Wider, at a width the window snapped to, the same in the layer and on X. (The manager tracks
  // the drag from the sizes the window answered on its way, so the exact width varies.)
  EXPECT_TRUE(Eventually([&] {
    const LONG w = Layer().right - Layer().left;
    return w > 320 && w % 50 == 0 && OnX().cx == w;
  })) << Layer().right - Layer().left << " " << OnX().cx;
  EXPECT_GE(OnX().cy, 200);
  EXPECT_GT(sizings_.load(), 0);
}

}  // namespace
