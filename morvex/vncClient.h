// One connected viewer on the served side: its socket, switches, pending-send marks and update
// tracker. Its protocol thread starts it, owns it and finally deletes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morvex/encoders/vncEncodeMgr.h"
#include "morvex/vncLock.h"
#include "morvex/vsocket.h"
#include "rfb/PixelFormat.h"
#include "rfb/UpdateRegion.h"
#include "rfb/UpdateTracker.h"

class vncServer;
class vncDesktop;
class HalvekInfo;
class TextChat;

class vncClient {
 public:
  // Collects what the viewer still needs; every add wakes the client's update thread.
  class ClientUpdateTracker : public rfb::SimpleUpdateTracker {
   public:
    explicit ClientUpdateTracker(vncClient& client) : client_(client) {}
    void AddChanged(const rfb::UpdateRegion& region) override;
    void AddCached(const rfb::UpdateRegion& region) override;
    void AddCopied(const rfb::UpdateRegion& dest, const rfb::UpdateOffset& offset) override;

   private:
    vncClient& client_;
  };

  // The update thread as the client drives it (vncClientUpdateThread unless the server's factory
  // gives another); destroying it stops the thread. It waits on UpdateWakeCondition for work.
  class UpdateThread {
   public:
    virtual ~UpdateThread() = default;
    virtual void EnableUpdates(bool on) = 0;  // off returns once the thread is idle
    virtual void Wake() {}                    // the client also signals UpdateWakeCondition
  };

  vncClient();
  virtual ~vncClient();
  static int LiveCount();  // clients of the process not yet deleted
  vncClient(const vncClient&) = delete;
  vncClient& operator=(const vncClient&) = delete;

  // Stores the server, socket and id and starts the protocol thread through the server's
  // starter; on success the thread owns this client. On failure the socket stays with it.
  virtual bool Start(vncServer* server, std::unique_ptr<VSocket> socket, bool noAuth, std::uint16_t id);
  virtual void Kill();                             // closes the socket (not a handed-over one)
  virtual bool AttachBuffer(vncDesktop& desktop);  // from now on the desktop's update lock rules
  virtual void NoteCursorMoved();
  virtual void QueueClipText(const std::string& text);
  virtual void NotePaletteChanged();
  virtual void ApplyLocalFormat();
  virtual bool WaitsForUpdate();      // the requested region meets nothing pending
  virtual bool TakeRemoteInputMark();  // read and clear
  virtual vncLock& RegionLock();      // the update lock
  virtual void SetKeyboardAllowed(bool on) { keyboardAllowed_ = on; }
  virtual void SetPointerAllowed(bool on) { pointerAllowed_ = on; }
  virtual bool IsKeyboardAllowed() const { return keyboardAllowed_; }
  virtual bool IsPointerAllowed() const { return pointerAllowed_; }
  virtual std::string ClientName() const { return name_; }
  virtual std::uint16_t GetClientId() const { return id_; }
  virtual void SuspendProtocol();
  virtual void ResumeProtocol();
  virtual bool NewScreenSize(int width, int height, bool reselect);
  virtual void SetWindowOrigin(int x, int y);
  virtual void SetCaptureOrigin(int x, int y, int mode);
  virtual void SetExtendedViewer(bool on) { extendedViewer_ = on; }
  virtual bool IsExtendedViewer() const { return extendedViewer_; }
  virtual void SetCacheEnabled(bool on);
  virtual void SetSessionStartTick(std::uint64_t tick) { startTick_ = tick; }
  virtual std::uint64_t GetSessionStartTick() const { return startTick_; }
  // The current encoding is Zlib, Tight or ZRLE; is Ultra (the desktop keeps no cache for Ultra).
  virtual bool IsCompressingEncoding();
  virtual bool IsUltraEncoding();
  virtual void SetSessionKind(std::uint8_t kind) { sessionKind_ = kind; }
  virtual std::uint8_t GetSessionKind() const { return sessionKind_; }
  virtual void SetFileTransferPermission(int p) { ftPermission_ = p; }  // 0, 1 or -1
  virtual int GetFileTransferPermission() const { return ftPermission_; }

  void WakeUpdateThread();  // caller holds the update lock
  void TriggerUpdate();     // takes the update lock
  bool ApplyScale(int divisor);
  bool UpdatesPaused() const { return paused_; }
  void SetUpdatesPaused(bool on);
  bool SendPauseNotice();  // message 143, under the update lock
  std::string PeerDisplayName(const HalvekInfo& peer) const;
  // Logs the interface string id with {1} and {2} replaced, as a file-transfer event.
  void LogSessionEvent(unsigned stringId, const std::string& text1, const std::string& text2);
  // Called by the protocol thread after every message: takes the update lock.
  void ReleaseFileTransferUser();
  // The display rule alone: name is the peer address, id and user the peer's session values.
  static std::string FormatPeerDisplayName(const std::string& name, bool gatewayInUse,
                                           const std::string& id, const std::string& user);

  // State the protocol and update threads read and set (marks under the update lock).
  // The current socket: null once handed over. Read it under the update lock, or on the
  // protocol thread, which alone changes it.
  VSocket* Socket() { return socket_.get(); }
  // Every write to the viewer outside the update thread: under the update lock, through the
  // current socket; false, writing nothing, once the socket was handed over.
  bool SendToViewer(const void* data, std::size_t n);
  // From the session's start on, writes go to the socket's output buffer, which a writer thread
  // of its own drains outside every lock; a viewer that takes nothing for `stallMs` is closed.
  bool StartSending(win::DWORD stallMs);
  // The output buffer holds kSendBufferLimit bytes or more: writers that can wait hold back and
  // look again after kBacklogRetryMs. Caller holds the update lock.
  bool OutputBacklogged();
  static constexpr std::size_t kSendBufferLimit = std::size_t(1) << 20;
  static constexpr std::uint32_t kBacklogRetryMs = 5;
  vncServer* Server() { return server_; }
  vncDesktop* Desktop() { return desktop_.load(); }
  bool IsAuthenticated() const { return authenticated_; }
  void SetAuthenticated() { authenticated_ = true; }
  // Hands the socket to the local viewer in a role swap (protocol thread); the client then
  // neither closes nor deletes it and writes no connection-log entry. Taken under the update
  // lock, which every writer holds: no write of this session reaches the socket afterwards.
  // What the output buffer held goes out first.
  std::unique_ptr<VSocket> ReleaseSocket();
  bool SocketHandedOver() const { return socketHandedOver_; }
  void SetPeerLog(const std::string& logName, const std::tm& startTime);
  const std::string& PeerLogName() const { return peerLogName_; }
  void NoteRemoteInput() { remoteInput_ = true; }
  void SetSessionInfoFlag(bool on) { sessionInfo_ = on; }
  bool SessionInfoFlag() const { return sessionInfo_; }
  void SetEncodingsSent(bool on) { encodingsSent_ = on; }
  bool EncodingsSent() const { return encodingsSent_; }
  // The protocol thread's session-info object, for the server's session-value broadcast.
  void SetSessionInfo(HalvekInfo* info) { sessionInfoObject_ = info; }
  HalvekInfo* SessionInfo() { return sessionInfoObject_; }
  ClientUpdateTracker& Tracker() { return tracker_; }
  TextChat& Chat() { return *textChat_; }  // made with the client, deleted at its end
  // The session's end, before the desktop and its update lock go: the chat window closes and
  // none opens again.
  void EndChat();
  rfb::UpdateRegion& RequestedRegion() { return requested_; }
  int ProtocolDisableCount() const { return disableCount_; }
  std::uint64_t WakeCount() const { return wakeCount_; }  // signals given to the update thread
  vncCondition* UpdateWakeCondition() { return wake_.get(); }  // bound to the update lock
  UpdateThread* GetUpdateThread() { return updateThread_.get(); }
  // The protocol thread stops the update thread with this before the client is removed.
  std::unique_ptr<UpdateThread> TakeUpdateThread();

  // Pending-send marks; set by any thread, cleared by the update thread, all under the update lock.
  struct PendingMarks {
    bool paletteChanged = false;
    bool cursorMoved = false;
    bool newFBSize = false;
    int newWidth = 0;
    int newHeight = 0;
    bool newFBSizeAllowed = true;
    int toldWidth = -1;  // the size of the last NewFBSize sent; -1: still ServerInit's
    int toldHeight = -1;
    bool resizePending = false;
    bool longResize = false;
    bool clipTextPending = false;
    std::string clipText;
    bool clipFilesPending = false;
    bool privacyPending = false;
    bool cursorUpdatePending = false;  // a cursor shape goes with the next update
    bool cursorSent = false;           // the viewer draws the cursor from a shape we sent
    rfb::UpdateRect oldCursorRect;
    bool toolResultPending = false;
    std::uint16_t toolKind = 0;
    std::uint32_t toolStatus = 0;
    std::string toolText;
    std::int32_t lastMonitorWord = -1;
  };
  PendingMarks& Marks() { return marks_; }
  // Files through the clipboard, on the protocol thread: the session's paste folder (empty until
  // made) and what the clipboard held when files were last offered to this viewer: its sequence
  // number and the names with their modification times.
  struct ClipFilesState {
    std::string pasteFolder;
    bool offered = false;
    std::uint64_t offeredSequence = 0;
    std::vector<std::pair<std::string, std::int64_t>> offeredFiles;
  };
  ClipFilesState& ClipFiles() { return clipFiles_; }
  int ScaleDivisor() const { return scale_; }
  void SetScaleDivisor(int divisor) { scale_ = divisor; }  // the session start's, from the buffer
  int WindowOriginX() const { return windowX_; }
  int WindowOriginY() const { return windowY_; }
  int CaptureOriginX() const { return captureX_; }
  int CaptureOriginY() const { return captureY_; }
  int CaptureMode() const { return captureMode_; }
  bool CacheEnabled() const { return cacheEnabled_; }
  bool IsDying() const { return dying_; }

  // The viewer's encoding state; under the update lock.
  vncEncodeMgr& EncodeMgr() { return encodeMgr_; }
  // Set by the protocol thread from the first file-transfer message until the next other one.
  void SetFileTransferMark(bool on) { fileTransferMark_ = on; }
  bool FileTransferMark() const { return fileTransferMark_; }
  // The viewer gets the whole screen re-requested after every update.
  void SetContinuousUpdates(bool on) { continuousUpdates_ = on; }
  bool ContinuousUpdates() const { return continuousUpdates_; }
  // The framebuffer as the viewer was told in ServerInit.
  void SetClientFramebufferRect(const rfb::UpdateRect& r) { clientFramebuffer_ = r; }
  rfb::UpdateRect ClientFramebufferRect() const { return clientFramebuffer_; }
  // Queues a technician tool's result for the viewer; under the update lock it wakes the thread.
  void QueueToolResult(std::uint16_t kind, std::uint32_t status, const std::string& text);

  // Sending, by the update thread under the update lock; each is false at the first failed write.
  bool SendFramebufferUpdate(rfb::SimpleUpdateTracker& tracker);
  bool SendCursor();
  bool SendMovedRects(const rfb::UpdateInfo& update);
  bool SendCachedRects(const rfb::UpdateRectList& rects);
  bool SendCachedZipped(const rfb::UpdateRectList& rects);
  bool SendRectangles(const rfb::UpdateRectList& rects);
  bool SendOneRect(const rfb::UpdateRect& rect);
  bool SendEndMarker();
  bool SendColourMap();
  bool SendMessageHeader(std::uint32_t textLength);  // ServerCutText's 8 bytes
  // Most rectangles one update announces; more go out with an open count or in further updates.
  static constexpr std::uint32_t kMaxRectCount = 0xFFFE;

 private:
  void KillLocked();  // closes the socket; the caller may hold any lock
  void PutBackAreas(const rfb::UpdateRectList& rects);  // into the tracker, as changed

  vncServer* server_ = nullptr;
  std::unique_ptr<VSocket> socket_;
  std::uint16_t id_ = 0;
  std::string name_;
  std::atomic<bool> socketHandedOver_{false};
  std::string peerLogName_;
  bool peerLogOn_ = false;  // the server's connection-log setting at the start
  std::tm startTime_{};
  std::atomic<std::uint64_t> startTick_{0};
  std::atomic<bool> keyboardAllowed_{true};
  std::atomic<bool> pointerAllowed_{true};
  std::atomic<bool> remoteInput_{false};
  std::atomic<bool> extendedViewer_{true};  // read by the server's chat opening
  bool sessionInfo_ = false;
  bool authenticated_ = false;
  std::atomic<bool> encodingsSent_{false};
  std::atomic<std::uint8_t> sessionKind_{0};  // read by the desktop thread's pause key
  std::atomic<int> ftPermission_{0};  // the log window forbids from its own thread

  vncLock ownLock_{vncLockLevel::kUpdate, "client update lock (detached)"};
  std::atomic<vncDesktop*> desktop_{nullptr};  // not owned; set by AttachBuffer
  std::unique_ptr<vncCondition> wake_;
  std::unique_ptr<UpdateThread> updateThread_;  // under the update lock
  bool updateThreadStopped_ = false;
  ClientUpdateTracker tracker_{*this};
  rfb::UpdateRegion requested_;
  int disableCount_ = 1;
  std::uint64_t wakeCount_ = 0;
  PendingMarks marks_;
  ClipFilesState clipFiles_;
  // Set under the update lock; the protocol thread maps the viewer's points with them unlocked,
  // so that a pointer event never waits for an update being sent.
  std::atomic<int> scale_{1};
  std::atomic<int> windowX_{0}, windowY_{0};
  std::atomic<int> captureX_{0}, captureY_{0}, captureMode_{0};
  std::atomic<bool> paused_{false};  // set under the update lock; the desktop thread reads it
  bool cacheEnabled_ = false;
  std::atomic<bool> dying_{false};
  HalvekInfo* sessionInfoObject_ = nullptr;  // not owned
  vncEncodeMgr encodeMgr_;
  std::atomic<bool> fileTransferMark_{false};
  std::atomic<bool> continuousUpdates_{false};
  rfb::UpdateRect clientFramebuffer_;
  std::vector<std::uint8_t> cacheListBuffer_;  // CacheZip: the raw and the compressed list, grow only
  std::vector<std::uint8_t> cacheZipBuffer_;
  // Leaf: Kill reads socket_ under it alone, so that it never waits for a blocked send; a
  // hand-over changes socket_ under both this and the update lock.
  std::mutex socketMutex_;
  std::unique_ptr<TextChat> textChat_;
};
