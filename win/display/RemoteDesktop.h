// A Wayland desktop served through a compositor's remote-desktop interfaces: a session (mutter's
// own D-Bus interfaces on GNOME, the desktop portal elsewhere) hands out PipeWire streams of the
// monitors and takes the partner's input; the screen built on it is the layer's Screen for the
// served side, frames from PipeWire, input through the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/display/Screen.h"

namespace win {

// One monitor's stream as the session announced it; the rectangle is in the desktop's layout
// (logical pixels of the compositor), which is the served screen's coordinate space.
struct RemoteStream {
  std::uint32_t nodeId = 0;  // the PipeWire node
  std::string monitor;       // connector name ("Meta-0", "HDMI-1"); may be empty
  RECT rect{};
};

class RemoteDesktopSession {
 public:
  virtual ~RemoteDesktopSession() = default;

  // What the session is for messages and logs ("GNOME", "desktop portal").
  virtual std::string Name() const = 0;
  // The PipeWire connection the streams belong to: an fd the caller owns from then on (the
  // portal's OpenPipeWireRemote), or -1 for the user's own PipeWire daemon.
  virtual int TakePipeWireFd() = 0;
  virtual std::vector<RemoteStream> Streams() = 0;
  // The session takes input (false: view only, the portal granted ScreenCast alone).
  virtual bool CanInput() = 0;

  // Input; coordinates inside stream `stream`'s rectangle, relative to its origin.
  virtual void PointerMotionAbsolute(std::size_t stream, double x, double y) = 0;
  virtual void PointerButton(int evdevButton, bool down) = 0;  // BTN_LEFT 0x110, BTN_RIGHT 0x111, ...
  virtual void PointerAxisDiscrete(bool horizontal, int steps) = 0;  // positive: down / right
  virtual void KeyboardKeysym(std::uint32_t keysym, bool down) = 0;
  virtual void KeyboardKeycode(int evdevCode, bool down) = 0;

  // The monitors changed (added, removed, resized): Streams() then tells the new layout; the
  // screen starts its streams again. Called on a thread of the session until it is destroyed.
  virtual void SetMonitorsChangedHandler(std::function<void()> handler) = 0;
  // The compositor or the person ended the session; no input or frames follow.
  virtual void SetClosedHandler(std::function<void()> handler) = 0;

  // The compositor's clipboard, where the session offers one (false otherwise): copied gets
  // another program's text on a session thread; SetClipboardText offers ours, only queued.
  virtual bool StartClipboard(std::function<void(std::string text)> /*copied*/) { return false; }
  virtual void StopClipboard() {}
  virtual void SetClipboardText(const std::string& /*text*/) {}
};

// The screen on a session: frames from its PipeWire streams into one framebuffer of the desktop's
// layout, change hints from the streams' damage (whole frames where none is given), the cursor
// from the streams' metadata. Null when no stream delivers a first frame in time.
std::shared_ptr<Screen> OpenRemoteDesktopScreen(std::shared_ptr<RemoteDesktopSession> session);

// The screen is one of these.
bool IsRemoteDesktopScreen(Screen& screen);
// ... and its session was ended by the compositor or the person: no frames or input follow.
bool RemoteDesktopScreenEnded(Screen& screen);
// The screen is one of these on a session that takes no input (the portal granted a screen cast
// alone): the partner can only watch.
bool RemoteDesktopViewOnly(Screen& screen);
// The current screen is such a one.
bool CurrentScreenViewOnly();

// GNOME: mutter's org.gnome.Mutter.RemoteDesktop and ScreenCast on the session bus, one screen
// cast per monitor of org.gnome.Mutter.DisplayConfig. Asks no one. Null (reason says why) when
// mutter does not own them or refuses.
std::shared_ptr<RemoteDesktopSession> OpenMutterSession(std::string& reason);

// Why no session was opened, so the served side can tell the viewer in its own words: nothing
// on the session bus serves (or it failed), or the person at the machine refused the grant.
enum class RemoteDesktopDenial { kNone, kUnavailable, kByPerson };

// Elsewhere: the desktop portal's RemoteDesktop (or ScreenCast alone) with persist mode; the
// restore token of the last grant is offered, so the person at the machine grants once. Null
// (reason says why) when there is no portal or the grant is refused.
std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason);
std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason, RemoteDesktopDenial& refusal);

// On a Wayland session, the screen of a remote-desktop session made current: mutter's, else the
// portal's; opened when first asked (a viewer came), so the desktop shows no sharing while no one
// is served, and kept from then on (opened again once its session ended). True at once when it is current already or the session is not
// Wayland's; false (nothing changed) when neither road serves.
bool UseRemoteDesktopScreen();
// Why the last UseRemoteDesktopScreen failed: the reasons each road gave, in the order tried.
std::string RemoteDesktopRefusal();
// The person at the machine refused the portal's grant (the refusal's reasons say so too).
bool RemoteDesktopDeniedByPerson();

}  // namespace win
