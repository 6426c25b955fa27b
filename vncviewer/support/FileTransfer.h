// The viewer's file-transfer window (dialog 1076) and its half of message 7: both file lists,
// the transfer and folder queues, paced uploads, downloads with resumption by checksums, and the
// delete, new-folder and rename commands. All of its work runs on the thread of the window; the
// reading thread reads each message whole and queues it for that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win/sys/FileAccess.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Messages.h"

class ClientConnection;

// Control ids of dialog 1076 and of its two small dialogs.
namespace ftid {
constexpr int kDialog = 1076, kConfirmDialog = 225, kNameDialog = 159;
constexpr int kLocalDrives = 1116, kRemoteDrives = 1119, kLocalRoot = 1121, kRemoteRoot = 1125;
constexpr int kLocalUp = 1122, kRemoteUp = 1127, kLocalPath = 1088, kRemotePath = 1090;
constexpr int kLocalList = 1111, kRemoteList = 1113, kSend = 1079, kReceive = 1081, kStop = 1087;
constexpr int kDelete = 1150, kNewFolder = 1151, kRename = 2010, kMinimize = 2015, kClose = 2;
constexpr int kProgress = 1084, kFileCount = 1130, kPercent = 2012, kLocalStatus = 1128;
constexpr int kRemoteStatus = 1129, kHistory = 1205, kStatusBar = 1114;
constexpr int kConfirmText = 1211, kYes = 1209, kYesAll = 1212, kNo = 1210, kNoAll = 1213;
constexpr int kNameLabel = 1153, kNameEdit = 1152;
}  // namespace ftid

// One message 7 of the file-transfer types, read whole by the reading thread.
struct FtIncoming {
  std::uint8_t contentType = 0;
  std::uint16_t param = 0;  // the one-byte form
  std::int32_t size = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> data;  // empty when dropped as over its limit
  bool overLimit = false;
  std::uint32_t highSize = 0;  // the high size word after a file header
  bool answersOurAbort = false;  // content 7: the served side's end of a download we aborted
};

// Dialogs 225 (the overwrite and delete question: ends with 1 Yes, 2 Yes for All, 3 No, 4 No
// for All) and 159 (a name: ends with 1 and the typed name in `name`, or 0); lParam points to one.
struct FtQuestion {
  std::string title, text, name;
};
win::LONG_PTR FtConfirmProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
win::LONG_PTR FtNameProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

class FileTransfer {
 public:
  explicit FileTransfer(ClientConnection& connection);
  ~FileTransfer();  // closes the window and waits for the pacing thread
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Runs dialog 1076 modally on the calling thread until it closes; the window-open flag is set
  // meanwhile (no input, update requests or clipboard go to the partner).
  void DoDialog(win::HWND owner);
  void CloseDialog();  // from any thread
  void ShowOrMinimize(bool restore);

  // The reading thread: the data of one message 7 of these content types, whose header was read.
  static bool Handles(std::uint8_t contentType);
  void ReadMessage(std::uint8_t contentType, const std::uint8_t param[2], std::int32_t size, std::uint32_t length);
  // Hands one message, read whole, to the window's thread (in order; waits while it is behind);
  // dropped while no window is open.
  void Deliver(FtIncoming m);

  win::HWND Window() const { return m_hWnd.load(); }
  bool WindowOpen() const { return m_open.load(); }
  bool LegacyPeer() const { return m_legacy.load(); }
  bool Busy() const { return m_busy.load(); }
  // The pacing ticks the window's thread has handled while an upload sent blocks.
  std::uint64_t UploadTicks() const { return m_uploadTicks.load(); }

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  struct QueueEntry {
    std::string source, destination;  // a folder's both end in '\'
  };
  struct FolderEntry {
    std::string remote, local;  // both end in '\'
  };
  struct ListItem {
    std::string name;
    std::uint32_t attributes = 0;  // 0x10 folder, 0x40 drive or special item
    std::uint64_t size = 0;
    std::int64_t writeTime = 0;  // Unix seconds
    bool parent = false;
    std::string type;  // a drive's type text
    std::string share;  // a network share's local folder
  };
  enum class Side { Local, Remote };

  // Window (FileTransfer.cpp).
  win::LONG_PTR OnInitDialog(win::HWND hwnd);
  win::LONG_PTR OnCommand(int id, int code);
  void OnNotify(int id, unsigned code);
  void OnTimer(win::UINT_PTR id);
  void DrainIncoming();
  void Route(const FtIncoming& m);
  void History(const std::string& text);
  void SetItemText(int id, const std::string& text);
  std::string ItemText(int id) const;
  void BusyLayout(bool busy);
  void RefusedLayout();
  void RelabelButtons(Side side);
  bool Send(const std::vector<std::uint8_t>& bytes);
  void OnAccess(std::int32_t size);
  void SendDownloadAbort();
  void Stop();

  // Lists (FileTransferLists.cpp).
  void SetupLists();
  void FreeListImages();  // at the window's end
  void ListLocalDrives();
  void ListRemoteDrives(const std::vector<std::uint8_t>& data);
  // The folder typed or chosen: the drive form, a Linux path or one in the home ("~/x").
  void ListLocal(const std::string& folder);
  void ListNetworkShares();
  void RequestRemote(const std::string& folder);
  void OnDirPacket(const FtIncoming& m);
  void AddItem(int list, const ListItem& item);
  void SortList(int list);
  void ClearList(int list);
  int ItemCount(int list) const;
  std::vector<int> SelectedItems(int list) const;
  ListItem ItemAt(int list, int index) const;
  void SelectQueued(int list);
  std::optional<std::string> FolderFromItem(Side side, int index);
  std::optional<std::string> FolderOf(Side side, const ListItem& item);
  void ListFromItem(Side side, int index);
  void ListDrive(Side side);
  void GoUp(Side side);

  // Queues and commands (FileTransferQueue.cpp).
  void BuildQueue(bool sending);
  void QueueFolderTree(const std::string& local, const std::string& remote);
  int Confirm(const std::string& title, const std::string& text);
  std::string AskName(const std::string& label, const std::string& initial);
  void NextFolder();
  void Delete();
  void NewFolder();
  void Rename();
  void OnCommandResult(const FtIncoming& m);

  // Transfers (FileTransferUpload.cpp, FileTransferDownload.cpp).
  void StartEntry();
  void NextEntry();
  void FinishTransfer();
  void UploadEntry(const QueueEntry& e);
  void OnAccept(const FtIncoming& m);
  void SendNextFilePacket();
  bool SendOneFilePacket();  // true: a block went out and the upload goes on
  void FinishUpload(bool remoteAbort);
  void ConfirmSent(bool failed);
  void StartPacing();
  void StopPacing();
  void DownloadEntry(const QueueEntry& e);
  void OnFileHeader(const FtIncoming& m);
  void OnFilePacket(const FtIncoming& m);
  void FinishDownload(bool error);
  void FinishDownloadQuietly();  // closes a download's files, the partial one kept
  void ResetProgress(std::uint64_t size);
  void Progress(std::uint64_t done);
  void ShowFileCount();

  ClientConnection& m_conn;
  std::atomic<win::HWND> m_hWnd{nullptr};
  win::HIMAGELIST m_images = nullptr;  // both lists' icons while the window is open
  std::atomic<bool> m_open{false};
  std::atomic<bool> m_legacy{false};
  std::atomic<bool> m_knownCurrent{false};  // the peer answered with content 14 once: never legacy
  // Download aborts sent whose content 7 has not come back yet (it may come after the window
  // closed, or after it opened again with its access question out).
  std::atomic<int> m_abortAnswersDue{0};
  std::atomic<bool> m_closing{false};
  bool m_stopRequested = false, m_granted = false, m_accessPending = false;
  std::atomic<bool> m_busy{false};  // read by tests on other threads
  bool m_settingText = false;
  Side m_lastList = Side::Local, m_lastPath = Side::Local;
  int m_overwrite = 1;
  std::uint32_t m_blockSize = 8192;
  std::string m_savedRemotePath;
  std::string m_captions[3];
  std::vector<std::vector<ListItem>> m_items;  // by list: the item data of each row

  std::list<QueueEntry> m_queue;
  std::list<QueueEntry>::iterator m_current;
  int m_currentNumber = 0, m_total = 0;
  bool m_sending = false;  // the queue is an upload queue
  std::list<FolderEntry> m_folders;
  bool m_listingQueued = false, m_queuedPathPending = false;
  bool m_listingRemote = false, m_remoteFirst = false;
  int m_remoteCount = 0;
  int m_deletesExpected = 0;

  // Upload.
  bool m_upSending = false, m_upEof = false, m_upError = false, m_upCompress = false;
  bool m_waitFolder = false, m_waitAccept = false;
  win::sys::File m_upFile;
  std::uint64_t m_upTotal = 0;
  std::vector<std::uint32_t> m_checksums;
  std::size_t m_checksumAt = 0;
  std::string m_upName;
  // The served side tells a failed upload only by an abort, even after the end of the file: a
  // file is reported sent once the served side answered something sent after it.
  std::string m_unconfirmed, m_completionPending;
  // Download.
  bool m_downReceiving = false, m_downError = false, m_waitHeader = false, m_abortSent = false;
  win::sys::File m_downFile, m_downBase;  // the file written, and the old copy it takes blocks from
  std::string m_downTarget, m_downTemp, m_downName, m_downSource, m_downDate;
  int m_failedFiles = 0;  // files of the running transfer that did not arrive
  int m_endFailures = 0;  // those of the transfer whose end line waits for its last answer
  bool m_endStopped = false;
  std::uint64_t m_downWritten = 0, m_downTotal = 0;
  std::uint32_t m_downBlocks = 0;
  // Progress.
  std::uint64_t m_fileSize = 0;
  int m_lastBar = -1, m_lastPercent = -1;

  // What the reading thread hands over, and the pacing thread's ticks.
  std::mutex m_inLock;
  std::condition_variable m_inSpace;
  std::deque<FtIncoming> m_incoming;
  bool m_wakePosted = false;
  std::thread m_pacer;
  std::atomic<bool> m_pacing{false}, m_tickPending{false};
  std::atomic<std::uint64_t> m_uploadTicks{0};
  std::atomic<std::uint32_t> m_checksumLimit{0};  // the most checksum bytes the current upload may get
  std::atomic<std::int64_t> m_tickMs{0};
};
