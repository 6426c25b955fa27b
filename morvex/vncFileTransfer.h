// The served side's file transfer: per session, the handlers of message 7's file-transfer content
// types (listings, downloads, uploads with resumption by checksums, folder and file commands), the
// permission and file-access steps, acting as the logged-on user, and the served user's questions.
// The windows (the accept dialog, the operation question, the log window) are the shell's, behind
// vncFileTransferUi.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class vncClient;
class vncPayload;
struct vncFileTransferHeader;
class vncFileTransfer;

class vncFileTransferUi {
 public:
  virtual ~vncFileTransferUi() = default;
  // The timed accept dialog: 0 rejected, 1 accepted, 2 accepted by its time-out.
  virtual int AskAccess(vncClient& client, int seconds, bool acceptOnTimeout) = 0;
  enum class Answer { No, Yes, YesForAll };
  // The operation question (modal, on the protocol thread, without the update lock held).
  virtual Answer AskOperation(vncClient& client, const std::string& text) = 0;
  // The session's file transfer lives from Opened to Closed (the session's end, also when no
  // transfer was made). Its events reach the log window through vncClient::LogSessionEvent.
  virtual void Opened(vncClient&, vncFileTransfer&) {}
  virtual void Closed(vncClient&) {}
};

// One session's file transfer. Handle runs on the protocol thread under the update lock; download
// blocks go out from a sender thread of its own, one block per turn of the update lock.
class vncFileTransfer {
 public:
  vncFileTransfer(vncClient& client, vncFileTransferUi& ui);
  ~vncFileTransfer();
  vncFileTransfer(const vncFileTransfer&) = delete;
  vncFileTransfer& operator=(const vncFileTransfer&) = delete;

  // One message; false ends the session (a write to the viewer failed).
  bool Handle(const vncFileTransferHeader& header, vncPayload& payload, bool permitted);
  // The session's end, on the protocol thread without the update lock: an upload is finished as
  // after an abort, a download dropped, the user's identity given back.
  void Finish();
  // After every message, on the protocol thread under the update lock.
  void ReleaseIdentityIfIdle();
  // From the accept dialog: the session's acceptance came from its time-out.
  void SetAutoAccepted();
  // From the log window (any thread): closing it clears Yes for All; Forbid ends or forbids.
  void ClearAcceptAll();
  void Forbid();

  struct State;  // the open files and flags

 private:
  bool TakeIdentity();
  void SenderLoop();

  vncClient& client_;
  vncFileTransferUi& ui_;
  std::unique_ptr<State> s_;
};

// Every session's file transfer, for the application's client hooks.
class vncFileTransfers {
 public:
  explicit vncFileTransfers(vncFileTransferUi& ui) : ui_(ui) {}
  // The permission step's question, as vncClientHooks::AskFileTransfer: an acceptance settles the
  // permission (2); 0 refused.
  int AskFileTransfer(vncClient& client);
  bool HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                          bool permitted);
  void FinishFileTransfers(vncClient& client);
  void ReleaseFileTransferUser(vncClient& client);  // a session without a transfer is left alone

 private:
  vncFileTransfer& Of(vncClient& client);

  vncFileTransferUi& ui_;
  std::mutex mutex_;  // leaf: guards the map only
  std::map<vncClient*, std::unique_ptr<vncFileTransfer>> sessions_;
};
