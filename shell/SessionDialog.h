// The main window: the own ID and session password on the left, the partner field, the session
// kind and Connect on the right; in Lumaro mode a smaller dialog with the ID, the password, an
// explanation and an optional logo. A modeless dialog on the main thread; Connect starts a thread
// that makes the viewer connection and runs its windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/ui/Messages.h"
#include "win/ui/Window.h"

class vncServer;
class MRU;
class VNCviewerApp32;
struct VNCOptions;

class SessionDialog {
 public:
  // Opens an address (a web page, a mailto: text) in place of the shell; tests record with it.
  using OpenAddress = std::function<void(const std::string& address)>;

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
  // From any thread (a served session's protocol thread): the main window minimises itself on its
  // own thread; nothing when there is none.
  static void PostMinimizeMainWindow();
  // From any thread: the window restores itself on its own thread once no session is left.
  static void PostRestoreMainWindowIfIdle();
  void RestoreMainWindowIfIdle();
  void UpdateCloseState();
  void EnableConnectControls(bool enable);

  // Called by the viewer connection's thread.
  void OnConnectFailed();
  void OnViewerConnected();
  void OnSessionEnded();
  void SetStatusText(const std::string& text);

  // A hand-over: the text read as a viewer command string, then Connect with those options (for that
  // connection only).
  void ConnectToId(const std::string& text);
  void InvitePartner(const std::string& subject = {}, const std::string& text = {});

  // These work with or without the main window (the settings apply before it exists).
  static void UpdatePasswordField(vncServer* server);
  static void EnableGateway(vncServer* server);
  static void DisableGateway(vncServer* server);

  bool Connecting() const { return connecting_; }

  // The ID field: an ID of 4 to 15 digits grouped by three from the right, other texts as they are.
  void SetIdText(const std::string& text);
  void SetReadyState(bool ready);
  static std::string GroupIdText(const std::string& text);
  // What the password field shows for the server's state.
  static std::string PasswordFieldText(vncServer* server);
  // The partner text as Connect reads it: an ID typed in groups loses its blanks.
  static std::string NormalisePartnerText(const std::string& text);
  // The refusal text of a gateway connect reason, in the interface language.
  static std::string ConnectRefusalText(const std::string& reason);

  // The viewer application the connect thread asks for a connection (the process's by default).
  void SetViewerApp(VNCviewerApp32* app) { app_ = app; }
  // Lumaro form or the normal one; the process mode by default (tests and pictures choose).
  void SetLumaroForm(bool lumaro) { lumaro_ = lumaro; }
  static void SetOpenAddress(OpenAddress open);
  // Ends the viewer sessions started by Connect and waits for their threads (before the viewer
  // application goes).
  void EndSessions();

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void OnInitDialog(win::HWND hwnd);
  void OnCommand(int id, int notification);
  void OnTimer(win::UINT_PTR id);
  void OnGatewayTick();
  void Connect();
  // The connect attempt's thread: the viewer connection, then its windows until WM_QUIT.
  void ConnectThread(const std::string& host, int port, int kind, const VNCOptions* handOver);
  void CopyField(int field, bool wantId);
  void FillPartnerField();
  void CheckKind(int setting);
  void ShowLogo();
  bool HostOrRcMode() const;

  vncServer* server_;
  std::unique_ptr<MRU> mru_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> connecting_{false};
  std::atomic<win::HWND> hwnd_{nullptr};  // the callbacks read it on the connection's thread
  win::DWORD mainThread_ = 0;
  VNCviewerApp32* app_ = nullptr;
  bool lumaro_;
  int kind_ = 2;  // the session-kind setting while no settings object exists
  std::mutex statusLock_;
  std::string pendingStatus_;
  std::string gatewayReason_;  // the gateway's own reason for not running, shown in the status line
  struct Attempt;
  std::mutex attemptsLock_;
  std::vector<std::unique_ptr<Attempt>> attempts_;
  std::unique_ptr<VNCOptions> handOver_;  // a hand-over's options for the Connect it sends (attemptsLock_)
};
