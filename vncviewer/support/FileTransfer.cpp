// The file-transfer window: its start, its commands, the access question, the history, the
// layouts, and the hand-over of each message 7 from the reading thread to the window's thread.
#include "vncviewer/support/FileTransfer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "rfb/FileTransferMsg.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "vncviewer/support/PasteFilesSender.h"
#include "win/core/LocalTime.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace {

namespace ft = rfb::ft;
using namespace ftid;

// Only a wake-up: it carries no data, the messages themselves sit in m_incoming under m_inLock,
// and one post covers however many are queued there.
constexpr win::UINT kMsgIncoming = win::WM_APP + 0x171;  // messages wait in the incoming queue
constexpr win::UINT kMsgSendPacket = win::WM_APP + 0x172;  // the pacing thread's tick
constexpr win::UINT_PTR kStartTimer = 3333;
constexpr win::UINT kStartTimerMs = 1000;
// Each entry owns its whole data, so this also bounds the memory a fast peer can make the viewer
// hold.
constexpr std::size_t kMaxQueued = 8;  // messages waiting for the window; the reader waits beyond
constexpr int kMessagesPerTurn = 32;
constexpr std::size_t kMaxTitleName = 127;
constexpr std::size_t kMaxHistoryLines = 2000;
constexpr int kActionButtons[] = {kSend, kReceive, kDelete, kNewFolder, kRename};
constexpr int kBrowseControls[] = {kLocalList, kRemoteList, kLocalDrives, kRemoteDrives,
                                   kLocalRoot, kRemoteRoot, kLocalUp, kRemoteUp};

std::string S(int id) { return LoadUiString(win::UINT(id)); }

// Null until WM_INITDIALOG has stored the pointer. DialogProc relies on that for the messages a
// dialog gets earlier, such as WM_SETFONT.
FileTransfer* FromWindow(win::HWND hwnd) {
  return reinterpret_cast<FileTransfer*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
}

}  // namespace

// m_items gets one row table for each of the two lists, and m_current at end() stands for "no
// entry running".
FileTransfer::FileTransfer(ClientConnection& connection) : m_conn(connection), m_items(2) {
  m_current = m_queue.end();
}

FileTransfer::~FileTransfer() {
  // Set before the notify, so that a reader held in Deliver finds the window unwanted, drops its
  // message and returns.
  m_closing = true;
  m_inSpace.notify_all();
  CloseDialog();
  // A window on another thread ends before the object goes.
  const win::HWND hwnd = m_hWnd.load();
  // The wait is for another thread's window only: on the window's own thread it would block the
  // very loop that has to handle the posted close. It gives up after 500 rounds of 10 ms, about
  // five seconds.
  if (hwnd != nullptr && win::GetWindowThreadProcessId(hwnd, nullptr) != win::GetCurrentThreadId()) {
    for (int i = 0; i < 500 && m_open.load() && m_hWnd.load() != nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pacing = false;
  // Destroying a std::thread that is still joinable would end the process.
  if (m_pacer.joinable()) m_pacer.join();
}

// The list matches the cases of Route: a type added to one needs adding to the other, or it is
// read here and then ignored.
bool FileTransfer::Handles(std::uint8_t contentType) {
  switch (contentType) {
    case rfb::FtDirPacket: case rfb::FtFileHeader: case rfb::FtFilePacket: case rfb::FtEndOfFile:
    case rfb::FtAbort: case rfb::FtAcceptHeader: case rfb::FtCommandResult: case rfb::FtChecksums:
    case rfb::FtAccess:
      return true;
    default:
      return false;
  }
}

// The reading thread: the data is read whole here, within its limit or dropped, so the stream
// stays in step whatever the window does with it.
void FileTransfer::ReadMessage(std::uint8_t contentType, const std::uint8_t param[2], std::int32_t size,
                               std::uint32_t length) {
  ft::Header h;
  h.contentType = contentType;
  h.param[0] = param[0];
  h.param[1] = param[1];
  h.size = size;
  h.length = length;
  FtIncoming m;
  m.contentType = contentType;
  m.param = h.OneByteParam();
  m.size = size;
  m.length = length;
  const std::uint32_t bytes = ft::DataBytes(h);
  bool within = ft::WithinLimit(h, ft::Dir::ToViewer);
  // Checksums have a second limit, the one for the current upload. It starts at zero, so until it
  // is raised any list that is not empty is dropped. It is atomic because this is the reading
  // thread.
  if (contentType == rfb::FtChecksums && bytes > m_checksumLimit.load()) within = false;
  if (within) {
    m.data.resize(bytes);
    if (bytes > 0) m_conn.ReadExact(m.data.data(), bytes);
  } else {
    vnclog.Print(1, "File transfer: content %u with %u bytes over its limit, dropped\n", unsigned(contentType),
                 unsigned(bytes));
    // Dropped data goes through a fixed buffer, so the peer's length never sizes an allocation:
    // 10000 bytes are read as 4096, 4096 and 1808.
    std::uint8_t piece[4096];
    for (std::uint32_t left = bytes; left > 0;) {
      const std::uint32_t k = left < sizeof piece ? left : std::uint32_t(sizeof piece);
      m_conn.ReadExact(piece, k);
      left -= k;
    }
    // The message is still delivered, empty but flagged, so the step that waits for it can fail
    // instead of waiting on.
    m.overLimit = true;
  }
  // These four bytes follow the data even when it was dropped, so they are read in both cases.
  // They are the high word, most significant byte first: a high word of 1 with a size of 0 makes
  // OnFileHeader see 4294967296 bytes.
  if (const std::size_t trailing = ft::TrailingBytes(h, ft::Dir::ToViewer, m_legacy.load()); trailing == 4) {
    std::uint8_t high[4];
    m_conn.ReadExact(high, sizeof high);
    m.highSize = std::uint32_t(high[0]) << 24 | std::uint32_t(high[1]) << 16 | std::uint32_t(high[2]) << 8 | high[3];
  }
  Deliver(std::move(m));
}

void FileTransfer::Deliver(FtIncoming m) {
  if (m.contentType == rfb::FtAbort) {
    // Claims one of the aborts still owed to us. A failed exchange reloads due, so the loop ends
    // with a claim or at zero: with two due, the first two aborts are marked and a third is not.
    // It comes before the window test, so the count stays right when no window is open.
    for (int due = m_abortAnswersDue.load(); due > 0 && !m.answersOurAbort;)
      m.answersOurAbort = m_abortAnswersDue.compare_exchange_weak(due, due - 1);
  } else if (m.contentType == rfb::FtAccess) {
    m_knownCurrent = true;
  }
  std::unique_lock g(m_inLock);
  // The window takes them in order; the reader waits while it is behind, as a blocking send would.
  auto window = [this] { return (m_open.load() || m_hWnd.load() != nullptr) && !m_closing.load(); };
  // The wait is timed because nothing signals the loss of the connection. A dead connection ends
  // the wait too, and the message then goes in above the limit.
  while (m_incoming.size() >= kMaxQueued && window() && m_conn.Alive())
    m_inSpace.wait_for(g, std::chrono::milliseconds(50));
  if (!window()) return;  // no window: nothing waits for it
  m_incoming.push_back(std::move(m));
  // One wake-up at a time is enough, as DrainIncoming empties the queue. Before the window has its
  // handle nothing can be posted; the flag then stays false and OnInitDialog posts for what has
  // gathered.
  if (!m_wakePosted) {
    const win::HWND hwnd = m_hWnd.load();
    m_wakePosted = hwnd != nullptr && win::PostMessage(hwnd, kMsgIncoming, 0, 0);
  }
}

// A few messages a turn, then the window's other messages (clicks, ticks) get theirs.
void FileTransfer::DrainIncoming() {
  for (int turn = 0;; ++turn) {
    FtIncoming m;
    {
      std::lock_guard g(m_inLock);
      if (m_incoming.empty()) {
        // Cleared under the lock that covers the empty test. Otherwise a message pushed between
        // the two would see a wake-up still due, post none and lie there until the next one came.
        m_wakePosted = false;
        return;
      }
      // Turns count from 0, so 32 messages have been routed here and at least one more waits. The
      // flag takes the result of the new post, so Deliver does not add another.
      if (turn == kMessagesPerTurn) {
        m_wakePosted = win::PostMessage(m_hWnd.load(), kMsgIncoming, 0, 0);
        return;
      }
      m = std::move(m_incoming.front());
      m_incoming.pop_front();
    }
    m_inSpace.notify_all();
    // A routed message may have led to the window's end. What is left is then taken out unrouted,
    // since Route works on the window's controls.
    if (m_hWnd.load() == nullptr) continue;
    Route(m);
  }
}

void FileTransfer::Route(const FtIncoming& m) {
  if (!m_unconfirmed.empty() || !m_completionPending.empty()) {
    // What follows the end of an uploaded file tells whether the served side kept it.
    if (m.contentType == rfb::FtAbort) {
      // The abort belongs to the file already sent, so it is used up here and must not also end
      // what runs now.
      ConfirmSent(true);
      return;
    }
    // Blocks and ends of file belong to a download and settle nothing about an upload. Any other
    // type counts as the answer, and is then still routed below.
    if (m.contentType != rfb::FtFilePacket && m.contentType != rfb::FtEndOfFile) ConfirmSent(false);
  }
  switch (m.contentType) {
    case rfb::FtDirPacket:
      OnDirPacket(m);
      return;
    case rfb::FtFileHeader:
      OnFileHeader(m);
      return;
    case rfb::FtFilePacket:
      OnFilePacket(m);
      return;
    case rfb::FtEndOfFile:
      if (m_downReceiving) FinishDownload(false);
      return;
    case rfb::FtAbort:
      // An abort has several meanings, and the order of these tests decides. It answers the access
      // question only if one is out, it is not the late end of an aborted download, and the peer
      // has never sent an FtAccess; otherwise a current peer would be taken for a legacy one.
      if (m_accessPending && !m.answersOurAbort && !m_knownCurrent) {
        // A peer that answers the access question with content 7 is a legacy peer.
        m_legacy = true;
        // OnFilePacket accepts blocks up to this size plus 1024, so the limit falls from 9216 to
        // 5120 bytes.
        m_blockSize = 4096;
        win::ShowWindow(win::GetDlgItem(m_hWnd, kRename), win::SW_HIDE);
        OnAccess(m.size);
      } else if (m_downReceiving) {
        FinishDownload(true);
      } else if (m_upSending || m_waitAccept) {
        FinishUpload(true);
      } else {
        vnclog.Print(2, "File transfer: abort outside a transfer ignored\n");
      }
      return;
    case rfb::FtAcceptHeader:
      OnAccept(m);
      return;
    case rfb::FtCommandResult:
      OnCommandResult(m);
      return;
    case rfb::FtChecksums:
      // A list counts only while the answer to an upload's announcement is awaited. One that does
      // not decode leaves m_checksums as it was.
      if (m_waitAccept && !m.overLimit) {
        if (auto words = ft::DecodeChecksums(m.data)) {
          m_checksums = std::move(*words);
          m_checksumAt = 0;
        }
      }
      return;
    case rfb::FtAccess:
      OnAccess(m.size);
      return;
    default:
      return;
  }
}

void FileTransfer::DoDialog(win::HWND owner) {
  // Files through the clipboard use the same messages: the window waits until they are done.
  if (m_conn.PasteSender().Active() || m_conn.CopyReceiverBusy()) {
    vnclog.Print(1, "File transfer: not opened while files go through the clipboard\n");
    return;
  }
  // Test and set in one step, so a second call while the window is open makes no second dialog.
  if (m_open.exchange(true)) return;
  m_conn.Ui().SetFileTransferWindowOpen(true);
  // A window opened again starts afresh (one closed in the middle left its queue behind).
  m_stopRequested = m_granted = m_accessPending = false;
  // What was learned about the peer is not reset here: m_legacy, m_knownCurrent and the count of
  // abort answers due outlive the window.
  m_busy = false;
  m_queue.clear();
  m_folders.clear();
  m_current = m_queue.end();
  m_total = m_currentNumber = 0;
  m_listingQueued = m_queuedPathPending = m_listingRemote = m_remoteFirst = false;
  m_deletesExpected = 0;
  m_savedRemotePath.clear();
  m_lastList = m_lastPath = Side::Local;
  // Blocks until EndDialog. The steps after it run on failure too, so m_open and the window-open
  // flag do not stay set.
  if (win::DialogBoxParam(&res::Module(), kDialog, owner, &FileTransfer::DialogProc,
                          reinterpret_cast<win::LPARAM>(this)) == -1)
    vnclog.Print(0, "File transfer: the window could not be made\n");
  StopPacing();
  // What still runs is stopped on the served side: a download would stream on into a closed
  // window, an announced one would hold its file open for an answer, an upload would wait there
  // for blocks.
  if (m_downReceiving && !m_legacy && !m_abortSent) SendDownloadAbort();
  if (m_waitHeader) {
    if (m_legacy) {
      Send(ft::EncodeFileAnswer(false, 0));
    } else {
      SendDownloadAbort();
    }
  }
  // Not counted in m_abortAnswersDue, which is for aborts of downloads.
  if (m_upSending || m_waitAccept) Send(ft::EncodeAbort());
  m_upFile.Close();
  m_downFile.Close();
  m_downBase.Close();
  m_upSending = m_downReceiving = m_waitAccept = m_waitHeader = m_waitFolder = false;
  m_unconfirmed.clear();
  m_completionPending.clear();
  {
    std::lock_guard g(m_inLock);
    // Deliver tests for a window under this same lock, so no message can slip in after the clear
    // and turn up in the next window.
    m_incoming.clear();
    m_wakePosted = false;
    m_open = false;
  }
  m_inSpace.notify_all();
  m_conn.Ui().SetFileTransferWindowOpen(false);
}

void FileTransfer::CloseDialog() {
  const win::HWND hwnd = m_hWnd.load();
  // Posted, because EndDialog belongs in the dialog's own procedure. It takes the same path as the
  // Close button, so OnCommand stops the timer and the pacing first.
  if (hwnd != nullptr && win::IsWindow(hwnd)) win::PostMessage(hwnd, win::WM_COMMAND, kClose, 0);
}

void FileTransfer::ShowOrMinimize(bool restore) {
  const win::HWND hwnd = m_hWnd.load();
  if (hwnd == nullptr) return;
  const int how = restore ? win::SW_RESTORE : win::SW_MINIMIZE;
  if (const win::HWND frame = m_conn.FrameWindow(); frame != nullptr) win::ShowWindow(frame, how);
  win::ShowWindow(hwnd, how);
  if (restore) win::ShowWindow(hwnd, win::SW_SHOW);
}

win::LONG_PTR FileTransfer::OnInitDialog(win::HWND hwnd) {
  // Comes first: History and the item helpers used below work through m_hWnd, and from here on
  // Deliver can post its wake-ups.
  m_hWnd = hwnd;
  if (m_conn.Ui().IsFullScreen()) {
    win::SetWindowLongPtr(hwnd, win::GWL_EXSTYLE, win::GetWindowLongPtr(hwnd, win::GWL_EXSTYLE) | win::WS_EX_TOPMOST);
    win::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_SHOWWINDOW);
  }
  win::ShowWindow(hwnd, win::SW_SHOW);
  std::string name = m_conn.DesktopName().substr(0, kMaxTitleName);
  char title[256];
  std::snprintf(title, sizeof title, " %s <%s>  -  Halvek Remote", S(40113).c_str(), name.c_str());
  win::SetWindowText(hwnd, title);
  SetupLists();
  win::RECT client{};
  win::GetClientRect(hwnd, &client);
  constexpr int kStatusHeight = 20;
  win::CreateWindowEx(0, win::STATUSCLASSNAME, "", win::WS_CHILD | win::WS_VISIBLE, 0,
                      int(client.bottom) - kStatusHeight, int(client.right), kStatusHeight, hwnd, kStatusBar, nullptr);
  win::SendDlgItemMessage(hwnd, kStatusBar, win::SB_SETTEXT, 0, reinterpret_cast<win::LPARAM>(S(40114).c_str()));
  ListLocalDrives();
  win::SetTimer(hwnd, kStartTimer, kStartTimerMs);
  History(S(40115));
  const int captionIds[3] = {kDelete, kNewFolder, kRename};
  // Kept before RelabelButtons first changes the buttons; read back later, they would collect one
  // arrow after another. Cut to 63 bytes, a caption with its arrow fits the 96-byte buffer there.
  for (int i = 0; i < 3; ++i) m_captions[i] = ItemText(captionIds[i]).substr(0, 63);
  {
    std::lock_guard g(m_inLock);
    if (!m_incoming.empty() && !m_wakePosted) m_wakePosted = win::PostMessage(hwnd, kMsgIncoming, 0, 0);
  }
  return 1;
}

void FileTransfer::OnTimer(win::UINT_PTR id) {
  if (id != kStartTimer) return;
  // A window timer repeats until it is killed, and the access question is to go out once per
  // window.
  win::KillTimer(m_hWnd, kStartTimer);
  m_busy = true;
  // Lets the answer be recognised: a current peer sends FtAccess, a legacy one an abort, and both
  // end in OnAccess. m_busy meanwhile holds back remote browsing.
  m_accessPending = true;
  Send(ft::EncodeAbort(ft::kAccessQuestion, 0));
}

void FileTransfer::OnAccess(std::int32_t size) {
  const bool question = m_accessPending;
  m_accessPending = false;
  // Any size other than FtRefused is a grant. A grant needs an open question, while a refusal is
  // acted on at any time, as it may concern a single operation.
  if (size != rfb::FtRefused) {
    if (!question) return;  // a late or repeated grant changes nothing
    m_granted = true;
    Send(ft::EncodeDriveRequest());
    History(S(40082));
    return;
  }
  // Refused: the access itself, or one operation the served user did not allow. A transfer that
  // waited for that operation's answer gets none: it ends here.
  if (m_total > 0) {
    StopPacing();
    if (m_downReceiving) FinishDownloadQuietly();
    m_upFile.Close();
    m_queue.clear();
    m_folders.clear();
    m_current = m_queue.end();
    m_total = m_currentNumber = 0;
    m_upSending = m_waitAccept = m_waitHeader = m_waitFolder = m_listingQueued = m_queuedPathPending = false;
    m_stopRequested = false;
  }
  m_listingRemote = false;
  m_deletesExpected = 0;
  m_granted = false;
  m_busy = false;
  win::SendDlgItemMessage(m_hWnd, kRemoteDrives, win::CB_RESETCONTENT, 0, 0);
  ClearList(kRemoteList);
  // Saved before the field is overwritten, and only when nothing is saved yet: a second refusal
  // would otherwise store the notice shown in the field as if it were a folder.
  if (m_savedRemotePath.empty()) m_savedRemotePath = ItemText(kRemotePath);
  SetItemText(kRemotePath, S(40079));
  SetItemText(kRemoteStatus, S(40080));
  History(S(40081));
  RefusedLayout();
}

void FileTransfer::SendDownloadAbort() {
  ++m_abortAnswersDue;  // before the send: the answer may come at once
  // Nothing sent means no answer to expect. A count left too high would claim a later, unrelated
  // abort.
  if (!Send(ft::EncodeAbort())) --m_abortAnswersDue;
  m_abortSent = true;
}

void FileTransfer::Stop() {
  const bool transferring = m_total > 0;
  m_stopRequested = true;
  if (transferring) {
    // The running transfer ends at its next step; a download that waits for blocks is told now.
    if (m_downReceiving && !m_legacy && !m_abortSent) SendDownloadAbort();
    // Any other wait ends now: an answer that comes late is turned down when it arrives.
    if (!m_downReceiving && !m_upSending) {
      m_upFile.Close();
      FinishTransfer();
    }
    return;
  }
  // With no transfer running there is no later step to see the request, so it is withdrawn and the
  // window goes back to browsing. This is also the way out of the refused state.
  m_stopRequested = false;
  m_busy = false;
  m_deletesExpected = 0;
  BusyLayout(false);
  m_granted = true;
  if (!m_savedRemotePath.empty()) {
    // Copied and cleared before the request, so that a new refusal can save the path again.
    const std::string path = m_savedRemotePath;
    m_savedRemotePath.clear();
    SetItemText(kRemotePath, path);
    RequestRemote(path);
  } else {
    ListDrive(Side::Remote);
  }
}

win::LONG_PTR FileTransfer::OnCommand(int id, int code) {
  switch (id) {
    case kClose:
      // The window may close within its first second, before the question was sent.
      win::KillTimer(m_hWnd, kStartTimer);
      StopPacing();
      win::EndDialog(m_hWnd, 0);
      return 1;
    case win::IDOK:  // Enter: list the folder typed into the path field last edited
      if (m_lastPath == Side::Local) {
        ListLocal(ItemText(kLocalPath));
      } else if (!m_busy && m_granted) {
        RequestRemote(ftpaths::WithSeparator(ItemText(kRemotePath)));
      }
      return 1;
    case kLocalPath:
    case kRemotePath:
      // Text the window writes itself also raises EN_CHANGE. Without the flag, each listing that
      // fills a path field would change which side Enter acts on.
      if ((code == win::EN_CHANGE && !m_settingText) || code == win::EN_SETFOCUS)
        m_lastPath = id == kLocalPath ? Side::Local : Side::Remote;
      return 0;
    case kLocalDrives:
    case kRemoteDrives:
      if (code == win::CBN_SELCHANGE) ListDrive(id == kLocalDrives ? Side::Local : Side::Remote);
      return 1;
    case kLocalRoot:
      ListDrive(Side::Local);
      return 1;
    case kRemoteRoot:
      if (!m_busy && m_granted) ListDrive(Side::Remote);
      return 1;
    case kLocalUp:
      GoUp(Side::Local);
      return 1;
    case kRemoteUp:
      if (!m_busy && m_granted) GoUp(Side::Remote);
      return 1;
    case kSend:
      BuildQueue(true);
      return 1;
    case kReceive:
      BuildQueue(false);
      return 1;
    case kStop:
      Stop();
      return 1;
    case kDelete:
      Delete();
      return 1;
    case kNewFolder:
      NewFolder();
      return 1;
    case kRename:
      Rename();
      return 1;
    case kMinimize:
      ShowOrMinimize(false);
      return 1;
    default:
      return 0;
  }
}

void FileTransfer::OnNotify(int id, unsigned code) {
  if (id != kLocalList && id != kRemoteList) return;
  const Side side = id == kLocalList ? Side::Local : Side::Remote;
  // Only the user's click moves the buttons to a list: the window's own selections do not.
  if (code == win::NM_CLICK) {
    RelabelButtons(side);
    return;
  }
  if (code == win::NM_DBLCLK) {
    const std::vector<int> selected = SelectedItems(id);
    if (selected.size() == 1) ListFromItem(side, selected[0]);
  }
}

// The arrow shows which list the three commands act on: "Delete" becomes "<- Delete" for the local
// side and "Delete ->" for the remote one.
void FileTransfer::RelabelButtons(Side side) {
  m_lastList = side;
  const int ids[3] = {kDelete, kNewFolder, kRename};
  for (int i = 0; i < 3; ++i) {
    char text[96];
    std::snprintf(text, sizeof text, side == Side::Local ? "<- %s" : "%s ->", m_captions[i].c_str());
    SetItemText(ids[i], text);
  }
}

void FileTransfer::History(const std::string& text) {
  const win::HWND hwnd = m_hWnd.load();
  if (hwnd == nullptr) return;
  win::SendDlgItemMessage(hwnd, kStatusBar, win::SB_SETTEXT, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
  const win::LocalTime t = win::GetLocalTime();
  char line[1024];
  std::snprintf(line, sizeof line, " > %2.2d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d - %s", t.month, t.day, t.year % 100, t.hour,
                t.minute, t.second, text.c_str());
  const win::HWND list = win::GetDlgItem(hwnd, kHistory);
  // At 2000 lines the oldest goes before the new one is added, so the list stops growing.
  // Selecting the added line scrolls it into view.
  if (win::SendMessage(list, win::LB_GETCOUNT, 0, 0) >= win::LRESULT(kMaxHistoryLines))
    win::SendMessage(list, win::LB_DELETESTRING, 0, 0);
  const win::LRESULT at = win::SendMessage(list, win::LB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(line));
  win::SendMessage(list, win::LB_SETCURSEL, win::WPARAM(at), 0);
  vnclog.Print(4, "File transfer: %s\n", text.c_str());
}

void FileTransfer::SetItemText(int id, const std::string& text) {
  // SetDlgItemText raises EN_CHANGE before it returns, so a flag held just around the call is
  // enough.
  m_settingText = true;
  win::SetDlgItemText(m_hWnd, id, text.c_str());
  m_settingText = false;
}

std::string FileTransfer::ItemText(int id) const {
  // Zeroed, so a control that is missing gives an empty string; text beyond 1023 bytes is cut.
  char text[1024] = {};
  win::GetDlgItemText(m_hWnd, id, text, int(sizeof text));
  return text;
}

void FileTransfer::BusyLayout(bool busy) {
  const win::HWND hwnd = m_hWnd;
  for (const int id : kActionButtons) {
    // Rename stays hidden for a legacy peer even when idle, or the end of any transfer would bring
    // it back.
    const bool hide = busy || (id == kRename && m_legacy);
    win::ShowWindow(win::GetDlgItem(hwnd, id), hide ? win::SW_HIDE : win::SW_SHOW);
  }
  for (const int id : kBrowseControls) win::EnableWindow(win::GetDlgItem(hwnd, id), busy ? win::FALSE : win::TRUE);
  win::ShowWindow(win::GetDlgItem(hwnd, kStop), busy ? win::SW_SHOW : win::SW_HIDE);
}

// The busy layout leaves Stop visible, and with no transfer running Stop asks for the saved folder
// again: it serves as the retry.
void FileTransfer::RefusedLayout() {
  BusyLayout(true);
  win::ShowWindow(win::GetDlgItem(m_hWnd, kClose), win::SW_SHOW);
}

bool FileTransfer::Send(const std::vector<std::uint8_t>& bytes) {
  // A failed write ends the session on the reading thread; here the step only stops.
  try {
    // The exception is caught here because callers run inside DialogProc, and it must not travel
    // through the system code that called it.
    m_conn.WriteExactChecked(bytes.data(), bytes.size());
    return true;
  } catch (const Exception& e) {
    vnclog.Print(1, "File transfer: not sent: %s\n", e.Message());
    return false;
  }
}

win::LONG_PTR FileTransfer::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    auto* self = reinterpret_cast<FileTransfer*>(lParam);
    return self != nullptr ? self->OnInitDialog(hwnd) : 1;
  }
  FileTransfer* self = FromWindow(hwnd);
  if (self == nullptr) return 0;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      return self->OnCommand(win::LOWORD(wParam), win::HIWORD(wParam));
    case win::WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const win::NMHDR*>(lParam);
      if (nm != nullptr) self->OnNotify(int(nm->idFrom), nm->code);
      return 0;
    }
    case win::WM_TIMER:
      self->OnTimer(wParam);
      return 1;
    case kMsgIncoming:
      self->DrainIncoming();
      return 1;
    case kMsgSendPacket:
      self->SendNextFilePacket();
      // Cleared after the work, so the flag covers the handling of the tick as well as its wait in
      // the queue.
      self->m_tickPending = false;
      return 1;
    case win::WM_SYSCOMMAND:
      // The system uses the low four bits of this wParam itself, so they are masked off before
      // comparing.
      if ((wParam & 0xFFF0) == win::SC_MINIMIZE) {
        self->ShowOrMinimize(false);
        return 1;
      }
      if ((wParam & 0xFFF0) == win::SC_RESTORE) {
        self->ShowOrMinimize(true);
        return 1;
      }
      return 0;
    case win::WM_DESTROY:
      self->FreeListImages();
      // From here History and ShowOrMinimize do nothing, DrainIncoming discards, and the
      // destructor's wait can end.
      self->m_hWnd = nullptr;
      return 0;
    default:
      return 0;
  }
}
