// The screen of a Wayland desktop served through a remote-desktop session: the layout's pixels
// from the session's PipeWire streams, the cursor from their metadata, input as the session's
// Notify calls (keys by keysym), the US layout for the layer's own key questions. Wayland has no
// list of other programs' windows: the desktop is the only window there is.
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/PipeWireStream.h"
#include "win/display/RemoteDesktop.h"
#include "win/display/UsKeyboard.h"
#include "win/ui/MessageQueue.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/Messages.h"
#include "win/ui/WindowGeometry.h"

namespace win {

// Builds a Screen on a remote-desktop session by joining two flows. PipeWire's thread fills a
// shared framebuffer and raises change and cursor hints, while callers read that buffer or send
// input, which goes to the session. Start must succeed before the screen is used: it installs the
// session's handlers, sizes the buffer and waits for a first frame from each stream. A monitor
// change repeats the stream part through Restart. Callers work in coordinates whose origin is the
// layout's top left corner, so positions are shifted by the layout's bounds on the way in and out.
std::uint32_t KeysymOfVirtualKey(WORD vk, bool extended);  // RemoteDesktopKeys.cpp

namespace {

// One deadline for all streams together, not one for each.
constexpr auto kFirstFrameWait = std::chrono::seconds(10);
constexpr std::uint64_t kDesktopId = 1;
// How long an injected position may hide a different one seen in the streams; see CursorPos.
constexpr auto kInjectionShown = std::chrono::seconds(1);

// The smallest rectangle around all monitors. The list must not be empty, which Usable checks
// first. Its origin may be negative: monitors {-1920,0,0,1080} and {0,0,2560,1440} give
// {-1920,0,2560,1440}, a framebuffer of 4480 x 1440.
RECT Bounds(const std::vector<RemoteStream>& streams) {
  RECT b = streams.front().rect;
  for (const RemoteStream& s : streams) {
    b.left = std::min(b.left, s.rect.left);
    b.top = std::min(b.top, s.rect.top);
    b.right = std::max(b.right, s.rect.right);
    b.bottom = std::max(b.bottom, s.rect.bottom);
  }
  return b;
}

// Checks a layout before memory is allocated for it: at least one stream, no empty or inverted
// rectangle, and at most 16384 pixels each way. The limit applies to the whole layout, so two
// monitors of 10000 pixels side by side fail although each alone would pass.
bool Usable(const std::vector<RemoteStream>& streams) {
  if (streams.empty()) return false;
  for (const RemoteStream& s : streams)
    if (s.rect.right <= s.rect.left || s.rect.bottom <= s.rect.top) return false;
  const RECT b = Bounds(streams);
  return b.right - b.left <= 16384 && b.bottom - b.top <= 16384;
}

}  // namespace

// Separate locks guard separate state: frame_->mutex the picture, layout and pointer, inputMutex_
// the keys and wheel, hintsMutex_ the sink, restartMutex_ the starting and stopping of streams.
// Input calls reach the session only after the locks taken for them are released.
class RemoteDesktopScreen : public Screen, public std::enable_shared_from_this<RemoteDesktopScreen> {
 public:
  explicit RemoteDesktopScreen(std::shared_ptr<RemoteDesktopSession> session)
      : session_(std::move(session)), frame_(std::make_shared<RemoteFrame>()) {}

  ~RemoteDesktopScreen() override {
    // The handlers go first, then held keys are released while the session can still take the
    // key-up events; otherwise they would stay pressed in the compositor.
    session_->SetMonitorsChangedHandler(nullptr);
    session_->SetClosedHandler(nullptr);
    ReleaseTypedKeys();
    std::lock_guard<std::mutex> lock(restartMutex_);
    frames_.reset();
  }

  bool CanInput() const { return session_->CanInput(); }

  bool Start() {
    // Weak references, because the session is owned by this screen and keeps the handlers: strong
    // ones would form a cycle and neither would be destroyed. weak_from_this also needs an
    // existing shared_ptr, so this cannot move into the constructor.
    std::weak_ptr<RemoteDesktopScreen> weak = weak_from_this();
    session_->SetMonitorsChangedHandler([weak] {
      if (auto self = weak.lock()) self->Restart();
    });
    session_->SetClosedHandler([weak] {
      if (auto self = weak.lock()) {
        self->closed_ = true;
        std::fprintf(stderr, "Orvane: %s ended the remote-desktop session\n", self->session_->Name().c_str());
      }
    });
    // Taken after the handlers are set, so a monitor change that arrives during the first start
    // waits here and then restarts with the new layout.
    std::lock_guard<std::mutex> lock(restartMutex_);
    return StartStreams(session_->TakePipeWireFd());
  }

  ScreenFormat Format() override {
    ScreenFormat f;
    std::lock_guard<std::mutex> lock(frame_->mutex);
    f.width = frame_->bounds.right - frame_->bounds.left;
    f.height = frame_->bounds.bottom - frame_->bounds.top;
    f.bitsPerPixel = 32;
    f.depth = 24;
    f.masks = {0xFF0000, 0x00FF00, 0x0000FF};
    return f;
  }
  std::vector<PALETTEENTRY> Palette() override { return {}; }

  bool Capture(const RECT& area, BYTE* out, std::size_t stride) override {
    // Held through the copy, so the layout cannot change between the bounds check and the last
    // row.
    std::lock_guard<std::mutex> lock(frame_->mutex);
    const LONG w = frame_->bounds.right - frame_->bounds.left, h = frame_->bounds.bottom - frame_->bounds.top;
    // The area must lie wholly inside the framebuffer; it is refused, not clipped, and an empty
    // area fails too.
    if (!out || area.left < 0 || area.top < 0 || area.right > w || area.bottom > h || area.left >= area.right ||
        area.top >= area.bottom)
      return false;
    const std::size_t rowBytes = static_cast<std::size_t>(area.right - area.left) * 4;
    if (stride < rowBytes) return false;
    // Source rows are w pixels apart and output rows stride bytes apart. Padding bytes beyond
    // rowBytes are left untouched.
    for (LONG y = area.top; y < area.bottom; ++y)
      std::memcpy(out + static_cast<std::size_t>(y - area.top) * stride,
                  frame_->pixels.data() + static_cast<std::size_t>(y) * w + area.left, rowBytes);
    return true;
  }

  std::vector<MonitorDesc> Monitors() override {
    std::vector<RemoteStream> streams;
    RECT b;
    {
      std::lock_guard<std::mutex> lock(frame_->mutex);
      streams = streams_;
      b = frame_->bounds;
    }
    std::vector<MonitorDesc> out;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const RECT& s = streams[i].rect;
      // Shifted so the layout starts at 0,0: with bounds starting at -1920, a monitor at
      // {0,0,2560,1440} is reported as {1920,0,4480,1440}. The first stream counts as the primary
      // monitor.
      const RECT r{s.left - b.left, s.top - b.top, s.right - b.left, s.bottom - b.top};
      out.push_back(MonitorDesc{"\\\\.\\DISPLAY" + std::to_string(i + 1), r, r, i == 0});
    }
    // Callers get at least one monitor even before any stream is known.
    if (out.empty()) out.push_back(MonitorDesc{"\\\\.\\DISPLAY1", RECT{0, 0, 1, 1}, RECT{0, 0, 1, 1}, true});
    return out;
  }

  // Where the streams last saw the pointer; a position just injected stands until they show it
  // (frames made before the compositor moved the pointer still carry the old place, which would
  // pass for the local person moving it).
  POINT CursorPos() override {
    std::lock_guard<std::mutex> lock(frame_->mutex);
    if (!frame_->cursorKnown) return pointer_;
    const POINT seen{frame_->cursor.x - frame_->bounds.left, frame_->cursor.y - frame_->bounds.top};
    // After injecting 500,300 while frames still show 480,300, the answer stays 500,300 until a
    // frame shows exactly that or one second has passed; from then on the streams are believed
    // again.
    if (injectionPending_) {
      if (seen.x == pointer_.x && seen.y == pointer_.y) injectionPending_ = false;
      else if (std::chrono::steady_clock::now() - injectedAt_ < kInjectionShown) return pointer_;
      else injectionPending_ = false;
    }
    return seen;
  }
  bool SetCursorPos(POINT pos) override {
    MovePointer(pos);
    return true;
  }
  CursorImage CurrentCursor() override {
    std::lock_guard<std::mutex> lock(frame_->mutex);
    return frame_->cursorShape ? frame_->cursorImage : ArrowCursorImage();
  }
  bool CursorVisible() override {
    std::lock_guard<std::mutex> lock(frame_->mutex);
    return frame_->cursorVisible;
  }

  void MovePointer(POINT pos) override {
    // A point in no monitor, such as a gap in the layout, falls to the first stream and is clamped
    // into it. Where rectangles overlap, the last match wins.
    std::size_t index = 0;
    double x = 0, y = 0;
    {
      std::lock_guard<std::mutex> lock(frame_->mutex);
      if (streams_.empty()) return;
      const POINT at{pos.x + frame_->bounds.left, pos.y + frame_->bounds.top};
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        const RECT& r = streams_[i].rect;
        if (at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom) index = i;
      }
      const RECT& r = streams_[index].rect;
      // right and bottom are exclusive, hence the -1. With monitors {-1920,0,0,1080} and
      // {0,0,2560,1440}, position 100,1200 becomes -1820,1200 in the layout, lies in neither, and
      // is sent to stream 0 as 100,1079.
      x = std::clamp<LONG>(at.x, r.left, r.right - 1) - r.left;
      y = std::clamp<LONG>(at.y, r.top, r.bottom - 1) - r.top;
      // Stores the clamped position, not the requested one, since CursorPos waits for the streams
      // to show precisely this point.
      pointer_ = POINT{static_cast<LONG>(x) + r.left - frame_->bounds.left, static_cast<LONG>(y) + r.top - frame_->bounds.top};
      injectionPending_ = true;
      injectedAt_ = std::chrono::steady_clock::now();
    }
    if (session_->CanInput()) session_->PointerMotionAbsolute(index, x, y);
  }

  void Button(int button, bool down) override {
    // Indexed by button number from 1, so entry 0 is only a filler. Middle comes before right
    // here, while their evdev codes run the other way.
    static constexpr int kEvdev[] = {0, 0x110, 0x112, 0x111, 0x113, 0x114};  // left middle right side extra
    if (button < 1 || button > 5 || !session_->CanInput()) return;
    session_->PointerButton(kEvdev[button], down);
  }

  void Wheel(int delta, bool horizontal) override {
    if (!session_->CanInput()) return;
    int clicks = 0;
    {
      std::lock_guard<std::mutex> lock(inputMutex_);
      // Each axis keeps its own remainder, so fine-grained wheels add up to whole steps. With
      // WHEEL_DELTA 120, three deltas of 50 give 0, 0 and then 1 click with 30 left. Division
      // truncates toward zero, so -150 gives -1 click and leaves -30.
      int& rest = wheelRemainder_[horizontal ? 1 : 0];
      rest += delta;
      clicks = rest / WHEEL_DELTA;
      rest -= clicks * WHEEL_DELTA;
    }
    if (clicks == 0) return;
    // Away from the user is up, a negative step; a positive horizontal delta is to the right.
    session_->PointerAxisDiscrete(horizontal, horizontal ? clicks : -clicks);
  }

  void Key(WORD vk, bool extended, bool down) override {
    const std::uint32_t keysym = KeysymOfVirtualKey(vk, extended);
    // A key without a keysym is neither noted nor sent. The range check must precede the cast to
    // BYTE, which would otherwise turn a larger value into another key.
    if (keysym == 0 || vk > 0xFF) return;
    NoteKey(static_cast<BYTE>(vk), extended, down);
    if (session_->CanInput()) session_->KeyboardKeysym(keysym, down);
  }

  bool KeyDown(int vk) override {
    if (vk < 0 || vk > 0xFF) return false;
    std::lock_guard<std::mutex> lock(inputMutex_);
    // A generic modifier is down when either side is, because NoteKey files generic presses under
    // the left or right key.
    switch (vk) {
      case VK_SHIFT: return down_[VK_LSHIFT] || down_[VK_RSHIFT] || down_[VK_SHIFT];
      case VK_CONTROL: return down_[VK_LCONTROL] || down_[VK_RCONTROL] || down_[VK_CONTROL];
      case VK_MENU: return down_[VK_LMENU] || down_[VK_RMENU] || down_[VK_MENU];
      default: return down_[vk];
    }
  }
  bool KeyToggled(int vk) override {
    if (vk < 0 || vk > 0xFF) return false;
    std::lock_guard<std::mutex> lock(inputMutex_);
    // Follows the lock-key presses noted by this screen, starting from off.
    return toggled_[vk];
  }

  bool TypeKeysym(std::uint32_t keysym, bool down) override {
    if (keysym == 0) return true;  // keysyms are taken
    if (!session_->CanInput()) return true;
    {
      std::lock_guard<std::mutex> lock(inputMutex_);
      // Remembers what is held so ReleaseTypedKeys can let go of it. A repeated press is sent
      // again but kept once, so a single release clears it.
      if (down) typed_.insert(keysym);
      else if (typed_.erase(keysym) == 0) return true;  // never pressed here
    }
    // Typed modifiers also enter the key state, so KeyDown(VK_SHIFT) is true while a typed
    // XK_Shift_L is held.
    if (const BYTE vk = ModifierOf(keysym)) NoteKey(vk, false, down);
    session_->KeyboardKeysym(keysym, down);
    return true;
  }
  void ReleaseTypedKeys() override {
    std::set<std::uint32_t> held;
    {
      std::lock_guard<std::mutex> lock(inputMutex_);
      // Swapped out so the loop runs unlocked: NoteKey takes the same non-recursive mutex and
      // would deadlock. A second call finds nothing to release.
      held.swap(typed_);
    }
    for (std::uint32_t keysym : held) {
      if (const BYTE vk = ModifierOf(keysym)) NoteKey(vk, false, false);
      if (session_->CanInput()) session_->KeyboardKeysym(keysym, false);
    }
  }

  SHORT VkKeyScan(char c) override { return us::VkKeyScan(c); }
  UINT MapVirtualKey(UINT code, UINT mapType) override { return us::MapVirtualKey(code, mapType); }
  int ToAscii(UINT vk, UINT, const BYTE* keyState, WORD* out) override { return us::ToAscii(vk, keyState, out); }

  std::uint64_t DesktopWindowId() override { return kDesktopId; }
  // 0 stands for no window, which is why kDesktopId is not 0.
  std::uint64_t ForegroundWindowId() override { return 0; }
  std::uint64_t WindowIdAt(POINT) override { return 0; }
  bool WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) override {
    if (id != kDesktopId) return false;
    const ScreenFormat f = Format();
    rect = RECT{0, 0, f.width, f.height};
    visible = true;
    return true;
  }
  bool ActivateWindow(std::uint64_t) override { return false; }

  bool StartHints(HintSink sink) override {
    std::lock_guard<std::mutex> lock(hintsMutex_);
    sink_ = std::move(sink);
    return true;
  }
  void StopHints() override {
    // Sinks are called under this mutex, so once StopHints returns no callback is running or will
    // follow. A sink must therefore not call StartHints or StopHints itself, or it would deadlock.
    std::lock_guard<std::mutex> lock(hintsMutex_);
    sink_ = HintSink{};
  }

  bool StartClipboard(std::function<void(std::string text)> copied) override {
    return session_->StartClipboard(std::move(copied));
  }
  void StopClipboard() override { session_->StopClipboard(); }
  void SetClipboardText(const std::string& text) override { session_->SetClipboardText(text); }

  bool Closed() const { return closed_; }

 private:
  // The virtual key whose state a typed keysym changes, or 0 for keysyms that need no tracking.
  static BYTE ModifierOf(std::uint32_t keysym) {
    switch (keysym) {
      case XK_Shift_L: return VK_LSHIFT;
      case XK_Shift_R: return VK_RSHIFT;
      case XK_Control_L: return VK_LCONTROL;
      case XK_Control_R: return VK_RCONTROL;
      case XK_Alt_L: return VK_LMENU;
      case XK_Alt_R:
      case XK_ISO_Level3_Shift: return VK_RMENU;
      case XK_Caps_Lock: return VK_CAPITAL;
      case XK_Num_Lock: return VK_NUMLOCK;
      default: return 0;
    }
  }

  void NoteKey(BYTE vk, bool extended, bool down) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (vk == VK_CONTROL) vk = extended ? VK_RCONTROL : VK_LCONTROL;
    else if (vk == VK_MENU) vk = extended ? VK_RMENU : VK_LMENU;
    else if (vk == VK_SHIFT) vk = VK_LSHIFT;
    // Flips only when the key goes from up to down, so auto-repeat does not count: Caps Lock down,
    // down, up toggles once.
    if (down && !down_[vk] && (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL)) toggled_[vk] = !toggled_[vk];
    down_[vk] = down;
  }

  // The streams of the session's layout into a framebuffer of its size; the caller holds restartMutex_.
  bool StartStreams(int fd) {
    // fd passes to this method: it is closed here when the layout is unusable, otherwise handed to
    // PipeWireFrames::Start.
    const std::vector<RemoteStream> streams = session_->Streams();
    if (!Usable(streams)) {
      if (fd >= 0) close(fd);
      return false;
    }
    const RECT b = Bounds(streams);
    {
      // Layout, bounds and buffer change under one lock, so readers never pair new bounds with old
      // pixels. Clearing delivered makes the wait below count only frames of this start.
      std::lock_guard<std::mutex> lock(frame_->mutex);
      streams_ = streams;
      frame_->bounds = b;
      frame_->pixels.assign(static_cast<std::size_t>(b.right - b.left) * static_cast<std::size_t>(b.bottom - b.top), 0);
      frame_->delivered.assign(streams.size(), false);
    }
    // The frames' thread ends in frames_.reset(), which the destructor runs first: it never
    // outlives this, and holds no reference that would make it the one to destroy this.
    FrameEvents events;
    events.changed = [this](const RECT& r) { Changed(r); };
    events.cursor = [this] { CursorChanged(); };
    frames_ = PipeWireFrames::Start(fd, streams, frame_, std::move(events));
    if (!frames_) return false;
    std::unique_lock<std::mutex> lock(frame_->mutex);
    // Waiting releases frame_->mutex, which lets the frames arrive. A single silent monitor makes
    // the whole start fail.
    return frame_->arrived.wait_for(lock, kFirstFrameWait, [this] {
      return std::all_of(frame_->delivered.begin(), frame_->delivered.end(), [](bool d) { return d; });
    });
  }

  // The session's monitors changed: the streams start again at the new layout, and the
  // process's top-level windows hear of the new size as on X.
  void Restart() {
    std::lock_guard<std::mutex> lock(restartMutex_);
    // The old streams must end before the buffer is resized, or their thread would go on writing
    // frames of the old layout into it.
    frames_.reset();
    if (!StartStreams(session_->TakePipeWireFd()))
      std::fprintf(stderr, "Orvane: the %s screen did not start again after a monitor change\n",
                   session_->Name().c_str());
    const ScreenFormat f = Format();
    PostToTopLevels(WM_DISPLAYCHANGE, 32, MAKELPARAM(static_cast<int>(f.width), static_cast<int>(f.height)));
  }

  void Changed(const RECT& layout) {
    RECT r;
    {
      // Released before the sink is called, so a sink may call Capture, which takes this mutex,
      // without deadlock.
      std::lock_guard<std::mutex> lock(frame_->mutex);
      r = RECT{layout.left - frame_->bounds.left, layout.top - frame_->bounds.top, layout.right - frame_->bounds.left,
               layout.bottom - frame_->bounds.top};
    }
    std::lock_guard<std::mutex> lock(hintsMutex_);
    if (sink_.changed) sink_.changed(r);
  }
  void CursorChanged() {
    std::lock_guard<std::mutex> lock(hintsMutex_);
    if (sink_.cursor) sink_.cursor();
  }

  std::shared_ptr<RemoteDesktopSession> session_;
  std::shared_ptr<RemoteFrame> frame_;
  std::vector<RemoteStream> streams_;  // guarded by frame_->mutex
  POINT pointer_{};                    // the last injected position, likewise
  bool injectionPending_ = false;      // ... not yet shown by the streams, likewise
  std::chrono::steady_clock::time_point injectedAt_;
  std::mutex restartMutex_;
  std::unique_ptr<PipeWireFrames> frames_;
  std::mutex hintsMutex_;
  HintSink sink_;
  std::mutex inputMutex_;
  std::array<bool, 256> down_{}, toggled_{};
  std::array<int, 2> wheelRemainder_{};
  std::set<std::uint32_t> typed_;
  // Atomic because the session's closed handler sets it while other threads ask Closed.
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Screen> OpenRemoteDesktopScreen(std::shared_ptr<RemoteDesktopSession> session) {
  if (!session) return nullptr;
  auto screen = std::make_shared<RemoteDesktopScreen>(std::move(session));
  // On failure the only reference is dropped, and the destructor detaches the handlers and stops
  // any streams already started.
  if (!screen->Start()) return nullptr;
  return screen;
}

bool IsRemoteDesktopScreen(Screen& screen) { return dynamic_cast<RemoteDesktopScreen*>(&screen) != nullptr; }

bool RemoteDesktopScreenEnded(Screen& screen) {
  auto* remote = dynamic_cast<RemoteDesktopScreen*>(&screen);
  // False for other kinds of screen. UseRemoteDesktopScreen opens a new session when this turns
  // true.
  return remote != nullptr && remote->Closed();
}

bool RemoteDesktopViewOnly(Screen& screen) {
  auto* remote = dynamic_cast<RemoteDesktopScreen*>(&screen);
  return remote != nullptr && !remote->CanInput();
}

}  // namespace win
