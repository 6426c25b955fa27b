// Served-side file transfer of one session. Everything a handler touches is guarded by the update
// lock, which the protocol thread holds around Handle and the sender thread around each block;
// the served user's questions are asked with it released.
#include "morvex/vncFileTransfer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientReader.h"
#include "morvex/vncFileTransferFs.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "res/resource.h"
#include "rfb/FileTransferMsg.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/sys/FileAccess.h"

namespace ft = rfb::ft;

namespace {

constexpr int kModeAlways = 1;
constexpr int kAskSeconds = 10, kAskSecondsLumaro = 8;
constexpr std::uint64_t kIdentityKeepMs = 9999;
constexpr int kLogDetail = 9;
constexpr double kMinForbidVersion = 2.0;

// The update lock given up around a modal question and taken back after it.
class UnlockedScope {
 public:
  explicit UnlockedScope(vncLock& lock) : lock_(lock), held_(lock.HeldByMe()) {
    if (held_) lock_.Unlock();
  }
  ~UnlockedScope() {
    if (held_) lock_.Lock();
  }
  UnlockedScope(const UnlockedScope&) = delete;
  UnlockedScope& operator=(const UnlockedScope&) = delete;

 private:
  vncLock& lock_;
  const bool held_;
};

std::string FormatEventText(unsigned id, const std::string& t1, const std::string& t2) {
  std::string text = LoadUiString(id);
  auto replaceFirst = [&text](const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
  };
  replaceFirst("{1}", t1);
  replaceFirst("{2}", t2);
  return text;
}

using win::sys::File;

std::string AsText(const ft::Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

struct vncFileTransfer::State {
  std::atomic<bool> acceptAll{false};
  std::atomic<bool> autoAccepted{false};
  bool allowed = false;  // this message: permission 1 and the file-access step usable
  bool usable = false;
  // Identity of the logged-on user, protocol thread only.
  std::atomic<bool> identityTaken{false};  // read without the update lock by the protocol thread
  bool impersonating = false;
  std::uint64_t identityTick = 0;

  // Download to the viewer.
  File sendFile;            // open from the announcement on
  bool sending = false;     // after the viewer's go
  bool sendEof = false, sendAbort = false, zlib = false;
  std::uint64_t sendOffset = 0;
  std::vector<std::uint32_t> checksums;
  std::size_t checkPos = 0;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(ft::kBlockSize);

  // Upload from the viewer.
  File recvFile;      // the partial file beside the target
  File originalFile;  // an existing target the unchanged blocks are taken from
  bool receiving = false, recvAbort = false;
  bool resuming = false;  // the partial file of an earlier upload: unchanged blocks are in place
  std::uint64_t recvPos = 0, announced = 0;
  std::string target, temp;
  std::optional<ft::Date> date;

  // The sender thread; `sendingHint` is read without the update lock, which a blocked send holds.
  std::atomic<bool> sendingHint{false};
  std::thread sender;
  std::unique_ptr<vncCondition> wake;
  bool stop = false;

  std::mutex versionMutex;  // leaf
  std::string viewerVersion;
};

namespace {

// The handlers of one message, with the state, the client and the UI in reach.
class Handlers {
 public:
  Handlers(vncClient& c, vncFileTransferUi& ui, vncFileTransfer::State& s) : c_(c), ui_(ui), s_(s) {}

  bool Send(const ft::Bytes& m) {
    if (!c_.SendToViewer(m.data(), m.size())) {
      writeFailed_ = true;
      return false;
    }
    return true;
  }
  bool WriteFailed() const { return writeFailed_; }

  void Event(unsigned id, const std::string& t1, const std::string& t2 = {}) {
    c_.LogSessionEvent(id, t1, t2);
  }

  // Asks the served user unless the session's settings or answers already allow it.
  bool AskFileOperation(unsigned question, const std::string& t1, const std::string& t2, bool isDelete) {
    vncServer* server = c_.Server();
    if (server != nullptr && server->FileTransferMode() == kModeAlways) return true;
    if (s_.acceptAll) return true;
    // An acceptance by the accept dialog's time-out was nobody's choice: it never covers deletes.
    if (s_.autoAccepted && !isDelete) return true;
    const std::string text = FormatEventText(question, t1, t2);
    vncFileTransferUi::Answer answer;
    {
      UnlockedScope unlocked(c_.RegionLock());
      answer = ui_.AskOperation(c_, text);
    }
    if (answer == vncFileTransferUi::Answer::YesForAll) s_.acceptAll = true;
    return answer != vncFileTransferUi::Answer::No;
  }

  bool ConfirmFileTransfer(unsigned question, unsigned event, const std::string& t1, const std::string& t2,
                           bool isDelete = false) {
    if (!AskFileOperation(question, t1, t2, isDelete)) {
      Send(ft::EncodeAccess(false));
      return false;
    }
    Event(event, t1, t2);
    return true;
  }

  // ---- Listings.
  void Directory(const std::string& request) {
    std::string folder;
    const ftfs::Special special = ftfs::SpecialOf(request);
    if (special != ftfs::Special::None) {
      const int csidl = special == ftfs::Special::Documents  ? CSIDL_PERSONAL
                        : special == ftfs::Special::Desktop ? CSIDL_DESKTOPDIRECTORY
                                                            : CSIDL_NETHOOD;
      if (!GetUserFolder(csidl, folder, false)) folder.clear();
    } else if (auto native = ftfs::NativePath(request)) {
      folder = *native;
    }
    Event(IDS_FT_EVENT_LIST, request);
    int skipped = 0;
    const auto entries = folder.empty() ? std::nullopt : ftfs::ListFolder(folder, &skipped);
    if (!entries) {
      Send(ft::EncodeDirFailed());
      return;
    }
    if (skipped > 0)
      vnclog.Print(LL_DETAIL, VNCLOG("listing %s: %d names left out"), folder.c_str(), skipped);
    std::string shown = ftfs::WirePath(folder);
    if (shown.back() != '\\') shown.push_back('\\');
    ft::Bytes out = ft::EncodeDirPath(shown);
    for (const ft::DirEntry& e : *entries) {
      if (auto record = ft::EncodeDirRecord(e)) out.insert(out.end(), record->begin(), record->end());
      if (out.size() >= 65536) {
        if (!Send(out)) return;
        out.clear();
      }
    }
    const ft::Bytes end = ft::EncodeDirEnd();
    out.insert(out.end(), end.begin(), end.end());
    Send(out);
  }

  // ---- Download.
  void DropDownload() {
    s_.sending = false;
    s_.sendingHint = false;
    s_.sendFile.Close();
    s_.checksums.clear();
    s_.checkPos = 0;
  }

  void FileRequest(const std::string& path, bool zlib) {
    if (!ConfirmFileTransfer(IDS_FT_ASK_READ, IDS_FT_EVENT_READ, path, {})) return;
    DropDownload();
    s_.zlib = zlib;
    const auto native = ftfs::NativePath(path);
    win::sys::FileInfo info;
    if (native) s_.sendFile = File::OpenRead(*native);
    if (s_.sendFile.IsOpen() && (!s_.sendFile.Info(info) || !info.isRegular)) s_.sendFile.Close();
    std::optional<ft::Bytes> header;
    if (s_.sendFile.IsOpen()) {
      const std::string announcement = ft::FormatAnnouncement(path, ft::DateFromUnix(info.writeTime));
      header = ft::EncodeFileHeader(announcement, info.size);
      if (!header) vnclog.Print(LL_ERROR, VNCLOG("%s: its size cannot be announced"), path.c_str());
    }
    if (!header) {
      s_.sendFile.Close();
      Send(ft::EncodeFileHeaderRefused(path));
      return;
    }
    if (!Send(*header)) s_.sendFile.Close();
  }

  // The viewer's answer to the announcement: go or refuse.
  bool FileAnswer(std::int32_t size) {
    if (!s_.sendFile.IsOpen() || s_.sending) return false;
    if (size == rfb::FtRefused) {
      DropDownload();
      return false;
    }
    s_.sending = true;
    s_.sendingHint = true;
    s_.sendEof = s_.sendAbort = false;
    s_.sendOffset = 0;
    return true;
  }

  // One block, or the end of the download; under the update lock.
  void SendFilePacket() {
    if (!s_.sending) return;
    if (c_.GetFileTransferPermission() <= 0) s_.sendAbort = true;
    if (s_.sendEof || s_.sendAbort) {
      FinishFileSend(true);
      return;
    }
    std::size_t got = 0;
    if (!s_.sendFile.ReadAt(s_.sendOffset, s_.block.data(), s_.block.size(), got)) {
      s_.sendAbort = true;
      return;
    }
    if (got == 0) {
      s_.sendEof = true;
      return;
    }
    std::optional<std::uint32_t> word;
    if (s_.checkPos < s_.checksums.size()) word = s_.checksums[s_.checkPos++];
    const auto m = ft::EncodeBlock({s_.block.data(), got}, s_.zlib, word);
    if (!m) {
      vnclog.Print(kLogDetail, VNCLOG("Compress returned error in File Send :%d"), -1);
      s_.sendAbort = true;
      FinishFileSend(true);
      return;
    }
    if (!Send(*m)) {
      DropDownload();
      return;
    }
    s_.sendOffset += got;
  }

  void FinishFileSend(bool withMessage) {
    const bool aborted = s_.sendAbort;
    DropDownload();
    if (withMessage) Send(aborted ? ft::EncodeAbort() : ft::EncodeEndOfFile());
  }

  // ---- Upload.
  void UploadOffer(const ft::Bytes& data, std::uint64_t size) {
    if (s_.receiving) FinishFileReceive(false);
    const auto a = ft::ParseAnnouncement(data);
    if (!a) {
      vnclog.Print(LL_ERROR, VNCLOG("upload offer with a zero byte in its path: refused"));
      Send(ft::EncodeAcceptHeader(false, {}));
      return;
    }
    if (!ConfirmFileTransfer(IDS_FT_ASK_WRITE, IDS_FT_EVENT_WRITE, a->path, {})) return;
    const bool ok = OpenTarget(a->path, size);
    if (ok && (s_.resuming || s_.originalFile.IsOpen())) {
      const auto words = ftfs::FileChecksums(s_.resuming ? s_.recvFile : s_.originalFile);
      if (!words) {
        DiscardUpload();
        Send(ft::EncodeAcceptHeader(false, a->path));
        return;
      }
      const std::int32_t reserved = std::int32_t(std::min<std::uint64_t>(size / ft::kBlockSize * 4 + 1024, 0x7FFFFFFF));
      if (!Send(ft::EncodeChecksums(*words, reserved))) return;
    }
    if (!ok) {
      Send(ft::EncodeAcceptHeader(false, a->path));
      return;
    }
    s_.date = a->date;
    s_.announced = size;
    s_.recvPos = 0;
    s_.recvAbort = false;
    s_.receiving = true;
    Send(ft::EncodeAcceptHeader(true, a->path));
  }

  // Every upload is written into the target's partial file and put in place only when whole. A
  // partial file left by an upload cut short is resumed: the checksums are then its own.
  bool OpenTarget(const std::string& path, std::uint64_t size) {
    const auto native = ftfs::NativePath(path);
    if (!native || native->back() == '/') return false;
    const std::string folder = native->substr(0, native->rfind('/') + 1);
    const auto free = win::sys::FreeBytes(folder);
    if (!free || *free / 1024 < size / 1000) {
      vnclog.Print(LL_DETAIL, VNCLOG("upload of %s refused: not enough free space"), native->c_str());
      return false;
    }
    s_.target = *native;
    s_.temp = ftfs::PartialBeside(*native);
    s_.resuming = false;
    const auto info = win::sys::PathInfo(*native);
    if (info && !info->isRegular) return false;
    // A link or anything but a file under the partial file's name is neither followed nor taken.
    s_.recvFile = File::OpenReadWriteNoFollow(s_.temp);
    s_.resuming = s_.recvFile.IsOpen();
    if (!s_.resuming) {
      s_.recvFile = File::CreateNew(s_.temp, info ? 0600 : 0666);
      if (s_.recvFile.IsOpen() && info) s_.recvFile.SetMode(info->mode);
    }
    // One upload at a time into a partial file (another session may write the same target).
    if (!s_.recvFile.IsOpen() || !s_.recvFile.TryLockExclusive()) {
      s_.recvFile.Close();
      s_.temp.clear();  // not this upload's to remove
      return false;
    }
    if (info && !s_.resuming) {
      s_.originalFile = File::OpenReadWrite(*native);  // the user may write it
      if (!s_.originalFile.IsOpen()) {
        DiscardUpload();
        return false;
      }
    }
    return true;
  }

  // Closes the files; a partial file that holds nothing of this upload goes.
  void DiscardUpload() {
    win::sys::FileInfo part;
    const bool empty = s_.recvFile.IsOpen() && s_.recvFile.Info(part) && part.size == 0;
    s_.recvFile.Close();
    s_.originalFile.Close();
    if (empty && !s_.temp.empty()) win::sys::RemoveFile(s_.temp);
    s_.temp.clear();
    s_.receiving = false;
  }

  // The served side gives up the upload: the viewer hears it failed.
  void AbortUpload(const char* why) {
    vnclog.Print(LL_ERROR, VNCLOG("upload of %s aborted: %s"), s_.target.c_str(), why);
    s_.recvAbort = true;
    FinishFileReceive(false);
    Send(ft::EncodeAbort(0, rfb::FtRefused));
  }

  void ReceiveFilePacket(const vncFileTransferHeader& h, vncPayload& p, bool& readFailed) {
    if (!s_.receiving || s_.recvAbort) return;
    if (h.length > ft::kBlockSize) {
      AbortUpload("a block over 8192 bytes");
      return;
    }
    if (h.size == ft::kBlockUnchanged) {
      // From the old copy, or already in the partial file being resumed.
      File& base = s_.resuming ? s_.recvFile : s_.originalFile;
      std::size_t got = 0;
      if (!base.IsOpen() || !base.ReadAt(s_.recvPos, s_.block.data(), h.length, got) || got != h.length ||
          (!s_.resuming && !s_.recvFile.WriteAt(s_.recvPos, s_.block.data(), got))) {
        AbortUpload("an unchanged block that is not there");
        return;
      }
      s_.recvPos += h.length;
    } else if (h.size == ft::kBlockPlain || h.size == ft::kBlockZlib) {
      ft::Bytes data(h.length);
      if (!p.Read(data.data(), data.size())) {
        readFailed = true;
        AbortUpload("the block could not be read");
        return;
      }
      if (h.size == ft::kBlockZlib) {
        auto plain = ft::InflateBlock(data, ft::kBlockSize);
        if (!plain) {
          AbortUpload("a block that does not inflate");
          return;
        }
        data = std::move(*plain);
      }
      if (!s_.recvFile.WriteAt(s_.recvPos, data.data(), data.size())) {
        AbortUpload(win::GetLastError() == win::ERROR_DISK_FULL ? "the disk is full" : "write error");
        return;
      }
      s_.recvPos += data.size();
    } else {
      AbortUpload("an unknown block form");
      return;
    }
    if (c_.GetFileTransferPermission() <= 0) AbortUpload("file transfer forbidden");
  }

  // Cut at the position. A whole file takes its date and then the target's place; a partial one
  // keeps its own time (it must not pass for the finished file) and stays to be resumed.
  void FinishFileReceive(bool complete) {
    if (!s_.receiving) return;
    s_.receiving = false;
    bool ok = s_.recvFile.Truncate(s_.recvPos);
    if (complete && s_.date) ok = s_.recvFile.SetTimes(ft::UnixFromDate(*s_.date)) && ok;
    ok = s_.recvFile.Sync() && ok;
    if (complete) {
      if (ok && win::sys::ReplaceFile(s_.temp, s_.target)) {
        s_.temp.clear();
      } else {
        vnclog.Print(LL_ERROR, VNCLOG("upload of %s: the new copy could not be put in place"), s_.target.c_str());
        Send(ft::EncodeAbort(0, rfb::FtRefused));
      }
    }
    DiscardUpload();
  }

  // ---- Commands.
  void Command(const ft::Command& cmd, const ft::Bytes& data) {
    bool asked = false;
    switch (cmd.op) {
      case ft::kCmdMkdir: asked = ConfirmFileTransfer(IDS_FT_ASK_MKDIR, IDS_FT_EVENT_MKDIR, cmd.path, {}); break;
      case ft::kCmdRmdir:
      case ft::kCmdDelete:
        asked = ConfirmFileTransfer(IDS_FT_ASK_DELETE, IDS_FT_EVENT_DELETE, cmd.path, {}, true);
        break;
      case ft::kCmdRename:
        asked = ConfirmFileTransfer(IDS_FT_ASK_RENAME, IDS_FT_EVENT_RENAME, cmd.path, cmd.newPath);
        break;
      default: return;
    }
    if (!asked) return;
    const auto native = ftfs::NativePath(cmd.path);
    bool ok = false;
    if (native) {
      switch (cmd.op) {
        case ft::kCmdMkdir: ok = win::sys::MakeFolder(*native); break;
        case ft::kCmdRmdir: ok = win::sys::IsDirectoryNoFollow(*native) && DeletePath(*native); break;
        case ft::kCmdDelete: ok = win::sys::RemoveFile(*native); break;
        case ft::kCmdRename:
          if (const auto to = ftfs::NativePath(cmd.newPath)) ok = win::sys::RenameNoReplace(*native, *to);
          break;
        default: break;
      }
    }
    Send(ft::EncodeCommandResult(ft::ResultParamOf(cmd.op), ok, data));
  }

 private:
  vncClient& c_;
  vncFileTransferUi& ui_;
  vncFileTransfer::State& s_;
  bool writeFailed_ = false;
};

bool ReadAll(vncPayload& p, ft::Bytes& out, std::size_t n) {
  out.resize(n);
  return p.Read(out.data(), n);
}

}  // namespace

vncFileTransfer::vncFileTransfer(vncClient& client, vncFileTransferUi& ui)
    : client_(client), ui_(ui), s_(std::make_unique<State>()) {}

vncFileTransfer::~vncFileTransfer() { Finish(); }

void vncFileTransfer::SetAutoAccepted() { s_->autoAccepted = true; }
void vncFileTransfer::ClearAcceptAll() { s_->acceptAll = false; }

void vncFileTransfer::Forbid() {
  std::string version;
  {
    std::lock_guard<std::mutex> g(s_->versionMutex);
    version = s_->viewerVersion;
  }
  const bool oldViewer = version.empty() || std::strtod(version.c_str(), nullptr) < kMinForbidVersion;
  if (client_.GetSessionKind() == rfb::SessionKindFileTransferOnly || oldViewer) {
    client_.Kill();
    return;
  }
  client_.SetFileTransferPermission(-1);
  client_.LogSessionEvent(IDS_FT_FORBIDDEN, "", "");
}

bool vncFileTransfer::TakeIdentity() {
  State& s = *s_;
  if (s.sending || s.sendFile.IsOpen() || s.receiving || s.identityTaken) return true;
  if (!ClientHooks().OnInputDesktop()) return false;
  char name[256];
  if (!GetLoggedOnUserName(name, sizeof name) || name[0] == '\0') return false;
  const bool service = IsServiceMode();
  if (service && !BeginUserImpersonation()) return false;
  s.identityTaken = true;
  s.impersonating = service;
  s.identityTick = win::GetTickCount64();
  return true;
}

void vncFileTransfer::ReleaseIdentityIfIdle() {
  State& s = *s_;
  if (!s.identityTaken) return;  // the common case takes no lock: input is not held behind an update
  vncLockGuard g(client_.RegionLock());
  if (s.sending || s.sendFile.IsOpen() || s.receiving) return;
  if (win::GetTickCount64() - s.identityTick <= kIdentityKeepMs) return;
  if (s.impersonating) EndImpersonation();
  s.identityTaken = s.impersonating = false;
}

bool vncFileTransfer::Handle(const vncFileTransferHeader& h, vncPayload& p, bool permitted) {
  State& s = *s_;
  if (HalvekInfo* info = client_.SessionInfo()) {
    std::lock_guard<std::mutex> g(s.versionMutex);
    s.viewerVersion = info->GetInfoValue(kInfoKeyVersion);
  }
  const int permission = client_.GetFileTransferPermission();
  s.usable = TakeIdentity();
  s.allowed = permitted && permission == 1 && s.usable;
  ft::Header fh;
  fh.contentType = h.contentType;
  fh.param[0] = h.param[0];
  fh.param[1] = h.param[1];
  fh.size = h.size;
  fh.length = h.length;
  const std::uint16_t param = fh.OneByteParam();
  Handlers on(client_, ui_, s);
  const bool within = ft::WithinLimit(fh, ft::Dir::ToServed);
  if (!within && h.contentType != rfb::FtFilePacket)
    vnclog.Print(LL_ERROR, VNCLOG("file-transfer message %u of %u bytes is over its limit: not acted on"),
                 unsigned(h.contentType), h.length);
  ft::Bytes data;
  bool readFailed = false;

  switch (h.contentType) {
    case rfb::FtDirRequest:
      if (param == ft::kDirList && within) {
        if (!ReadAll(p, data, h.length)) return false;
        if (s.allowed && ft::IsPathText(AsText(data))) on.Directory(AsText(data));
      } else if (param == ft::kDirDrives && s.allowed) {
        const ft::Drive drives[] = {{'C', 'l'}};
        on.Send(ft::EncodeDriveList(drives));
      }
      break;
    case rfb::FtFileRequest:
      if (permission == 0 || !s.usable || !within) break;
      if (!ReadAll(p, data, h.length)) return false;
      if (permission == -1 || !permitted) break;
      if (!ft::IsPathText(AsText(data))) break;
      on.FileRequest(AsText(data), h.size == 1);
      break;
    case rfb::FtFileHeader:
      if (on.FileAnswer(h.size)) {
        if (!s.sender.joinable()) {
          s.wake = std::make_unique<vncCondition>(client_.RegionLock());
          s.sender = std::thread(&vncFileTransfer::SenderLoop, this);
        }
        s.wake->Signal();
      }
      break;
    case rfb::FtChecksums:
      if (permission == 0 || !s.usable || !s.sendFile.IsOpen() || s.sending || !within) break;
      if (!ReadAll(p, data, h.length)) return false;
      if (auto words = ft::DecodeChecksums(data)) {
        s.checksums = std::move(*words);
        s.checkPos = 0;
      }
      break;
    case rfb::FtFilePacket:
      if (permission == 0 || !s.usable) break;
      on.ReceiveFilePacket(h, p, readFailed);
      if (readFailed) return false;
      break;
    case rfb::FtEndOfFile:
      if (permission != 0 && s.usable && s.receiving) on.FinishFileReceive(!s.recvAbort);
      break;
    case rfb::FtAbort:
      if (s.receiving) {
        s.recvAbort = true;
        on.FinishFileReceive(false);
      } else if (s.sending) {
        s.sendAbort = true;
      } else {
        // An announced download the viewer gave up waiting for ends here; the message is answered
        // as when nothing runs (a reopened window's access question among them).
        if (s.sendFile.IsOpen()) on.DropDownload();
        if (param != 0) {
          on.Send(ft::EncodeAccess(permission == 1 && permitted && s.usable));
        } else {
          on.Send(ft::EncodeAbort(0, rfb::FtRefused));
        }
      }
      break;
    case rfb::FtUploadOffer: {
      if (permission == 0 || !s.usable || !within) break;
      std::uint8_t high[4];
      if (!ReadAll(p, data, h.length) || !p.Read(high, sizeof high)) return false;
      if (permission == -1 || !permitted) break;
      on.UploadOffer(data, ft::Size64(h.size, high));
      break;
    }
    case rfb::FtCommand: {
      if (!within || ft::DataLimit(fh, ft::Dir::ToServed) == 0) break;
      if (!ReadAll(p, data, h.length)) return false;
      if (!s.allowed) break;
      if (auto cmd = ft::DecodeCommand(fh, data)) on.Command(*cmd, data);
      break;
    }
    default:
      break;  // the viewer's own types, and those of other modules: dropped
  }
  return !on.WriteFailed();
}

void vncFileTransfer::SenderLoop() {
  vncLock& lock = client_.RegionLock();
  lock.Lock();
  while (!s_->stop) {
    if (!s_->sending) {
      s_->wake->Wait();
      continue;
    }
    if (client_.OutputBacklogged()) {
      s_->wake->WaitFor(vncClient::kBacklogRetryMs);  // the viewer takes what is buffered first
      continue;
    }
    Handlers(client_, ui_, *s_).SendFilePacket();
    // Between two blocks the protocol thread (an abort) and the update thread get their turn.
    lock.Unlock();
    std::this_thread::yield();
    lock.Lock();
  }
  lock.Unlock();
}

void vncFileTransfer::Finish() {
  // A block may be stuck in a send to a viewer that reads no more, holding the update lock: the
  // session is over, so its socket closes first.
  if (s_->sendingHint) client_.Kill();
  std::thread sender;
  {
    vncLockGuard g(client_.RegionLock());
    State& s = *s_;
    Handlers on(client_, ui_, s);
    if (s.receiving) {
      s.recvAbort = true;
      on.FinishFileReceive(false);
    }
    on.DropDownload();
    s.stop = true;
    if (s.wake) s.wake->Broadcast();
    sender = std::move(s.sender);
  }
  if (sender.joinable()) sender.join();
  if (s_->identityTaken && s_->impersonating) EndImpersonation();
  s_->identityTaken = s_->impersonating = false;
}

int vncFileTransfers::AskFileTransfer(vncClient& client) {
  const bool lumaro = IsLumaroMode();
  const int answer = ui_.AskAccess(client, lumaro ? kAskSecondsLumaro : kAskSeconds, lumaro);
  if (answer == 0) return 0;
  if (answer == 2) Of(client).SetAutoAccepted();
  return 2;  // accepted: the permission is settled for the session
}

bool vncFileTransfers::HandleFileTransfer(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload,
                                          bool permitted) {
  return Of(client).Handle(header, payload, permitted);
}

void vncFileTransfers::FinishFileTransfers(vncClient& client) {
  std::unique_ptr<vncFileTransfer> session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(&client);
    if (it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (session) session->Finish();
  ui_.Closed(client);  // a log window a paste of files opened has no transfer object
}

void vncFileTransfers::ReleaseFileTransferUser(vncClient& client) {
  vncFileTransfer* session = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(&client);
    if (it == sessions_.end()) return;
    session = it->second.get();  // removed only by this session's own protocol thread
  }
  session->ReleaseIdentityIfIdle();
}

vncFileTransfer& vncFileTransfers::Of(vncClient& client) {
  vncFileTransfer* made = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& slot = sessions_[&client];
    if (slot) return *slot;
    slot = std::make_unique<vncFileTransfer>(client, ui_);
    made = slot.get();
  }
  ui_.Opened(client, *made);
  return *made;
}
