// What a viewer session asks of its windows and of the application while it connects. The
// windows come later; until then the defaults are headless and do the least.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "win/ui/Messages.h"

class ClientConnection;

class ClientConnectionUi {
 public:
  virtual ~ClientConnectionUi() = default;

  virtual void SetStatus(const std::string& /*text*/) {}      // the main window's status line
  virtual void CreateWindows(ClientConnection& /*conn*/) {}   // frame, view, toolbar
  virtual void SetFrameTitle(const std::string& /*title*/) {}
  virtual void HideFrame() {}
  virtual void SizeWindows(ClientConnection& /*conn*/) {}
  // At session start and after a new framebuffer size: the layout with autoscale, centring and
  // full screen; without windows of its own, only the layout.
  virtual void LayOutSession(ClientConnection& conn) { SizeWindows(conn); }
  // The password dialog: the text entered with OK, nothing for Cancel or a close from outside.
  virtual std::optional<std::string> AskPassword() { return std::nullopt; }
  virtual bool CapsLockOn() { return false; }
  // Cancel from another thread: an open password dialog ends as if cancelled.
  virtual void EndPasswordDialog() {}
  virtual void NotifyIncompatiblePartner() {}  // message 1034 to the tray window
  // Local framebuffer, the colour-mode pixel format and the drawing surface; called under the
  // connection's request lock, so it must not wait for another thread that asks for updates.
  virtual void BuildFramebuffer(ClientConnection& /*conn*/) {}
  // Keyboard hook, the open-session count and the reading thread; false when it did not start.
  virtual bool StartSession(ClientConnection& /*conn*/) { return true; }
  // Set by the file-transfer window while it is open: no input, update requests or clipboard
  // text go to the partner meanwhile.
  virtual bool FileTransferWindowOpen() { return m_fileTransferOpen.load(); }
  void SetFileTransferWindowOpen(bool open) { m_fileTransferOpen = open; }
  virtual void PostFrameMessage(unsigned /*message*/, unsigned long /*wParam*/) {}
  // Message 1027 to the view window once an update has been drawn; headless, the next update
  // request goes out at once.
  virtual void UpdateProcessed(ClientConnection& conn);
  // A framebuffer area (framebuffer coordinates) to repaint in the view.
  virtual void InvalidateFramebufferRect(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  // The session is gone and its socket was not handed over: the main window's notice and the
  // connection log record (log host, start and end in UTC).
  virtual void SessionEnded(const std::string& /*logHost*/, const std::tm& /*start*/, const std::tm& /*end*/) {}

  // The reading thread's calls. The bell: the sound alias, else a 440 Hz beep.
  virtual void Bell() {}
  // The server's clipboard text (n bytes, zero-terminated) for the clipboard code.
  virtual void ServerClipboardText(const char* /*text*/, std::size_t /*n*/) {}
  // A Yes/No question whose default is No; headless the default answers (win::MessageBox).
  virtual bool AskYesNo(const std::string& text, const std::string& caption);
  // A task-modal error box; the calling thread waits for it.
  virtual void ErrorBox(const std::string& text, const std::string& caption);
  // Message 32769: the notice that the partner's desktop is not accessible (shown or hidden).
  virtual void ShowInaccessibleNotice(bool show) { PostFrameMessage(32769, show ? 1 : 0); }
  // While the notice dialog is shown the view is painted dimmed (as while file transfer is open).
  virtual bool NoticeShown() { return false; }

  // The chat. The frame window's chat command (system command 2054): open the chat window or
  // bring the open one forward; without the frame, a thread of the chat's own runs it.
  virtual void OpenChat(ClientConnection& conn);
  // A text arrived while the chat window is not in front: flash it until it comes to the
  // foreground and play the asterisk sound.
  virtual void ChatAttention(win::HWND /*chatWindow*/) {}
  virtual bool IsFullScreen() { return false; }

 private:
  std::atomic<bool> m_fileTransferOpen{false};
};
