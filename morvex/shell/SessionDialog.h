// The main window: the own ID and session password on the left, the partner field, the session
// kind and Connect on the right; in Lumaro mode a smaller dialog with the ID, the password, an
// explanation and an optional logo. A modeless dialog on the main thread; Connect starts a thread
// that makes the viewer connection and runs its windows.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "win/ui/Messages.h"
#include "win/ui/Window.h"

class vncServer;
class MRU;

class SessionDialog {
 public:
  explicit SessionDialog(vncServer* server);
  virtual ~SessionDialog();
  SessionDialog(const SessionDialog&) = delete;
  SessionDialog& operator=(const SessionDialog&) = delete;

  // The process-wide object, set by the constructor, cleared by the destructor.
  static SessionDialog* Current();

  // Creates dialog 235 (Lumaro) or 141, modeless; false when it cannot be made.
  bool Create();
  win::HWND GetMainWindow() const;
  // Offers a message of the main thread's loop to the dialog (tab and dialog keys).
  bool PreTranslate(win::MSG* msg);

  void ShowMainWindow();
  void HideMainWindow();
  void MinimizeMainWindow();
  void RestoreMainWindowIfIdle();
  void UpdateCloseState();
  void EnableConnectControls(bool enable);

  // Called by the viewer connection's thread.
  void OnConnectFailed();
  void OnViewerConnected();
  void OnSessionEnded();
  void SetStatusText(const std::string& text);

  // A hand-over: the text read as a viewer command string, then Connect.
  void ConnectToId(const std::string& text);
  void InvitePartner(const std::string& subject = {}, const std::string& text = {});

  // These work with or without the main window (the settings apply before it exists).
  static void UpdatePasswordField(vncServer* server);
  static void EnableGateway(vncServer* server);
  static void DisableGateway(vncServer* server);

  bool Connecting() const { return connecting_; }

 private:
  vncServer* server_;
  std::unique_ptr<MRU> mru_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> connecting_{false};
};
