// The paste half of files through the clipboard. The data phase runs in steps of 16 blocks on
// the window thread (each step posts the next), so the window stays responsive; the served side's
// answers arrive on the reading thread. Neither thread sends to a window while holding the lock.
#include "vncviewer/support/PasteFilesSender.h"

#include <algorithm>
#include <utility>
#include <cstdio>
#include <ctime>

#include "morvex/ClipFilesFolders.h"
#include "morvex/uiHelpers.h"
#include "rfb/fileTransferConstants.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ClipFilesNotice.h"
#include "vncviewer/Exception.h"
#include "win/core/Clock.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/sys/FolderTree.h"
#include "win/ui/WindowGeometry.h"

namespace cf = rfb::clipfiles;

namespace {

constexpr const char* kTag = "visor";
// Added up, the refreshes fall about 1, 3, 6, 10, 15 and 21 seconds after the paste, give or take
// the one-second timer.
constexpr std::uint64_t kRefreshAt[] = {1000, 2000, 3000, 4000, 5000, 6000};  // gaps of the series
constexpr std::uint64_t kContextMenuMs = 30000;

// Clipboard state for the log lines: sequence number, whether files are on it, and whether this
// viewer owns it. The null test matters, as a clipboard without an owner would otherwise match a
// view that does not exist.
std::string Describe(win::HWND view) {
  char text[160];
  std::snprintf(text, sizeof text, "secuencia=%u hdrop=%d dueno=%s ", unsigned(win::GetClipboardSequenceNumber()),
                win::IsClipboardFormatAvailable(win::CF_HDROP) ? 1 : 0,
                win::GetClipboardOwner() == view && view != nullptr ? "este visor" : "otro programa");
  return text;
}

}  // namespace

PasteFilesSender::PasteFilesSender(ClientConnection& conn) : conn_(conn) {}

PasteFilesSender::~PasteFilesSender() = default;

win::UINT PasteFilesSender::PasteFilesMessage() {
  static const win::UINT message = win::RegisterWindowMessage("Orvane.PasteFiles");
  return message;
}

// state_ runs 0 idle, 1 waiting for the paste folder, 2 waiting for a new folder's result, 3
// waiting for a file's offer to be accepted, 4 sending its blocks. The lock is recursive because
// methods that hold it call others that take it again.
bool PasteFilesSender::Active() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ != 0;
}

bool PasteFilesSender::SendingData() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ == 4;
}

void PasteFilesSender::Send(const std::vector<std::uint8_t>& message) { conn_.WriteExact(message.data(), message.size()); }

// Posts rather than sends, so a caller holding the lock does not wait for the window thread, which
// may want that lock itself.
void PasteFilesSender::Post(win::UINT message, win::WPARAM wParam) {
  if (conn_.FrameWindow() != nullptr) win::PostMessage(conn_.FrameWindow(), message, wParam, 0);
}

// Reads the file list from the local clipboard and returns whether there is one. ours is true when
// this viewer's own window owns the clipboard, which means the files came from the remote machine
// and need no upload.
bool PasteFilesSender::LocalFiles(std::vector<std::string>& files, bool& ours) {
  std::string drop;
  files = win::GetClipboardData(win::CF_HDROP, drop) ? win::DecodeDropFiles(drop) : std::vector<std::string>{};
  ours = conn_.ViewWindow() != nullptr && win::GetClipboardOwner() == conn_.ViewWindow();
  return !files.empty();
}

// Sends the clipboard's files ahead of a paste, in the background, when the right button goes
// down. The clipboard sequence number keeps the same contents from being sent twice. Being busy
// elsewhere records nothing, so a later press tries again.
void PasteFilesSender::PrepareFileList() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ != 0 || conn_.Options().viewOnly) return;
  const win::DWORD sequence = win::GetClipboardSequenceNumber();
  if ((prepared_ && sequence == preparedSequence_) || (seenWithoutFiles_ && sequence == withoutFilesSequence_)) return;
  std::vector<std::string> files;
  bool ours = false;
  if (!LocalFiles(files, ours)) {
    seenWithoutFiles_ = true;
    withoutFilesSequence_ = sequence;
    clipfiles::Log(kTag, "preparar: sin archivos en el portapapeles local (%s)", Describe(conn_.ViewWindow()).c_str());
    return;
  }
  if (conn_.FileTransferBusy()) {
    clipfiles::Log(kTag, "preparar: omitido, ventana de transferencia abierta u ocupada");
    return;
  }
  if (conn_.CopyReceiverBusy()) return;
  if (ours) {
    prepared_ = true;
    preparedSequence_ = sequence;
    clipfiles::Log(kTag, "preparar: los puso Orvane, no se envian (%s)", Describe(conn_.ViewWindow()).c_str());
    return;
  }
  if (!StartPaste(true))
    clipfiles::Log(kTag, "preparar: no se pudo leer la lista de archivos (%s)", Describe(conn_.ViewWindow()).c_str());
}

// Adds a file, or a folder with everything below it, to items_. False means only that a limit was
// passed and the whole paste must be dropped; unreadable or special entries are skipped with true.
bool PasteFilesSender::Walk(const std::string& local, const std::string& relative, std::uint64_t limit, bool top) {
  if (items_.size() >= cf::kMaxItems || total_ > limit) return false;
  const win::NodeInfo node = win::InspectPath(local, top);  // links inside folders are not followed
  if (node.kind == win::NodeInfo::Kind::None) return true;    // unreadable: skipped
  if (node.kind == win::NodeInfo::Kind::Folder) {
    // A folder is listed before its contents, so NextItem has it created before anything goes
    // inside.
    items_.push_back({local, relative, true, 0, node.modified});
    const std::vector<std::string> names = win::FolderNames(local, cf::kMaxItems);
    if (names.size() > cf::kMaxItems) return false;
    for (const std::string& name : names) {
      if (!cf::IsSafeName(name)) continue;  // the served side could not make it as it is
      if (!Walk(local + "/" + name, relative + "\\" + name, limit, false)) return false;
    }
    return true;
  }
  if (node.kind != win::NodeInfo::Kind::File) return true;
  items_.push_back({local, relative, false, node.size, node.modified});
  total_ += node.size;
  return items_.size() <= cf::kMaxItems && total_ <= limit;
}

// Collects the clipboard's files and asks for the paste folder. True means the paste was taken
// over, so the key press must not reach the remote machine. With background set the smaller
// purpose-made limit applies and failures stay silent.
bool PasteFilesSender::StartPaste(bool background) {
  const win::DWORD sequence = win::GetClipboardSequenceNumber();
  std::vector<std::string> files;
  bool ours = false;
  if (!LocalFiles(files, ours)) return false;
  // Recorded before the files are walked, so a background attempt that turns out too large is not
  // repeated at each right click on the same clipboard contents.
  prepared_ = true;
  preparedSequence_ = sequence;
  background_ = background;
  pasteOnCompletion_ = listSent_ = false;
  lastList_.clear();
  items_.clear();
  topLevel_.clear();
  total_ = sent_ = 0;
  const std::uint64_t limit = background ? cf::kMaxBackgroundBytes : cf::kMaxTotalBytes;
  bool fits = true;
  for (std::string name : files) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    // The last part of the path: "/home/u/docs" gives "docs". Trailing slashes are gone by now,
    // otherwise this would be empty for a folder.
    const std::string top = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!cf::IsSafeName(top)) continue;  // the root, or a name the served side could not take
    topLevel_.push_back(top);
    if (!Walk(name, top, limit, true)) {
      fits = false;
      break;
    }
  }
  if (!fits) {
    clipfiles::Log(kTag, "pegar: demasiado grande (%d elementos, %llu bytes, segundo plano=%d)", int(items_.size()),
            (unsigned long long)total_, background ? 1 : 0);
    items_.clear();
    topLevel_.clear();
    total_ = 0;
    if (!background) {
      // The box is only noted here and shown by OnTimer, because this code runs under the lock.
      // True is returned for a user's paste even so, as the box is its answer.
      boxToShow_ = 3010;
      Post(win::WM_TIMER, kTimerId);
    }
    background_ = false;
    return !background;
  }
  if (items_.empty()) {
    background_ = false;
    return false;
  }
  Send(cf::Message(rfb::FtPasteFolderRequest, 0, 0));
  clipfiles::Log(kTag, "pegar: enviando %d elementos (%llu bytes, segundo plano=%d)", int(items_.size()),
          (unsigned long long)total_, background ? 1 : 0);
  // Set after the request went out, yet the reply cannot overtake it: HandleMessage needs the
  // lock, which is held until the caller is done.
  state_ = 1;
  index_ = -1;
  lastActivity_ = win::GetTickCount64();
  if (conn_.FrameWindow() != nullptr) win::SetTimer(conn_.FrameWindow(), kTimerId, 1000);
  Title();
  return true;
}

// True means the key is kept from the remote machine. swallowKeyUp_ makes the release follow its
// press, so the remote side does not see a release without one.
bool PasteFilesSender::OnCtrlV(bool down) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!down) return std::exchange(swallowKeyUp_, false);
  clipfiles::Log(kTag, "Ctrl+V: estado=%d lista=%d enviada=%u %s", state_, listSent_ ? 1 : 0, unsigned(preparedSequence_),
          Describe(conn_.ViewWindow()).c_str());
  swallowKeyUp_ = false;
  if (state_ != 0) {
    // The files are already on their way in the background; the press is remembered, and
    // SendPasteList asks for the paste once they have arrived.
    if (background_) pasteOnCompletion_ = true;
    swallowKeyUp_ = true;
    return true;
  }
  std::vector<std::string> files;
  bool ours = false;
  if (conn_.Options().viewOnly || !LocalFiles(files, ours)) return false;
  if (ours) {
    clipfiles::Log(kTag, "Ctrl+V: los archivos vienen de este remoto, se pega alla directamente");
    return false;
  }
  // The clipboard has not changed since the files were sent, so sending their names again with the
  // paste flag is enough; no file data is repeated.
  if (listSent_ && win::GetClipboardSequenceNumber() == preparedSequence_ && !lastList_.empty()) {
    Send(cf::Message(rfb::FtPasteList, 1, 0, lastList_));
    clipfiles::Log(kTag, "Ctrl+V con los archivos ya enviados");
    StartRefreshSeries();
    swallowKeyUp_ = true;
    return true;
  }
  swallowKeyUp_ = StartPaste(false);
  return swallowKeyUp_;
}

// True keeps the event from the remote machine. A right press during a background send is held
// until the files are there or the wait grows too long. Until then further events are swallowed
// too; they only update the position, and a release changes heldState_ from 1 to 2.
bool PasteFilesSender::OnMouseButton(int x, int y, win::UINT message) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (heldState_ != 0) {
    heldX_ = x;
    heldY_ = y;
    if (message == win::WM_RBUTTONUP) heldState_ = 2;
    return true;
  }
  if (message != win::WM_RBUTTONDOWN) return false;
  lastRightPress_ = win::GetTickCount64();
  PrepareFileList();
  if (state_ != 0 && background_) {
    heldState_ = 1;
    heldX_ = x;
    heldY_ = y;
    heldAt_ = lastRightPress_;
    return true;
  }
  return false;
}

void PasteFilesSender::OnLeftButtonUp() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A left release within 30 seconds of a right press is taken as a choice from the remote menu.
  // The press time is then cleared, so one right press starts at most one refresh series.
  if (listSent_ && lastRightPress_ != 0 && win::GetTickCount64() - lastRightPress_ < kContextMenuMs) {
    lastRightPress_ = 0;
    StartRefreshSeries();  // Paste was chosen in the remote context menu
  }
}

void PasteFilesSender::ReplayHeldClick() {
  if (heldState_ == 0) return;
  // Cleared before the events are injected, so the hold is over by then. State 2 replays press and
  // release; state 1 only the press, since the user still has the button down and the release will
  // pass through by itself.
  const int state = std::exchange(heldState_, 0);
  conn_.InjectPointerEvent(heldX_, heldY_, win::MK_RBUTTON);
  if (state == 2) conn_.InjectPointerEvent(heldX_, heldY_, 0);
}

void PasteFilesSender::StartRefreshSeries() {
  refreshLeft_ = int(std::size(kRefreshAt));
  nextRefresh_ = win::GetTickCount64() + kRefreshAt[0];
  if (conn_.FrameWindow() != nullptr) win::SetTimer(conn_.FrameWindow(), kTimerId, 1000);
}

// Whether the message is this object's is decided under the lock; its data is read without it, so
// that the window thread, which takes the lock at every mouse button, never waits for the link.
bool PasteFilesSender::HandleMessage(const cf::Header& h) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ == 0) return false;
    // Command results are claimed only in state 2 and with parameter 4; others go back to the
    // caller with false and their data unread.
    const bool ours = h.content == rfb::FtAcceptHeader || h.content == rfb::FtChecksums ||
                      h.content == rfb::FtPasteFolderReply || h.content == rfb::FtAbort ||
                      (h.content == rfb::FtAccess && h.size == rfb::FtRefused) ||
                      (h.content == rfb::FtCommandResult && h.ParamByte() == 4 && state_ == 2);
    if (!ours) return false;
  }
  const bool tooLong = h.length > cf::kMaxPasteReplyLength;
  std::string data;
  if (tooLong) {
    std::uint8_t piece[4096];
    // Data too long to keep is still read to its end, or its rest would be taken for the next
    // message. A length of 10000 is read as 4096, 4096 and 1808 bytes.
    for (std::uint32_t left = h.length; left > 0;) {
      const std::uint32_t k = std::min<std::uint32_t>(left, sizeof piece);
      conn_.ReadExact(piece, k);
      left -= k;
    }
  } else {
    data.resize(h.length);
    if (h.length > 0) conn_.ReadExact(data.data(), h.length);
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ == 0) return true;  // cancelled while the data came
  if (tooLong) {
    Cancel(3012);
    return true;
  }
  lastActivity_ = win::GetTickCount64();
  switch (h.content) {
    case rfb::FtAbort:   // the served side gave up on the file (write error, quota)
    case rfb::FtAccess:  // the served user said No
      if (state_ == 4) state_ = 3;  // its upload has ended there: no abort goes back
      Cancel(3012);
      return true;
    case rfb::FtPasteFolderReply:
      if (state_ != 1) return true;
      // The folder becomes the front of every target path, so an empty one or one with a zero byte
      // inside ends the paste before any item is sent.
      if (h.size == rfb::FtRefused || data.empty() || data.find('\0') != std::string::npos) {
        Cancel(3011);
        return true;
      }
      pasteFolder_ = data;
      index_ = -1;
      NextItem();
      return true;
    case rfb::FtCommandResult:
      if (state_ != 2) return true;
      if (h.size == rfb::FtRefused) {
        Cancel(3012);
        return true;
      }
      NextItem();
      return true;
    case rfb::FtAcceptHeader: {
      if (state_ != 3) return true;
      if (h.size == rfb::FtRefused) {
        Cancel(3012);
        return true;
      }
      // Shared, because SendFileData keeps its own reference while it reads without the lock; a
      // cancel can drop file_ meanwhile without closing the file under it.
      file_ = std::make_shared<win::sys::File>(win::sys::File::OpenRead(items_[std::size_t(index_)].local));
      readAt_ = 0;
      if (!file_->IsOpen()) {
        file_.reset();
        // The served side has accepted and expects data, so it is told that the file is over
        // before the next item starts.
        Send(cf::Message(rfb::FtEndOfFile, 0, 0));
        NextItem();
        return true;
      }
      state_ = 4;
      Post(PasteFilesMessage(), 0);
      return true;
    }
    default:
      return true;  // checksums of an existing target: the new folder has none to compare
  }
}

// Moves to the next item and sends its command or offer; the state set here decides which answer
// HandleMessage accepts next. Past the last item the paste list is sent.
void PasteFilesSender::NextItem() {
  ++index_;
  if (std::size_t(index_) >= items_.size()) {
    SendPasteList();
    return;
  }
  const Item& item = items_[std::size_t(index_)];
  // The served side's own separator: the one its folder path uses.
  const char sep = pasteFolder_.find('\\') == std::string::npos && pasteFolder_.find('/') != std::string::npos ? '/' : '\\';
  // Relative paths are kept with backslashes and converted here: with the paste folder "/tmp/x",
  // "docs\a.txt" becomes "/tmp/x/docs/a.txt".
  std::string relative = item.relative;
  std::replace(relative.begin(), relative.end(), '\\', sep);
  const std::string target = pasteFolder_ + sep + relative;
  if (target.size() >= kMaxRemotePath) {
    Cancel(3012);
    return;
  }
  if (item.folder) {
    state_ = 2;
    Send(cf::Message(rfb::FtCommand, 1, 0, target));
  } else {
    state_ = 3;
    std::tm tm{};
    const std::time_t t = std::time_t(item.modified);
    // The time is written in UTC, as month/day/year hour:minute after a comma. gmtime_r fills a
    // local structure, so other threads calling the time functions do not disturb it.
    gmtime_r(&t, &tm);
    char date[64];
    std::snprintf(date, sizeof date, ",%2.2d/%2.2d/%4.4d %2.2d:%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    // The header holds the low 32 bits of the size and the high 32 follow the text, highest byte
    // first. For 5368709120 bytes the header carries 1073741824 and the four bytes are 0, 0, 0, 1.
    std::vector<std::uint8_t> m = cf::Message(rfb::FtUploadOffer, 0, std::int32_t(std::uint32_t(item.size)), target + date);
    const std::uint32_t high = std::uint32_t(item.size >> 32);
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(std::uint8_t(high >> shift));
    Send(m);
  }
  Title();
}

// One step of the data phase: the file and position are copied under the lock, the blocks sent
// without it, and the result stored under it again. Each step that does not end the file posts the
// next.
void PasteFilesSender::SendFileData() {
  // The blocks go without the lock, so that the reading thread is never held up behind a send
  // that waits for the served side (which may itself wait to write to us).
  std::shared_ptr<win::sys::File> file;
  std::uint64_t at = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ != 4 || !file_) return;
    file = file_;
    at = readAt_;
  }
  bool end = false;
  std::uint64_t sent = 0;
  try {
    for (int pass = 0; pass < kBlocksPerStep && !end; ++pass) {
      std::uint8_t block[kBlock];
      std::size_t n = 0;
      if (!file->ReadAt(at + sent, block, sizeof block, n) || n == 0) {
        end = true;
        break;
      }
      Send(cf::Message(rfb::FtFilePacket, 0, 0, std::string_view(reinterpret_cast<const char*>(block), n)));
      sent += n;
    }
  } catch (const WarningException&) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Reset();  // the session ends through its reading thread
    return;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The state alone is not enough: a cancel followed by a new paste could have reached state 4
  // again with another file, whose position must not be overwritten.
  if (state_ != 4 || file_ != file) return;  // cancelled meanwhile
  readAt_ = at + sent;
  sent_ += sent;
  lastActivity_ = win::GetTickCount64();
  if (end) {
    file_.reset();
    Send(cf::Message(rfb::FtEndOfFile, 0, 0));
    NextItem();
    return;
  }
  Title();
  Post(PasteFilesMessage(), 0);
}

// The last step, once all items are through. Parameter 1 asks the served side to paste now, 0 only
// announces the files. The list is joined before Reset empties topLevel_ and stored after it, so a
// later Ctrl+V can send it again.
void PasteFilesSender::SendPasteList() {
  const std::string list = cf::JoinPasteList(topLevel_);
  const bool press = !background_ || pasteOnCompletion_;
  Send(cf::Message(rfb::FtPasteList, press ? 1 : 0, 0, list));
  clipfiles::Log(kTag, "pegar: listo (%d elementos, pegar=%d)", int(items_.size()), press ? 1 : 0);
  background_ = pasteOnCompletion_ = false;
  Reset();
  listSent_ = true;
  lastList_ = list;
  ReplayHeldClick();
  if (press) {
    StartRefreshSeries();
  } else {
    conn_.SendFullUpdateRequest();
  }
}

// Back to idle. Held clicks and the list last sent are left alone; the callers deal with those.
// The timer keeps running while a refresh series needs it, and the posted WM_TIMER lets the window
// thread put the title back.
void PasteFilesSender::Reset() {
  file_.reset();
  state_ = 0;
  items_.clear();
  topLevel_.clear();
  total_ = sent_ = 0;
  pasteFolder_.clear();
  if (conn_.FrameWindow() != nullptr && refreshLeft_ == 0) win::KillTimer(conn_.FrameWindow(), kTimerId);
  title_.Restore();
  Post(win::WM_TIMER, kTimerId);
}

void PasteFilesSender::Cancel(unsigned stringId) {
  clipfiles::Log(kTag, "pegar: cancelado (estado=%d, mensaje=%u, segundo plano=%d)", state_, stringId, background_ ? 1 : 0);
  // Read before the flags are cleared. A background send the user did not ask for fails without a
  // box, unless Ctrl+V was pressed during it.
  const bool quiet = background_ && !pasteOnCompletion_;
  const int state = state_;
  background_ = pasteOnCompletion_ = false;
  Reset();
  // An abort is sent only while blocks were going out. HandleMessage lowers state 4 to 3 first
  // when the served side itself gave up.
  if (state == 4) Send(cf::Message(rfb::FtAbort, 0, 0));
  ReplayHeldClick();
  conn_.SendFullUpdateRequest();
  if (!quiet) {
    boxToShow_ = stringId;
    Post(win::WM_TIMER, kTimerId);
  }
}

// Counts files and leaves folders out: for a folder and two files with index_ at 1, it shows file
// 1 of 2. The percentage goes by bytes; 100 stands in when the total is zero, and the cap covers
// files that grew since they were walked.
void PasteFilesSender::Title() {
  int files = 0;
  for (const Item& i : items_) files += i.folder ? 0 : 1;
  int current = 0;
  for (int i = 0; i <= index_ && std::size_t(i) < items_.size(); ++i) current += items_[std::size_t(i)].folder ? 0 : 1;
  const int percent = total_ == 0 ? 100 : int(std::min<std::uint64_t>(100, sent_ * 100 / total_));
  const std::string text = clipfiles::FormatCounts(LoadUiString(3013), current, files, percent);
  if (title_.Show(text)) Post(win::WM_TIMER, kTimerId);
}

void PasteFilesSender::OnTimer() {
  unsigned box = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::uint64_t now = win::GetTickCount64();
    const win::HWND frame = conn_.FrameWindow();
    try {
      if (state_ != 0) {
        // A held click is given back after kHeldClickMs even if the send goes on, so the right
        // button does not stay dead during a long one.
        if (heldState_ != 0 && now - heldAt_ > kHeldClickMs) ReplayHeldClick();
        // State 4 is exempt: there this side does the sending and may be waiting for the link,
        // while the other states wait for an answer.
        if (state_ != 4 && now - lastActivity_ > kNoProgressMs) Cancel(3012);
      } else if (refreshLeft_ > 0 && now >= nextRefresh_) {
        conn_.SendFullUpdateRequest();
        --refreshLeft_;
        // The remaining count picks the gap: after the first refresh 5 are left, 6 - 5 = 1, so the
        // next comes 2000 ms later; with 1 left the gap is 6000.
        if (refreshLeft_ > 0) nextRefresh_ = now + kRefreshAt[std::size(kRefreshAt) - std::size_t(refreshLeft_)];
      }
    } catch (const WarningException&) {
      Reset();
    }
    if (state_ == 0 && refreshLeft_ == 0 && frame != nullptr) win::KillTimer(frame, kTimerId);
    title_.Apply(frame);
    box = std::exchange(boxToShow_, 0);
  }
  // Shown after the lock is released, so the reading thread is not held up while the notice is
  // open. The exchange above makes each notice appear once.
  if (box != 0) ShowClipFilesNotice(conn_.FrameWindow(), box);
}
