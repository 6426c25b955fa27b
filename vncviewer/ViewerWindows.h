// Viewer sessions with real windows (frame, view, toolbar), for the viewer application.
#pragma once

#include <functional>

#include <memory>
#include <mutex>
#include <string>

#include "vncviewer/ClientConnection.h"

// Private messages of the frame: the reading thread's changes, carried out on the window thread.
constexpr win::UINT kMsgFrameTitle = win::WM_APP + 0x101;   // the title changed (WindowedUi::TakeTitle)
// Lay the windows out and rebuild the toolbar; wParam 1: the session's whole layout (autoscale,
// centring, full screen).
constexpr win::UINT kMsgSizeWindows = win::WM_APP + 0x102;
constexpr win::UINT kMsgRepaint = win::WM_APP + 0x103;      // framebuffer areas wait (WindowedUi::TakeRepaint)

// The program's About box, which command 137 of a session's frame shows (modally, on the frame's
// thread); the shell sets it, and without it the command does nothing.
void SetAboutBoxHook(std::function<void()> show);

// What a session with windows does for its connection: the windows' own calls run on the window
// thread; the reading thread's are posted to the frame.
class WindowedUi : public ClientConnectionUi {
 public:
  void Attach(ClientConnection* conn) { m_conn = conn; }
  // The main window's status line and its notice that a session ended (set before Run).
  void SetShellHooks(std::function<void(const std::string&)> status, std::function<void()> sessionEnded) {
    m_statusHook = std::move(status);
    m_sessionEndedHook = std::move(sessionEnded);
  }
  void SetStatus(const std::string& text) override {
    if (m_statusHook) m_statusHook(text);
  }
  void SessionEnded(const std::string& /*logHost*/, const std::tm& /*start*/, const std::tm& /*end*/) override {
    if (m_sessionEndedHook) m_sessionEndedHook();
  }

  void CreateWindows(ClientConnection& conn) override;
  void SetFrameTitle(const std::string& title) override;
  void HideFrame() override;
  void SizeWindows(ClientConnection& conn) override;
  void LayOutSession(ClientConnection& conn) override;
  std::optional<std::string> AskPassword() override;
  void EndPasswordDialog() override;
  bool CapsLockOn() override;
  bool StartSession(ClientConnection& conn) override;
  void PostFrameMessage(unsigned message, unsigned long wParam) override;
  void UpdateProcessed(ClientConnection& conn) override;
  void InvalidateFramebufferRect(int x, int y, int width, int height) override;
  void Bell() override;
  void ServerClipboardText(const char* text, std::size_t n) override;
  bool NoticeShown() override;
  void OpenChat(ClientConnection& conn) override;
  void ChatAttention(win::HWND chatWindow) override;
  bool IsFullScreen() override;

  // For the frame's handlers: the newest title, and the framebuffer area waiting to be repainted
  // (false when none).
  std::string TakeTitle();
  bool TakeRepaint(win::RECT& area);
  // The frame is going: nothing more is posted to it.
  void Detach();

 private:
  bool OnWindowThread() const;

  ClientConnection* m_conn = nullptr;

  std::function<void(const std::string&)> m_statusHook;

  std::function<void()> m_sessionEndedHook;
  std::mutex m_lock;  // the fields below
  std::string m_title;
  win::RECT m_dirty{0, 0, 0, 0};
  bool m_repaintPosted = false;
  bool m_detached = false;
  win::HWND m_passwordDialog = nullptr;
  bool m_passwordEnded = false;
  unsigned long m_windowThread = 0;
};

// The caller owns the session until its Run returns 1; from then on the frame's WM_DESTROY deletes
// it, and the calling thread (the window thread) runs the message loop until WM_QUIT.
std::unique_ptr<ClientConnection> NewWindowedConnection(const VNCOptions& options, int connectionModeChoice,
                                                        const std::string& host, int port, vncServer* server);
std::unique_ptr<ClientConnection> NewWindowedConnection(const VNCOptions& options, int socket, int sessionKind,
                                                        vncServer* server);
// The loop of a thread that hosts viewer windows: every message passes the accelerators first.
// Returns WM_QUIT's exit code.
int RunSessionMessageLoop();
