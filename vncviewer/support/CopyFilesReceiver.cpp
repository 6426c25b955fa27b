// The copy half of files through the clipboard. What the served side lists is checked line by
// line (relative paths stay below the local folder), each file is created new, and no file takes
// more data than was announced for it.
#include "vncviewer/support/CopyFilesReceiver.h"

#include <zlib.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>

#include "morvex/ClipFilesFolders.h"
#include "morvex/uiHelpers.h"
#include "rfb/ByteOrder.h"
#include "rfb/fileTransferConstants.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ClipFilesNotice.h"
#include "vncviewer/Exception.h"
#include "win/core/Clock.h"
#include "win/sys/FolderTree.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"

namespace cf = rfb::clipfiles;

namespace {

constexpr const char* kTag = "visor";
// Local paths of this length or more are skipped by NextItem.
constexpr std::size_t kMaxTarget = 259;
constexpr unsigned kCopiedTitleMs = 5000;

// Listed paths use backslashes between folders; the local file system needs forward slashes.
std::string Localised(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

CopyFilesReceiver::CopyFilesReceiver(ClientConnection& conn) : conn_(conn) {}

CopyFilesReceiver::~CopyFilesReceiver() = default;

bool CopyFilesReceiver::Active() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ != 0;
}

std::string CopyFilesReceiver::LastTarget() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return lastTarget_;
}

// The time recorded here decides in Act whether a notice of new files is answered with a query.
void CopyFilesReceiver::NoteInput() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  lastInput_ = win::GetTickCount64();
}

void CopyFilesReceiver::StartTimer(unsigned periodMs) {
  if (conn_.FrameWindow() != nullptr) win::SetTimer(conn_.FrameWindow(), kTimerId, periodMs);
}

// Only sets a deadline; OnTimer sends the query once it has passed. A further click while idle
// moves the deadline on, and a running copy ignores it.
void CopyFilesReceiver::OnLeftButtonUp() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ != 0) return;
  delayedQuery_ = win::GetTickCount64() + kDelayedQueryMs;
  StartTimer(500);
}

void CopyFilesReceiver::Query() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Cleared before the checks, so a query that is skipped is not tried again at every timer tick.
  delayedQuery_ = 0;
  const bool viewOnly = conn_.Options().viewOnly;
  if (state_ != 0 || viewOnly || conn_.PasteSenderBusy() || conn_.FileTransferBusy()) {
    clipfiles::Log(kTag, "consulta omitida: estado=%d soloVer=%d", state_, viewOnly ? 1 : 0);
    return;
  }
  SendQueryLocked();
}

// The caller holds lock_. Setting lastActivity_ starts the kNoAnswerMs wait that OnTimer watches.
void CopyFilesReceiver::SendQueryLocked() {
  const std::vector<std::uint8_t> m = cf::Message(rfb::FtClipboardFilesQuery, 0, 0);
  conn_.WriteExact(m.data(), m.size());
  state_ = 1;
  lastActivity_ = win::GetTickCount64();
  StartTimer(500);
}

// Reads n bytes and throws them away, so the next message starts at the right place. The fixed
// piece keeps memory use independent of the announced length: 10000 bytes go as 4096, 4096 and
// 1808.
void CopyFilesReceiver::Drop(std::uint32_t n) {
  std::uint8_t piece[4096];
  for (std::uint32_t left = n; left > 0;) {
    const std::uint32_t k = std::min<std::uint32_t>(left, sizeof piece);
    conn_.ReadExact(piece, k);
    left -= k;
  }
}

// Whether the message is this object's is decided under the lock, its data is read without it
// (so that the window thread, which takes the lock at every mouse button, never waits for the
// link), and it is acted on under the lock again, when the copy is still where it was.
bool CopyFilesReceiver::HandleMessage(const cf::Header& h) {
  int state = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Returning false here leaves the message's data unread for another handler; from this point
    // on it has to be consumed whole.
    if (!Takes(h)) return false;
    state = state_;
  }
  Arrived in;
  switch (h.content) {
    case rfb::FtClipboardFilesList:
      // An oversized list is never stored. It is only marked, and its bytes are dropped below, so
      // the connection stays in step.
      in.tooLong = h.length > cf::kMaxListLength;
      if (!in.tooLong) {
        in.text.resize(h.length);
        if (h.length > 0) conn_.ReadExact(in.text.data(), h.length);
      }
      break;
    case rfb::FtFilePacket:
      if (h.size == 2) {  // unchanged: no data, nothing of ours to keep
        std::lock_guard<std::recursive_mutex> g(lock_);
        lastActivity_ = win::GetTickCount64();
        return true;
      }
      in.tooLong = h.length > kMaxBlock;
      if (!in.tooLong && h.length > 0) conn_.ReadExact(in.block, h.length);
      break;
    case rfb::FtFileHeader:
      Drop(h.length);  // the announced name: the request said which file
      // The upper half of the file size follows the name and is not counted in h.length. A refused
      // header doesn't carry it.
      if (h.size != rfb::FtRefused) conn_.ReadExact(in.high, sizeof in.high);
      break;
    default:
      break;
  }
  if (in.tooLong || (h.content != rfb::FtClipboardFilesList && h.content != rfb::FtFilePacket &&
                     h.content != rfb::FtFileHeader))
    Drop(h.length);
  // The state may have changed during the unlocked read, for instance by a timeout on the window
  // thread, so it is compared with the one noted before.
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A copy cancelled or moved on meanwhile has nothing left to do with it; the notice and the
  // list are taken in any state.
  if (state_ != state && h.content != rfb::FtClipboardHasFiles && h.content != rfb::FtClipboardFilesList)
    return true;
  Act(h, in);
  return true;
}

// Called with lock_ held. Headers count only while one is awaited and file data only while a file
// is being received, so what arrives late for a cancelled copy is not claimed here.
bool CopyFilesReceiver::Takes(const cf::Header& h) const {
  switch (h.content) {
    case rfb::FtClipboardHasFiles: case rfb::FtClipboardFilesList: return true;
    case rfb::FtFileHeader: return state_ == 2;
    case rfb::FtFilePacket: case rfb::FtEndOfFile: return state_ == 3;
    case rfb::FtAccess: return state_ == 2 && h.size == rfb::FtRefused;
    case rfb::FtAbort: return state_ != 0;
    default: return false;
  }
}

// Runs with lock_ held, after the data has been read. It moves the copy through its states: list
// (1), file header (2), file data (3), then the next item or the end.
void CopyFilesReceiver::Act(const cf::Header& h, const Arrived& in) {
  const std::uint64_t now = win::GetTickCount64();
  switch (h.content) {
    case rfb::FtClipboardHasFiles: {
      const std::uint64_t since = now - lastInput_;
      clipfiles::Log(kTag, "aviso del remoto: hay archivos (ultima entrada hace %lu ms)", (unsigned long)since);
      // Zero means no input has been noted yet. Otherwise the notice leads to a query only within
      // 8 seconds of the last input, and Query still makes its own checks.
      if (lastInput_ != 0 && since < 8000) Query();
      return;
    }
    case rfb::FtClipboardFilesList: {
      if (in.tooLong) {
        if (state_ == 1) Cancel(0);
        return;
      }
      const std::string& text = in.text;
      const std::uint16_t reason = h.Param16();
      if (!(h.size == rfb::FtRefused && reason == cf::kReasonNone))
        clipfiles::Log(kTag, "lista recibida: estado=%d resultado=%08lx motivo=%d bytes=%u", state_,
                (unsigned long)std::uint32_t(h.size), reason, h.length);
      // A list that nobody is waiting for is dropped, so it can't replace the items of a copy
      // under way.
      if (state_ != 1) return;
      if (h.size == rfb::FtRefused) {
        Cancel(reason == cf::kReasonTooMuch ? 3016 : 0);
        return;
      }
      const cf::ClipboardList list = cf::ParseClipboardList(text);
      if (list.tooMuch) {
        Cancel(3016);
        return;
      }
      items_.clear();
      for (const cf::ClipboardItem& i : list.items) items_.push_back({i.folder, i.size, i.relative, i.full});
      topLevel_ = list.topLevel;
      total_ = list.total;
      received_ = 0;
      clipfiles::Log(kTag, "elementos a traer: %d (%d de primer nivel)", int(items_.size()), int(topLevel_.size()));
      if (items_.empty()) {
        Cancel(0);
        return;
      }
      const std::string temp = win::GetTempPath();
      // A temporary path of at most 200 characters leaves room for the folder names and relative
      // paths below kMaxTarget.
      if (temp.empty() || temp.size() > 200) {
        Cancel(3012);
        return;
      }
      const std::string base = temp + "HalvekCopiar";
      win::MakePrivateFolder(base, 0700);
      const auto wall = std::chrono::system_clock::now();
      // Old folders are cleared before the new one is made, so the clearing can't meet this copy's
      // own folder.
      clipfiles::RemoveOldPasteFolders(base, wall);
      target_ = clipfiles::MakeTimeNamedFolder(base, wall);
      if (target_.empty()) {
        Cancel(3012);
        return;
      }
      // NextItem advances before it looks, so -1 makes it begin with item 0.
      index_ = -1;
      NextItem();
      return;
    }
    case rfb::FtFileHeader: {
      lastActivity_ = now;
      clipfiles::Log(kTag, "encabezado de archivo %d: tam=%08lx", index_, (unsigned long)std::uint32_t(h.size));
      // A refused file is left out and the copy goes on with the next item; refused access,
      // further down, ends the whole copy.
      if (h.size == rfb::FtRefused) {
        NextItem();
        return;
      }
      // Joins the two halves: high 1 and low 0 make 4294967296 bytes. The cast keeps a low half
      // with its top bit set from spreading into the upper one.
      fileSize_ = std::uint64_t(rfb::U32(in.high)) << 32 | std::uint32_t(h.size);
      fileReceived_ = 0;
      const std::string path = target_ + "/" + Localised(items_[std::size_t(index_)].relative);
      file_ = win::sys::File::CreateNew(path, 0600);  // never over a file or through a link there
      // Tells the served side whether to send the data. If the file could not be created the
      // answer is a refusal, and the next item is requested straight away.
      const std::vector<std::uint8_t> answer = cf::Message(rfb::FtFileHeader, 0, file_.IsOpen() ? h.size : rfb::FtRefused);
      conn_.WriteExact(answer.data(), answer.size());
      if (!file_.IsOpen()) {
        NextItem();
        return;
      }
      state_ = 3;
      return;
    }
    case rfb::FtFilePacket: {
      lastActivity_ = now;
      // Nothing is written for an oversized block. The missing bytes show up at the end of the
      // file, where the sizes are compared.
      if (in.tooLong) return;
      const std::uint8_t* data = in.block;
      std::uint8_t plain[kMaxBlock];
      const std::uint8_t* out = data;
      uLongf n = h.length;
      // Size 1 marks a zlib-compressed block. uncompress takes the room available in n and returns
      // the length produced, so a block that would inflate beyond kMaxBlock fails and counts as
      // empty.
      if (h.size == 1) {
        n = sizeof plain;
        if (uncompress(plain, &n, data, h.length) != Z_OK) n = 0;  // a failed inflate writes nothing
        out = plain;
      }
      // Checked before writing, so the local file never grows past its announced size.
      if (fileReceived_ + n > fileSize_) {  // more than announced: the copy is not trusted
        Cancel(3012);
        return;
      }
      if (n > 0 && !file_.WriteAt(fileReceived_, out, n)) {
        Cancel(3012);
        return;
      }
      fileReceived_ += n;
      received_ += n;
      Title();
      return;
    }
    case rfb::FtEndOfFile:
      file_.Close();
      lastActivity_ = now;
      if (fileReceived_ != fileSize_) {  // cut short: never put on the clipboard as the file
        clipfiles::Log(kTag, "archivo %d incompleto: %llu de %llu bytes", index_, (unsigned long long)fileReceived_,
                       (unsigned long long)fileSize_);
        Cancel(3012);
        return;
      }
      NextItem();
      return;
    case rfb::FtAccess:  // the served user refused to let this file be read
      Cancel(3012);
      return;
    case rfb::FtAbort:
      Cancel(3012);
      return;
    default:
      return;
  }
}

// Walks the list until something has to be awaited: folders are made locally and overlong paths
// skipped without a message. It ends either with one file requested and state 2, or in Finish.
// Only one file is under way at a time.
void CopyFilesReceiver::NextItem() {
  for (;;) {
    ++index_;
    if (std::size_t(index_) >= items_.size()) {
      Finish();
      return;
    }
    const Item& item = items_[std::size_t(index_)];
    const std::string local = target_ + "/" + Localised(item.relative);
    if (local.size() >= kMaxTarget) continue;
    if (item.folder) {
      win::MakePrivateFolder(local, 0700);
      continue;
    }
    const std::vector<std::uint8_t> m = cf::Message(rfb::FtFileRequest, 0, 0, item.full);
    conn_.WriteExact(m.data(), m.size());
    state_ = 2;
    lastActivity_ = win::GetTickCount64();
    Title();
    return;
  }
}

void CopyFilesReceiver::Finish() {
  clipfiles::Log(kTag, "copia terminada en %s", target_.c_str());
  std::vector<std::string> files;
  for (const std::string& top : topLevel_) {
    const std::string path = target_ + "/" + top;
    // Entries that were refused or skipped don't exist locally and are left out of the file list.
    if (win::InspectPath(path, false).kind != win::NodeInfo::Kind::None) files.push_back(path);
  }
  lastTarget_ = target_;
  const win::HWND owner = conn_.ViewWindow();
  // With nothing received the clipboard keeps its former contents.
  if (!files.empty() && win::OpenClipboard(owner)) {
    win::EmptyClipboard();
    if (win::SetClipboardData(win::CF_HDROP, win::EncodeDropFiles(files))) {
      static const win::UINT dropEffect = win::RegisterClipboardFormat("Preferred DropEffect");
      // A little-endian 1 asks the pasting program to copy rather than move. The explicit length
      // of 4 is needed because the string would otherwise end at the first zero byte.
      win::SetClipboardData(dropEffect, std::string("\x01\x00\x00\x00", 4));
    }
    win::CloseClipboard();
  }
  // Going idle first lets OnTimer restore the title, which it does only in state 0. target_ is
  // left as it is, and so are the files.
  Reset();
  ShowTitle(LoadUiString(3017));
  titleRestore_ = win::GetTickCount64() + kCopiedTitleMs;
  StartTimer(1000);
  conn_.SendFullUpdateRequest();
}

void CopyFilesReceiver::Reset() {
  file_.Close();
  state_ = 0;
  items_.clear();
  topLevel_.clear();
  total_ = received_ = 0;
  index_ = -1;
}

// Called with lock_ held. With stringId 0 the copy ends silently; otherwise a box is queued. Files
// already received stay on disk.
void CopyFilesReceiver::Cancel(unsigned stringId) {
  if (stringId != 0) clipfiles::Log(kTag, "copia cancelada (estado=%d, mensaje=%u)", state_, stringId);
  Reset();
  RestoreTitle();
  if (conn_.FrameWindow() != nullptr) win::KillTimer(conn_.FrameWindow(), kTimerId);
  if (stringId != 0) {
    boxToShow_ = stringId;  // shown on the window thread
    // The timer has just been stopped, so one WM_TIMER is posted by hand to make OnTimer run and
    // show the box.
    if (conn_.FrameWindow() != nullptr) win::PostMessage(conn_.FrameWindow(), win::WM_TIMER, kTimerId, 0);
  }
}

// Folders are not counted: for a folder and two files, index_ 2 reads as file 2 of 2.
void CopyFilesReceiver::Title() {
  int files = 0, current = 0;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].folder) {
      ++files;
      if (int(i) <= index_) ++current;
    }
  // An empty total counts as done, which also avoids dividing by zero. 50 of 200 bytes gives 25,
  // and the cap holds if more arrives than the list promised.
  const int percent = total_ == 0 ? 100 : int(std::min<std::uint64_t>(100, received_ * 100 / total_));
  const std::string text = clipfiles::FormatCounts(LoadUiString(3015), current, files, percent);
  ShowTitle(text);
}

// May run on the reading thread, so the window is not touched here; the posted message makes
// OnTimer apply the text.
void CopyFilesReceiver::ShowTitle(const std::string& text) {
  if (title_.Show(text) && conn_.FrameWindow() != nullptr) win::PostMessage(conn_.FrameWindow(), win::WM_TIMER, kTimerId, 0);
}

void CopyFilesReceiver::RestoreTitle() {
  titleRestore_ = 0;
  title_.Restore();
  if (conn_.FrameWindow() != nullptr) win::PostMessage(conn_.FrameWindow(), win::WM_TIMER, kTimerId, 0);
}

void CopyFilesReceiver::ApplyTitle() { title_.Apply(conn_.FrameWindow()); }

void CopyFilesReceiver::OnTimer() {
  unsigned box = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::uint64_t now = win::GetTickCount64();
    // A query without an answer ends silently, while a file request without one brings up a
    // message.
    if (state_ == 1 && now - lastActivity_ > kNoAnswerMs) {
      Cancel(0);
    } else if (state_ == 2 && now - lastActivity_ > kNoAnswerMs) {
      Cancel(3012);
    } else if (state_ == 0) {
      if (delayedQuery_ != 0 && now >= delayedQuery_) Query();
      if (titleRestore_ != 0 && now >= titleRestore_) RestoreTitle();
      // Query may just have started a copy, so state_ is tested again before the timer is stopped.
      // It runs on while a delayed query or a title is pending.
      if (state_ == 0 && delayedQuery_ == 0 && titleRestore_ == 0 && conn_.FrameWindow() != nullptr)
        win::KillTimer(conn_.FrameWindow(), kTimerId);
    }
    ApplyTitle();
    // Taken and cleared under the lock, so it is shown once. The box is created after the lock is
    // released, so the reading thread isn't held up by it.
    box = std::exchange(boxToShow_, 0);
  }
  if (box != 0) ShowClipFilesNotice(conn_.FrameWindow(), box);
}
