// Served side of files through the clipboard. Every name from the viewer is one path element
// checked before it is joined to the paste folder; the clipboard list holds only items whose names
// the viewer can take back as they are.
#include "morvex/vncClipFiles.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "morvex/ClipFilesFolders.h"
#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientReader.h"
#include "morvex/vncFileTransferFs.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "res/resource.h"
#include "rfb/fileTransferConstants.h"
#include "win/core/RootFolder.h"
#include "win/display/ClipboardRead.h"
#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/ScreenWindows.h"
#include "win/sys/FolderTree.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"

namespace cf = rfb::clipfiles;

namespace vncClipFiles {
namespace {

constexpr const char* kTag = "remoto";
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxPastePath = 260;
constexpr unsigned kDescribeWaitMs = 500;     // for the clipboard owner's list of formats
constexpr std::size_t kMaxFormatsText = 500;  // of the log line

std::mutex seamLock;
UserReader userReader;             // guarded by seamLock
std::function<void()> pasteKeys;   // guarded by seamLock

bool Reply(vncClient& client, std::uint8_t content, std::uint16_t param, std::int32_t size, const std::string& data) {
  const std::vector<std::uint8_t> m = cf::Message(content, param, size, data);
  return client.SendToViewer(m.data(), m.size());
}

// mode 0711 for the service's folders: the console user, who uploads into its paste folders,
// passes through them without listing them.
bool EnsureOwnFolder(const std::string& path, unsigned mode = 0700) { return win::MakePrivateFolder(path, mode); }

// The account that uploads into the service's paste folders: the console's user.
void GiveToConsoleUser(const std::string& path) {
  if (!win::IsSuperuser()) return;
  win::SessionEntry entry;
  if (!win::QuerySessionUser(win::WTSGetActiveConsoleSessionId(), entry) || entry.uid == 0) return;
  const win::Token token = win::TokenForAccount(entry.uid);
  win::GiveToAccount(path, token.Uid(), token.Gid());
}

// Who holds the clipboard and what it offers, for the log of a changed clipboard.
void LogClipboardOwner(bool filesOwn) {
  const bool acting = IsImpersonating();
  clipfiles::Log(kTag, "portapapeles: suplantando=%d hdrop(suplantado)=%d hdrop(propio)=%d", acting ? 1 : 0,
                 acting && filesOwn ? 1 : 0, filesOwn ? 1 : 0);
  win::ClipboardDescription owner;
  if (!win::DescribeScreenClipboard(kDescribeWaitMs, owner)) return;
  std::string formats;
  for (const std::string& f : owner.formats) {
    if (formats.size() + f.size() + 1 > kMaxFormatsText) break;
    formats += f + " ";
  }
  std::string image;
  if (owner.ownerPid != 0) win::QueryFullProcessImageName(owner.ownerPid, image);
  clipfiles::Log(kTag, "formatos: %s| dueno: pid=%lu %s", formats.c_str(), (unsigned long)owner.ownerPid,
                 image.c_str());
}

// The names with their modification times: the same files copied again compare equal.
std::vector<std::pair<std::string, std::int64_t>> Stamped(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name, win::InspectPath(name, true).modified);
  return out;
}

}  // namespace

void PressCtrlV() {
  std::function<void()> press;
  {
    std::lock_guard<std::mutex> g(seamLock);
    press = pasteKeys;
  }
  if (press) {
    press();
    return;
  }
  const win::BYTE ctrlScan = win::BYTE(win::MapVirtualKeyA(win::VK_CONTROL, 0));
  const win::BYTE vScan = win::BYTE(win::MapVirtualKeyA('V', 0));
  win::keybd_event(win::VK_CONTROL, ctrlScan, 0, 0);
  win::keybd_event('V', vScan, 0, 0);
  win::keybd_event('V', vScan, win::KEYEVENTF_KEYUP, 0);
  win::keybd_event(win::VK_CONTROL, ctrlScan, win::KEYEVENTF_KEYUP, 0);
}

// With no window or one of this program in front, the keys go to the window under the pointer:
// its top-level window comes to the front when it is another program's.
void BringPointersWindowForward() {
  const win::HWND front = win::GetForegroundWindow();
  if (front != nullptr && front != win::GetDesktopWindow() && !win::IsWindowOfThisProcess(front)) return;
  win::POINT at{};
  if (!win::GetCursorPos(&at)) return;
  const win::HWND under = win::WindowFromPoint(at);
  if (under == nullptr || under == win::GetDesktopWindow()) return;
  const win::HWND top = win::GetAncestor(under, win::GA_ROOT);
  if (top != nullptr && !win::IsWindowOfThisProcess(top)) win::SetForegroundScreenWindow(top);
}

void SetUserReader(UserReader reader) {
  std::lock_guard<std::mutex> g(seamLock);
  userReader = std::move(reader);
}

void SetPasteKeys(std::function<void()> press) {
  std::lock_guard<std::mutex> g(seamLock);
  pasteKeys = std::move(press);
}

std::string PasteBaseFolder() {
  if (IsServiceMode() && win::IsSuperuser()) {
    const std::filesystem::path data = win::GetRootArea(win::RootArea::ProgramData);
    if (data.empty() || data.string().size() > 220) return {};
    const std::string orvane = data.string() + "/Orvane";
    if (!EnsureOwnFolder(orvane, 0711)) return {};
    return orvane + "/Pegar";
  }
  const std::string temp = win::GetTempPath();
  if (temp.empty() || temp.size() > 220) return {};
  return temp + "HalvekPegar";
}

std::string CreatePasteFolder(vncClient& client, bool permitted) {
  if (!permitted) return {};
  const std::string base = PasteBaseFolder();
  if (base.empty() || !EnsureOwnFolder(base, IsServiceMode() && win::IsSuperuser() ? 0711 : 0700)) return {};
  const auto now = std::chrono::system_clock::now();
  clipfiles::RemoveOldPasteFolders(base, now);
  std::string folder = clipfiles::MakeTimeNamedFolder(base, now);
  if (folder.empty()) return {};
  GiveToConsoleUser(folder);
  client.ClipFiles().pasteFolder = folder;
  return folder;
}

void PasteFileList(vncClient& client, const std::string& data, bool press, bool permitted) {
  vncClient::ClipFilesState& state = client.ClipFiles();
  if (!permitted || state.pasteFolder.empty()) return;
  std::vector<std::string> files;
  for (const std::string& name : cf::ParsePasteList(data)) {
    const std::string full = state.pasteFolder + "/" + name;
    if (full.size() < kMaxPastePath && win::InspectPath(full, false).kind != win::NodeInfo::Kind::None)
      files.push_back(full);
  }
  if (files.empty()) return;
  vncServer* server = client.Server();
  if (server == nullptr) return;
  server->UpdateLocalClipFiles(files);
  // These are the viewer's own files: the next query does not offer them back.
  std::vector<std::string> now;
  std::uint64_t sequence = 0;
  server->LocalClipFiles(now, sequence);
  state.offered = true;
  state.offeredSequence = sequence;
  state.offeredFiles = Stamped(files);
  clipfiles::Log(kTag, "pegar: %d elemento(s) en el portapapeles, pegar=%d", int(files.size()), press ? 1 : 0);
  if (press) BringPointersWindowForward();
  if (press && client.IsKeyboardAllowed() && server->InputsEnabled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the clipboard's new owner settles
    PressCtrlV();
    vnclog.Print(9, VNCLOG("Orvane: %d elemento(s) pegados en %s"), int(files.size()), state.pasteFolder.c_str());
  }
}

bool ListClipboardFiles(const std::string& full, const std::string& relative, cf::ClipboardListWriter& list,
                        int depth) {
  const win::NodeInfo node = win::InspectPath(full, depth == 0);
  if (node.kind == win::NodeInfo::Kind::None) return true;  // unreadable: skipped
  if (node.kind == win::NodeInfo::Kind::Folder) {
    if (!list.AddFolder(relative)) return false;
    // Deeper than the walk goes: "too much" tells the viewer, a cut tree would not.
    if (depth >= kMaxDepth) return win::FolderNames(full, 0).empty();
    const std::vector<std::string> names = win::FolderNames(full, cf::kMaxItems);
    if (names.size() > cf::kMaxItems) return false;  // more than the list may ever hold
    for (const std::string& name : names) {
      if (!cf::IsSafeName(name)) continue;  // a name the viewer could not recreate as it is
      if (!ListClipboardFiles(full + "/" + name, relative + "\\" + name, list, depth + 1)) return false;
    }
    return true;
  }
  // The viewer asks for it with a download request, in the file transfer's own form of paths.
  const std::string wire = ftfs::WirePath(full);
  const bool oneLine = std::none_of(wire.begin(), wire.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (node.kind != win::NodeInfo::Kind::File || wire.size() > cf::kMaxFullPathBytes || !oneLine) return true;
  return list.AddFile(relative, wire, node.size);
}

void SendClipboardFileList(vncClient& client, bool permitted) {
  vncServer* server = client.Server();
  const int mode = server != nullptr ? server->FileTransferMode() : 0;
  if (mode == 0 || !permitted || server == nullptr) {
    Reply(client, rfb::FtClipboardFilesList, cf::kReasonNone, rfb::FtRefused, {});
    return;
  }
  vncClient::ClipFilesState& state = client.ClipFiles();
  std::vector<std::string> names;
  std::uint64_t sequence = 0;
  server->LocalClipFiles(names, sequence);
  const bool changed = !state.offered || sequence != state.offeredSequence;
  if (changed) LogClipboardOwner(!names.empty());
  std::uint32_t result = 0;
  if (!changed) {
    names.clear();
  } else if (names.empty()) {
    UserReader reader;
    {
      std::lock_guard<std::mutex> g(seamLock);
      reader = userReader;
    }
    if (IsServiceMode() && reader) {
      result = 0x80004005;
      reader(names, result);
      clipfiles::Log(kTag, "lectura OLE (como el usuario): hr=%08lx archivos=%d", (unsigned long)result,
                     int(names.size()));
    }
  }
  // Offered once: the same files copied again (same names, same times) are not offered again.
  std::vector<std::pair<std::string, std::int64_t>> files;
  if (!names.empty()) {
    files = Stamped(names);
    if (state.offered && files == state.offeredFiles) {
      names.clear();
      state.offeredSequence = sequence;
    }
  }
  if (changed || !names.empty())
    clipfiles::Log(kTag, "consulta: secuencia=%lu ultima=%lu archivos=%d hdrop=%d", (unsigned long)sequence,
                   (unsigned long)state.offeredSequence, int(names.size()), names.empty() ? 0 : 1);
  if (!names.empty()) {
    state.offered = true;
    state.offeredSequence = sequence;
    state.offeredFiles = std::move(files);
  }
  cf::ClipboardListWriter list;
  std::uint16_t reason = cf::kReasonNone;
  for (std::string name : names) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    const std::string top = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!cf::IsSafeName(top)) continue;  // the root, or a name the viewer could not take
    if (!ListClipboardFiles(name, top, list)) {
      reason = cf::kReasonTooMuch;
      break;
    }
  }
  const std::string text = reason == cf::kReasonNone ? list.Text() : std::string();
  if (!text.empty() || reason != cf::kReasonNone)
    clipfiles::Log(kTag, "respuesta: resultado=%08lx motivo=%d bytes=%d (FT servidor=%d cliente=%d)",
                   (unsigned long)result, reason, int(text.size()), mode, client.GetFileTransferPermission());
  if (!text.empty()) client.LogSessionEvent(IDS_CLIPFILES_SENT_EVENT, {}, {});
  Reply(client, rfb::FtClipboardFilesList, reason, text.empty() ? rfb::FtRefused : 0, text);
}

bool Handle(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload, bool permitted,
            bool& goOn) {
  goOn = true;
  switch (header.contentType) {
    case rfb::FtPasteFolderRequest: {
      const std::string folder = CreatePasteFolder(client, permitted);
      // The uploads into it name it as file transfer does ("C:\...").
      Reply(client, rfb::FtPasteFolderReply, 0, folder.empty() ? rfb::FtRefused : 0,
            folder.empty() ? std::string() : ftfs::WirePath(folder));
      return true;
    }
    case rfb::FtPasteList: {
      if (header.length > cf::kMaxPasteListLength) {
        vnclog.Print(LL_ERROR, VNCLOG("paste list of %u bytes is over the limit - client disconnected"),
                     header.length);
        goOn = false;
        return true;
      }
      std::string data(header.length, '\0');
      if (!payload.Read(data.data(), data.size())) {
        goOn = false;
        return true;
      }
      // The one-byte form: byte 2 is the flag and byte 3 zero, read together.
      const bool press = (header.param[0] | header.param[1] << 8) == 1;
      PasteFileList(client, data, press, permitted);
      return true;
    }
    case rfb::FtClipboardFilesQuery:
      SendClipboardFileList(client, permitted);
      return true;
    default:
      return false;
  }
}

}  // namespace vncClipFiles
