// Internal to the X11 backend: the connection record shared by its files. Only win/display/*.cpp
// include this header (it brings in Xlib).
#pragma once

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win/display/Screen.h"
#include "win/display/X11Screen.h"
#include "win/display/Input.h"
#include "win/ui/Clipboard.h"

namespace win::x11 {

// Xlib reports protocol errors through one process-wide handler; ours counts them instead of
// ending the process, and a trap reads whether a request of this thread failed.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  // Syncs and tells whether an error arrived since the trap was set.
  bool Failed();

 private:
  Display* dpy_;
  unsigned long start_;
};
void InstallErrorHandler();
// XOpenDisplay with the handlers installed: a lost connection marks the display lost and tells
// the program (SetDisplayLostHandler) instead of ending the process.
Display* OpenDisplay(const std::string& name);
// Drops what the handler counted for a connection that is being closed.
void ForgetErrors(Display* dpy);

// The keyboard as the layout maps it now: keysyms by keycode and level (0 plain, 1 Shift,
// 2 AltGr, 3 Shift+AltGr), fetched fresh so that a changed layout is seen at once.
struct KeyboardMap {
  int minKeycode = 8;
  int maxKeycode = 255;
  KeySym syms[256][4] = {};
  KeyCode level3 = 0;  // the key that selects level 3, when the layout has one
  KeyCode KeycodeOf(KeySym sym) const;
};
KeyboardMap ReadKeyboardMap(Display* dpy);
// The platform's virtual key of a keycode under map, and the keycode that a virtual key strikes.
BYTE VirtualKeyOf(const KeyboardMap& map, int keycode);
int KeycodeOfVirtualKey(const KeyboardMap& map, WORD vk, bool extended);
// The character a keysym types (Latin-1), 0 when none; dead keys give their accent.
int CharOfKeysym(KeySym sym, bool* dead);
// The keyboard map of the presenter's display (null while none is published), for the layout
// calls of the technician's side.
void PublishInputKeyboard(std::shared_ptr<const KeyboardMap> map);
std::shared_ptr<const KeyboardMap> InputKeyboard();
// The character keysym beyond Latin-1 that the key types under map with the modifiers of state;
// 0 for any other key.
UINT KeysymOfKey(const KeyboardMap& map, UINT vk, UINT scan, const BYTE* state);
// ToAsciiEx under map, with the calling thread's pending accent in *pendingDead.
int TranslateKey(const KeyboardMap& map, UINT vk, UINT scan, const BYTE* state, WORD* out, int* pendingDead);

// A device of the person at the machine (an XInput2 slave that is not an XTest device).
bool IsPhysicalDevice(Display* dpy, int id);

// The grab of the local person's keyboards and pointers (XInput2), on a connection and thread of its
// own: the server ends a grab with the connection that made it, so a killed process never leaves the
// devices held. XTest devices stay free, so injected input passes. Ctrl+Alt+Del typed on a grabbed
// keyboard lets go of everything, the way out for the person at the machine.
class InputGrab {
 public:
  // Grabs every physical device of the display; null when any of them cannot be grabbed.
  static std::unique_ptr<InputGrab> Start(const std::string& display);
  ~InputGrab();  // lets go and closes the connection
  InputGrab(const InputGrab&) = delete;
  InputGrab& operator=(const InputGrab&) = delete;
  // False once Ctrl+Alt+Del ended the grab (or the connection was lost).
  bool Held() const { return held_.load(); }

 private:
  explicit InputGrab(Display* dpy) : dpy_(dpy) {}
  bool GrabDevice(int id);
  void GrabAdded(XGenericEventCookie* cookie);
  bool IsEscape(XGenericEventCookie* cookie);
  void UngrabAll();
  void Run();

  Display* dpy_;  // the thread's alone while it runs
  int opcode_ = 0;
  std::vector<int> grabbed_;
  std::array<bool, 256> down_{};  // keycodes held on the grabbed keyboards
  std::atomic<bool> held_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// One CRTC's gamma ramp, as RandR gives it.
struct GammaRamp {
  unsigned long crtc = 0;
  std::vector<unsigned short> red, green, blue;
};
// Sets each CRTC's ramp; false when the server refused one or its size differs.
bool SetGammaRamps(Display* dpy, const std::vector<GammaRamp>& ramps);

// Ctrl+Alt+Del on a physical keyboard while the monitors are dark, watched without taking anything
// (XInput2 raw key events, which reach the root window whatever grabs hold) on a connection and
// thread of its own: on the chord it puts the lit ramps back itself, so the person's way back does
// not wait on the rest of the program, and ends.
class ChordWatch {
 public:
  // Null when the display has no XInput2.1.
  static std::unique_ptr<ChordWatch> Start(const std::string& display, std::vector<GammaRamp> lit);
  ~ChordWatch();
  ChordWatch(const ChordWatch&) = delete;
  ChordWatch& operator=(const ChordWatch&) = delete;
  bool Seen() const { return seen_.load(); }

 private:
  ChordWatch(Display* dpy, std::vector<GammaRamp> lit) : dpy_(dpy), lit_(std::move(lit)) {}
  void Run();

  Display* dpy_;  // the thread's alone while it runs
  std::vector<GammaRamp> lit_;
  int opcode_ = 0;
  std::array<bool, 256> down_{};  // keycodes held on physical keyboards
  std::atomic<bool> seen_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The work area less each dock that overlaps it, cut back from the edge the dock lies along.
RECT AvoidDocks(RECT work, const std::vector<RECT>& docks);

class X11Screen : public Screen {
 public:
  X11Screen(Display* dpy, std::string name, X11Options options);
  ~X11Screen() override;

  bool Init();
  // Tells the process's windows of display and colormap changes from now on (X11Changes.cpp).
  void StartChangeWatch();
  bool lastShm = false;
  bool lastInPlace = false;  // ... and wrote straight into the caller's rows
  const std::string& DisplayName() const { return name_; }  // as opened; empty: $DISPLAY

  ScreenFormat Format() override;
  std::vector<PALETTEENTRY> Palette() override;
  bool Capture(const RECT& area, BYTE* out, std::size_t stride) override;
  std::shared_ptr<BYTE[]> SharedPixels(std::size_t bytes) override;
  std::vector<MonitorDesc> Monitors() override;
  POINT CursorPos() override;
  bool SetCursorPos(POINT pos) override;
  CursorImage CurrentCursor() override;
  bool CursorVisible() override { return true; }
  void MovePointer(POINT pos) override;
  void Button(int button, bool down) override;
  void Wheel(int delta, bool horizontal) override;
  void Key(WORD vk, bool extended, bool down) override;
  bool KeyDown(int vk) override;
  bool KeyToggled(int vk) override;
  SHORT VkKeyScan(char c) override;
  UINT MapVirtualKey(UINT code, UINT mapType) override;
  int ToAscii(UINT vk, UINT scan, const BYTE* keyState, WORD* out) override;
  bool TypeKeysym(std::uint32_t keysym, bool down) override;  // X11Keysyms.cpp
  void ReleaseTypedKeys() override;
  std::uint64_t DesktopWindowId() override { return root_; }
  std::uint64_t ForegroundWindowId() override;
  std::uint64_t WindowIdAt(POINT pos) override;
  bool WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) override;
  bool ActivateWindow(std::uint64_t id) override;  // _NET_ACTIVE_WINDOW, else the X focus
  std::vector<std::uint64_t> TopLevelWindowIds() override;
  bool WindowTitleOf(std::uint64_t id, std::string& title) override;
  std::uint32_t WindowProcessOf(std::uint64_t id) override;
  bool WindowIconic(std::uint64_t id) override;
  std::uint64_t WindowOwnerOf(std::uint64_t id) override;
  int WindowTypeOf(std::uint64_t id) override;  // from _NET_WM_WINDOW_TYPE
  bool StartHints(HintSink sink) override;
  void StopHints() override;
  bool StartClipboard(std::function<void(std::string text)> copied) override;
  void StopClipboard() override;
  void SetClipboardText(const std::string& text) override;
  void WatchClipboardFiles(std::function<void(std::vector<std::string> files)> filesCopied) override;
  void SetClipboardFiles(const std::vector<std::string>& files) override;
  bool BlockPhysicalInput(bool on) override;  // X11InputDevices.cpp
  bool PhysicalInputBlocked() override;
  bool BlankOutputs(bool on) override;  // X11Blank.cpp
  bool BlankEndedLocally() override;

 private:
  bool CaptureShm(const RECT& area, BYTE* out, std::size_t stride);
  // The segment of SharedPixels that holds [out, out + bytes), null when none; mutex_ held.
  XShmSegmentInfo* SegmentHolding(const BYTE* out, std::size_t bytes);
  bool CapturePlain(const RECT& area, BYTE* out, std::size_t stride);
  void CopyImage(XImage* image, LONG w, LONG h, BYTE* out, std::size_t stride);
  Window TopLevelOf(Window w);
  Window ClientOf(Window w);  // the window that carries WM_STATE (a frame's client), else w
  Atom AtomNamed(const char* name);
  std::optional<RECT> WorkAreaLocked();  // mutex_ held
  std::vector<RECT> StrutlessDocksLocked();  // X11Docks.cpp; mutex_ held
  void FakeKey(int keycode, bool down);
  int SpareKeycode(KeySym sym);  // mutex_ held
  void UnbindSpareKeys();
  bool ReadRamps(std::vector<GammaRamp>& ramps);
  bool SetRamps(const std::vector<GammaRamp>& ramps);
  void RestoreAfterCrash();
  void HintLoop(HintSink sink);
  void StopChangeWatch();
  void ChangeLoop(Display* dpy, int rrEvent);  // the connection is the thread's; rrEvent -1 without RandR
  void ClipboardLoop();
  void EndClipboardThread();

  std::mutex mutex_;  // the connection is used by one thread at a time
  Display* dpy_;
  std::string name_;
  X11Options options_;
  int screen_ = 0;
  Window root_ = 0;
  ScreenFormat format_;
  std::vector<PALETTEENTRY> palette_;
  bool shmReady_ = false;
  XShmSegmentInfo shm_{};
  std::size_t shmBytes_ = 0;  // a larger root (after a mode change) is read with XGetImage
  // The segments handed out by SharedPixels: their memory outlives the screen, their attachment
  // does not. `screen` is guarded by the record's mutex (taken before mutex_), the list by mutex_.
  struct SharedSegment {
    XShmSegmentInfo info{};
    std::size_t bytes = 0;
  };
  struct SharedSegments {
    std::mutex mutex;
    X11Screen* screen = nullptr;
    std::vector<SharedSegment> list;
  };
  std::shared_ptr<SharedSegments> shared_ = std::make_shared<SharedSegments>();
  bool xfixes_ = false, damage_ = false, randr_ = false, xtest_ = false;
  int damageEvent_ = 0, xfixesEvent_ = 0;
  // RandR's screen-change notices on this connection say when the root's size must be asked
  // again; -1 without RandR, whose root keeps its size. mutex_.
  int screenChangeEvent_ = -1;
  bool sizeKnown_ = false;
  // ForegroundWindowId's last focus window and its top level, asked again after kFocusTopKeep.
  static constexpr std::chrono::milliseconds kFocusTopKeep{1000};
  Window focusSeen_ = 0, focusTop_ = 0;
  std::chrono::steady_clock::time_point focusCheckedAt_{};
  int wheelRemainder_[2] = {0, 0};
  std::array<bool, 256> injected_{};  // modifiers held by our own injection, by virtual key
  int pendingDead_ = 0;               // ToAscii's pending accent
  // TypeKeysym's keys: the keycode each pressed keysym struck, and the spare keycodes bound to
  // keysyms the layout lacks, least recently used first (bound until the slot is needed again or
  // the screen closes, so that programs reading the map late still find the keysym). mutex_.
  std::vector<std::pair<KeySym, int>> keysymHeld_;
  std::vector<std::pair<int, KeySym>> spareKeys_;
  std::mutex grabMutex_;
  std::unique_ptr<InputGrab> grab_;  // while BlockPhysicalInput holds the devices; grabMutex_
  std::vector<GammaRamp> blankSaved_;  // the ramps before BlankOutputs darkened them; mutex_
  std::unique_ptr<ChordWatch> blankWatch_;  // while they are dark; mutex_

  std::mutex hintMutex_;
  std::thread hintThread_;
  int wakeFds_[2] = {-1, -1};

  // Display and colormap changes told to the process's windows, from a thread and connection of
  // their own that live with the screen.
  std::thread changeThread_;
  int changeWake_[2] = {-1, -1};

  // The CLIPBOARD selection, on a thread and connection of its own that live with the screen, so
  // text given to the display stays there between sessions.
  std::mutex clipMutex_;
  std::thread clipThread_;
  int clipWake_[2] = {-1, -1};
  std::function<void(std::string)> clipCopied_;  // guarded by clipMutex_
  std::function<void(std::vector<std::string>)> clipFilesCopied_;  // guarded by clipMutex_
  std::optional<ClipboardOffer> clipOwn_;        // guarded by clipMutex_: what to own next
  bool clipStop_ = false;                        // guarded by clipMutex_
};

}  // namespace win::x11
