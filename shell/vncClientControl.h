// The session panel on the served machine: who is connected, a status line, the session's buttons
// (close, chat, and in a presentation options, remote input, single window, pause, refresh; role
// swap for teamwork and presentation), a collapsed handle and the partner's pointer. One thread
// per session owns its windows; other threads only post to it.
#pragma once

#include <omnithread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vncviewer/VNCOptions.h"
#include "win/gdi/DrawTypes.h"
#include "win/ui/Messages.h"

class vncClient;
class vncServer;
class WindowPicker;

// The session's file-transfer log window, as the panel drives it.
class SessionLogWindow {
 public:
  virtual ~SessionLogWindow() = default;
  virtual void OpenOrShow(win::HWND owner) = 0;  // on the panel's thread
  virtual void Append(const std::string& line) = 0;  // lost until it was opened
};
using SessionLogWindowFactory = std::function<std::unique_ptr<SessionLogWindow>(vncClient&)>;

// The settings of a presentation the panel applies at its start (kind 130).
struct PanelPresentationSettings {
  int quality = 0, compression = 2, colours = 0, serverScale = 1;
  bool singleWindow = false;
  std::string singleWindowName;
  bool wallpaper = false;
};

class vncClientControl : public omni_thread {
 public:
  // A button of the bar: its command, its picture in the strips and the id of its tip.
  struct Button {
    int command;
    int image;
    int tip;
    friend bool operator==(const Button&, const Button&) = default;
  };
  // Where the panel, its bar and its handle go on a work area for n buttons.
  struct Layout {
    win::RECT panel, bar, handle;  // panel and handle in screen coordinates, bar in the panel's
  };
  static std::vector<Button> ChooseButtons(std::uint8_t kind, bool pointerAllowed, bool sharingWindow, bool paused);
  // minWidth: what the bottom line needs (privacy and status texts are shown whole, a status up to a
  // limit), within the work area.
  static Layout Place(int buttons, const win::RECT& workArea, int minWidth = 0);
  // The bottom line: the status text, else the privacy state's text (p = state & 3), else the name.
  static std::string BottomLine(const std::string& status, int privacyState);

  vncClientControl();
  // On the protocol thread: keeps the two, applies a presentation's settings and starts the
  // thread; true once its windows exist (kind 132 keeps them hidden).
  // A presentation's options start from viewerDefaults (the viewer application's).
  bool Start(vncClient& client, vncServer& server, const PanelPresentationSettings& presentation,
             SessionLogWindowFactory logWindow, const VNCOptions& viewerDefaults = {});
  // The session's end: closes the panel and waits for its thread, which deletes this object.
  void CloseAndJoin();

  // From any thread: each posts to the panel's thread and never waits for it.
  void PostTitle(const std::string& title);
  void PostStatus(const std::string& text);
  void PostLogLine(const std::string& text);
  void PostFileTransferStarted();
  void PostPointer(int x, int y);
  void PostRebuild();

  win::HWND Window() const { return hwnd_.load(); }

  // Window messages of the panel.
  static constexpr win::UINT kMsgFileTransferStarted = 1029, kMsgLogLine = 1030, kMsgStatus = 1174,
                             kMsgRebuild = 1175, kMsgTitle = 1176;
  static constexpr win::UINT_PTR kTickTimer = 1, kStatusTimer = 2;
  static constexpr win::UINT kStatusMs = 10000, kTickMs = 500;
  static constexpr std::size_t kMaxStatus = 259;

 private:
  ~vncClientControl() override;  // join deletes it
  void* run_undetached(void*) override;
  bool MakeWindows();
  void RebuildButtons();
  int LineWidth();
  void ApplyCustomSettings();
  void SetSingleWindow(win::HWND hwnd);
  void CheckSharedWindow();
  win::HWND SharedWindowNow();
  // Runs action under the server's desktop lock while the client is still the server's: the
  // desktop and the client's locks then outlive it.
  bool WhileServed(const std::function<void()>& action);
  void Command(int command);
  void PaintPanel(win::HDC dc);
  void PaintHandle(win::HDC dc);
  static void PaintBar(win::HWND hwnd, const std::vector<Button>& buttons, int hot);
  void ShowPointer(int x, int y);
  void Collapse(bool on);
  std::string TipText(int command) const;

  static win::LRESULT WndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  static win::LRESULT ButtonBarProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  static win::LRESULT HandleWndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  static win::LRESULT PointerWndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  win::LRESULT Handle(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  win::LRESULT BarMessage(win::HWND, win::UINT, win::WPARAM, win::LPARAM);

  win::WNDPROC barProc_ = nullptr;
  vncClient* client_ = nullptr;
  vncServer* server_ = nullptr;
  std::atomic<win::HWND> hwnd_{nullptr};
  win::HWND bar_ = nullptr, handle_ = nullptr, pointer_ = nullptr;
  win::HBITMAP background_ = nullptr, tab_ = nullptr, closeGlyph_ = nullptr, collapseGlyph_ = nullptr;
  std::unique_ptr<SessionLogWindow> logWindow_;
  std::string status_;
  std::string title_;
  bool collapsed_ = false;
  std::unique_ptr<WindowPicker> picker_;
  win::HWND lastShared_ = nullptr;
  int pickerButton_ = -1;
  std::vector<Button> buttons_;
  int hot_ = -1;
  int pressed_ = -1;  // the bar's button under the last press: only its release there fires it
  int lastPrivacy_ = 0;
  std::string tip_;  // the tip asked for last
  VNCOptions options_;
  std::uint8_t kind_ = 0;

  // What other threads hand over; the posts only wake the panel's thread.
  std::mutex pendingLock_;
  std::deque<std::string> pendingStatus_, pendingLog_;
  std::string pendingTitle_;
  std::mutex startLock_;
  std::condition_variable started_;
  bool startDone_ = false;
  bool running_ = false;  // set by Start on the protocol thread
};
