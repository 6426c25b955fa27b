// What a viewer session asks of its windows and of the application while it connects (the
// program's WindowedUi). Pure where the windows give the answer; the others have the program's own
// behaviour as their default.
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

  virtual void SetStatus(const std::string& text) = 0;  // the main window's status line
  virtual void CreateWindows(ClientConnection& conn) = 0;  // frame, view, toolbar
  virtual void SetFrameTitle(const std::string& title) = 0;
  virtual void HideFrame() = 0;
  virtual void SizeWindows(ClientConnection& conn) = 0;
  // At session start and after a new framebuffer size: the layout with autoscale, centring and
  // full screen.
  virtual void LayOutSession(ClientConnection& conn) = 0;
  // The password dialog: the text entered with OK, nothing for Cancel or a close from outside.
  virtual std::optional<std::string> AskPassword() = 0;
  virtual bool CapsLockOn() = 0;
  // Cancel from another thread: an open password dialog ends as if cancelled.
  virtual void EndPasswordDialog() = 0;
  // The program's own way: message 1034 to the tray window, which offers the update.
  virtual void NotifyIncompatiblePartner();
  // Keyboard hook, the open-session count and the reading thread; false when it did not start.
  virtual bool StartSession(ClientConnection& conn) = 0;
  // Set by the file-transfer window while it is open: no input, update requests or clipboard
  // text go to the partner meanwhile. Not to be replaced: the window's own state is the answer.
  bool FileTransferWindowOpen() const { return m_fileTransferOpen.load(); }
  void SetFileTransferWindowOpen(bool open) { m_fileTransferOpen = open; }
  virtual void PostFrameMessage(unsigned message, unsigned long wParam) = 0;
  // Message 1027 to the view window once an update has been drawn (the next request follows it).
  virtual void UpdateProcessed(ClientConnection& conn) = 0;
  // A framebuffer area (framebuffer coordinates) to repaint in the view.
  virtual void InvalidateFramebufferRect(int x, int y, int width, int height) = 0;
  // The session is gone and its socket was not handed over: the main window's notice and the
  // connection log record (log host, start and end in UTC).
  virtual void SessionEnded(const std::string& logHost, const std::tm& start, const std::tm& end) = 0;

  // The reading thread's calls. The bell: the sound alias, else a 440 Hz beep.
  virtual void Bell() = 0;
  // The server's clipboard text (n bytes, zero-terminated) for the clipboard code.
  virtual void ServerClipboardText(const char* text, std::size_t n) = 0;
  // The program's own: a Yes/No question whose default is No (win::MessageBox).
  virtual bool AskYesNo(const std::string& text, const std::string& caption);
  // The program's own: a task-modal error box; the calling thread waits for it.
  virtual void ErrorBox(const std::string& text, const std::string& caption);
  // Message 32769: the notice that the partner's desktop is not accessible (shown or hidden); the
  // program's own: posted to the frame window.
  virtual void ShowInaccessibleNotice(bool show) { PostFrameMessage(32769, show ? 1 : 0); }
  // While the notice dialog is shown the view is painted dimmed (as while file transfer is open).
  virtual bool NoticeShown() = 0;

  // The chat. The frame window's chat command (system command 2054): open the chat window or
  // bring the open one forward.
  virtual void OpenChat(ClientConnection& conn) = 0;
  // A text arrived while the chat window is not in front: flash it until it comes to the
  // foreground and play the asterisk sound.
  virtual void ChatAttention(win::HWND chatWindow) = 0;
  virtual bool IsFullScreen() = 0;

 private:
  std::atomic<bool> m_fileTransferOpen{false};
};
