// The queues of the file-transfer window (what Send and Receive put in them, the folders a
// download lists first) and its commands on either machine: delete, new folder and rename.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "rfb/FileTransferMsg.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"

namespace {

namespace ft = rfb::ft;
using namespace ftid;
using ftpaths::kDriveAttribute;
using ftpaths::kFolderAttribute;

constexpr std::size_t kMaxQueue = 100000;  // entries of one transfer
constexpr int kMaxDepth = 64;              // folder levels sent
// These three bound what goes to the served side: kMaxDeletePath the full path of a delete,
// kMaxNewPath the full path a new folder or a rename would create. Local commands skip both
// checks. kMaxName bounds what can be typed in the name box, whichever side it is for.
constexpr std::size_t kMaxDeletePath = 260;
constexpr std::size_t kMaxNewPath = 248;
constexpr std::size_t kMaxName = 256;

std::string S(int id) { return LoadUiString(win::UINT(id)); }



// Exact, case-sensitive comparison: "Readme.txt" and "README.TXT" count as different names, so no
// overwrite question is asked for that pair.
bool SameName(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

// The result of the dialog is the answer Confirm hands on, and the callers keep it in m_overwrite:
// 1 yes for this item, 2 yes for it and the rest, 3 no for this item, 4 no and end the loop.
// Closing the dialog with Cancel counts as 3, so it refuses one item and the next one is asked
// about again.
win::LONG_PTR FtConfirmProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    const auto* q = reinterpret_cast<const FtQuestion*>(lParam);
    if (q != nullptr) {
      win::SetWindowText(hwnd, q->title.c_str());
      win::SetDlgItemText(hwnd, kConfirmText, q->text.c_str());
    }
    return 1;
  }
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  if (message != win::WM_COMMAND) return 0;
  switch (win::LOWORD(wParam)) {
    case kYes: win::EndDialog(hwnd, 1); return 1;
    case kYesAll: win::EndDialog(hwnd, 2); return 1;
    case kNo: case win::IDCANCEL: win::EndDialog(hwnd, 3); return 1;
    case kNoAll: win::EndDialog(hwnd, 4); return 1;
    default: return 0;
  }
}

// Works on the caller's FtQuestion through the pointer kept in DWLP_USER: title, label and
// starting name are read from it at the start, and the typed name is written back on OK. The
// question lives on AskName's stack, which holds because DialogBoxParam does not return before the
// dialog has ended.
win::LONG_PTR FtNameProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    const auto* q = reinterpret_cast<const FtQuestion*>(lParam);
    // The limit leaves out the terminator, which is why the buffer read at OK has kMaxName + 1
    // bytes: 256 characters and the closing zero.
    win::SendDlgItemMessage(hwnd, kNameEdit, win::EM_LIMITTEXT, kMaxName, 0);
    if (q != nullptr) {
      win::SetWindowText(hwnd, q->title.c_str());
      win::SetDlgItemText(hwnd, kNameLabel, q->text.c_str());
      win::SetDlgItemText(hwnd, kNameEdit, q->name.c_str());
    }
    win::SetFocus(win::GetDlgItem(hwnd, kNameEdit));
    // Zero tells the dialog manager that the focus has been set here. Returning 1, as
    // FtConfirmProc does, would let it move the focus to its own default control.
    return 0;
  }
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  if (message != win::WM_COMMAND) return 0;
  auto* q = reinterpret_cast<FtQuestion*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  switch (win::LOWORD(wParam)) {
    case win::IDOK: {
      char text[kMaxName + 1] = {};
      win::GetDlgItemText(hwnd, kNameEdit, text, int(sizeof text));
      if (q != nullptr) q->name = text;
      win::EndDialog(hwnd, 1);
      return 1;
    }
    case win::IDCANCEL:
      if (q != nullptr) q->name.clear();
      win::EndDialog(hwnd, 0);
      return 1;
    default:
      return 0;
  }
}

// Shows the question modally and returns 1 to 4. A dialog that could not be opened gives 0 or -1,
// which becomes 3: without an answer the item is left alone, and neither "all" choice is assumed
// for the rest.
int FileTransfer::Confirm(const std::string& title, const std::string& text) {
  FtQuestion question{title, text, ""};
  const win::INT_PTR answer = win::DialogBoxParam(&res::Module(), kConfirmDialog, m_hWnd, &FtConfirmProc,
                                                  reinterpret_cast<win::LPARAM>(&question));
  return answer >= 1 && answer <= 4 ? int(answer) : 3;
}

// An empty result stands for Cancel, for a dialog that did not open and for an empty box alike, so
// callers need one test, name.empty(), to give up.
std::string FileTransfer::AskName(const std::string& label, const std::string& initial) {
  FtQuestion question{S(40135), label, initial};
  if (win::DialogBoxParam(&res::Module(), kNameDialog, m_hWnd, &FtNameProc, reinterpret_cast<win::LPARAM>(&question)) != 1)
    return "";
  return question.name;
}

// Turns the selected rows into work and starts it. An upload is laid out completely here, with the
// folders walked on this machine. A download queues only the chosen files and puts its folders in
// m_folders, because their contents are known only to the served side; NextFolder asks for them
// before the first file is fetched.
void FileTransfer::BuildQueue(bool sending) {
  if (m_busy || !m_granted) return;
  const std::string local = ItemText(kLocalPath), remote = ItemText(kRemotePath);
  if (local.empty() || remote.empty()) return;
  const std::string localFolder = ftpaths::WithSeparator(local), remoteFolder = ftpaths::WithSeparator(remote);
  m_queue.clear();
  m_folders.clear();
  m_failedFiles = 0;
  m_overwrite = 1;
  const int source = sending ? kLocalList : kRemoteList, other = sending ? kRemoteList : kLocalList;
  // Names already shown on the receiving side. Only the folder on display is compared, so a clash
  // deeper inside a chosen folder raises no question here.
  std::vector<std::string> otherNames;
  for (int i = 0; i < ItemCount(other); ++i) otherNames.push_back(ItemAt(other, i).name);
  // Rows taken before any question, as in Delete.
  std::vector<ListItem> chosen;
  for (const int index : SelectedItems(source)) chosen.push_back(ItemAt(source, index));
  for (const ListItem& item : chosen) {
    if (item.parent || (item.attributes & kDriveAttribute) != 0 || item.name.empty()) continue;
    const bool folder = (item.attributes & kFolderAttribute) != 0;
    // After answer 2 the question is not asked again. Answer 3 skips its own item and leaves the
    // question open for the next clash. Answer 4 ends the loop, yet what was queued before it
    // still goes.
    if ((m_overwrite == 1 || m_overwrite == 3) && SameName(otherNames, item.name)) {
      const std::string text =
          sending ? ftpaths::Fill("%s < %s >\n%s", {S(folder ? 40253 : 40095), item.name, S(folder ? 40254 : 40116)})
                  : ftpaths::Fill("%s < %s >\n\n%s", {S(folder ? 40255 : 40095), item.name, S(folder ? 40254 : 40121)});
      m_overwrite = Confirm(S(sending ? 40117 : 40125), text);
      if (m_overwrite == 3) continue;
      if (m_overwrite == 4) break;
    }
    if (sending) {
      if (folder) {
        // The closing backslash on both paths is what marks an entry as a folder: UploadEntry
        // looks at the last character of the source and sends a new-folder command instead of a
        // file.
        QueueFolderTree(localFolder + item.name + "\\", remoteFolder + item.name + "\\");
      } else {
        m_queue.push_back({localFolder + item.name, remoteFolder + item.name});
      }
    } else if (folder) {
      m_folders.push_back({remoteFolder + item.name + "\\", localFolder + item.name + "\\"});
    } else {
      m_queue.push_back({remoteFolder + item.name, localFolder + item.name});
    }
  }
  // A download's folder counts as one here, whatever it holds. NextFolder counts again once the
  // folders are done.
  const int count = int(m_queue.size() + m_folders.size());
  if (count == 0) return;
  char status[256];
  std::snprintf(status, sizeof status, " > %d %s", count, S(40118).c_str());
  SetItemText(kLocalStatus, status);
  // The whole transfer state is set before StartEntry or NextFolder runs, since either can reach
  // FinishTransfer within the same call, and that resets m_busy, m_total and the layout.
  BusyLayout(true);
  m_sending = sending;
  m_stopRequested = false;
  m_busy = true;
  m_total = count;
  m_currentNumber = 0;
  if (sending) {
    History(ftpaths::Fill("%s %d %s", {S(40119), std::to_string(count), S(40120)}));
    m_current = m_queue.begin();
    StartEntry();
  } else {
    NextFolder();
  }
}

// A folder and, depth first, every file and folder below it; links to folders are not followed.
void FileTransfer::QueueFolderTree(const std::string& local, const std::string& remote) {
  namespace fs = std::filesystem;
  // One folder still to be read, with its path on both machines, each ending in a backslash. The
  // chosen folder has depth 0.
  struct Level {
    std::string local, remote;
    int depth;
  };
  std::vector<Level> pending{{local, remote, 0}};
  while (!pending.empty() && m_queue.size() < kMaxQueue) {
    // Copied, not referenced: the pop just below destroys the element, and the subfolders pushed
    // later may move the vector's storage.
    const Level level = pending.back();
    pending.pop_back();
    // The folder goes into the queue ahead of its contents, so the served side has been asked to
    // create it before the first file for it is offered. An empty or unreadable folder still gets
    // its entry.
    m_queue.push_back({level.local, level.remote});
    const std::optional<std::string> path = ftpaths::LocalFsPath(level.local);
    // A folder at depth 64 is queued itself but not read, so nothing below it is sent. This bounds
    // the walk together with kMaxQueue.
    if (!path || level.depth >= kMaxDepth) continue;
    std::error_code error;
    std::vector<std::string> files, folders;
    // An error ends the reading of this folder only. The names gathered before it are still
    // queued, and the other pending folders are still walked.
    for (fs::directory_iterator it(*path, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      // The paths are joined with backslashes, so a local name that contains one would read as a
      // folder and a name on the other side.
      if (name.find('\\') != std::string::npos) continue;
      struct stat st {};
      // lstat describes the link and not its target, so a link to a folder is not taken for a
      // folder and cannot lead the walk into a loop. Links are queued like files, and UploadEntry
      // checks what they open to. Sockets, pipes and devices are left out.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(name);
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        files.push_back(name);
      }
    }
    for (const std::string& f : files) {
      // The outer loop checks the limit only between folders; one folder with very many files
      // would otherwise run past it.
      if (m_queue.size() >= kMaxQueue) break;
      m_queue.push_back({level.local + f, level.remote + f});
    }
    // Reversed onto the stack, so the first folder is sent first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      pending.push_back({level.local + *it + "\\", level.remote + *it + "\\", level.depth + 1});
  }
}

// The folder phase of a download. It requests one listing, for the front of m_folders, and
// returns; when no folder is left it turns to the files in m_queue. A stop request is honoured on
// entry, before anything more is created or asked for.
void FileTransfer::NextFolder() {
  if (m_stopRequested) {
    FinishTransfer();
    return;
  }
  // A folder whose path the served side would not take fails alone: it would never answer it.
  while (!m_folders.empty() && m_folders.front().remote.size() > ft::kMaxDirPath) {
    History(S(40257) + " < " + m_folders.front().remote + " >");
    ++m_failedFiles;
    m_folders.pop_front();
  }
  if (!m_folders.empty()) {
    const FolderEntry& folder = m_folders.front();
    const std::optional<std::string> path = ftpaths::LocalFsPath(folder.local);
    std::error_code error;
    // create_directories returns false without an error when the folder already exists. Only false
    // together with an error is a failure, so downloading into an existing folder goes on.
    if (!path || (!std::filesystem::create_directories(*path, error) && error)) {
      History(ftpaths::Fill("%s < %s >", {S(40131), folder.local}));
      return;  // the transfer waits for Stop
    }
    // Both marks are set before the request is sent, so they are in place whenever its listing
    // arrives.
    m_listingQueued = true;
    m_queuedPathPending = true;
    Send(ft::EncodeDirRequest(folder.remote));
    return;
  }
  if (m_queue.empty()) {
    FinishTransfer();
    return;
  }
  // The total is taken afresh from m_queue, since folders no longer count. If BuildQueue announced
  // 3 for two files and a folder, and the queue holds 7 files by now, the count runs to 7.
  const int count = int(m_queue.size());
  char status[256];
  std::snprintf(status, sizeof status, " > %d %s", count, S(40118).c_str());
  SetItemText(kLocalStatus, status);
  History(ftpaths::Fill("%s %d %s", {S(40122), std::to_string(count), S(40123)}));
  m_busy = true;
  m_total = count;
  m_currentNumber = 0;
  m_current = m_queue.begin();
  StartEntry();
}

// Deletes the selection of the list used last. Local items go at once, one by one, and the folder
// is listed again at the end. Remote items are only commands here: m_deletesExpected counts the
// answers due, and OnCommandResult lists the folder again when the last one is in.
void FileTransfer::Delete() {
  const bool local = m_lastList == Side::Local;
  if (!local && (m_busy || !m_granted)) return;
  const int list = local ? kLocalList : kRemoteList;
  const std::string folder = ftpaths::WithSeparator(ItemText(local ? kLocalPath : kRemotePath));
  if (folder.size() <= 1) return;
  m_overwrite = 1;
  bool sent = false;
  // The rows are taken before the first question: a result arriving while a question is open
  // lists the folder again, and the rows behind the selection's indices change.
  std::vector<ListItem> chosen;
  for (const int index : SelectedItems(list)) chosen.push_back(ItemAt(list, index));
  for (const ListItem& item : chosen) {
    if (item.parent || (item.attributes & kDriveAttribute) != 0 || item.name.empty()) continue;
    const std::string path = folder + item.name;
    // A remote path of 260 characters still goes out; one of 261 is logged and skipped, and the
    // loop continues with the next item.
    if (path.size() > kMaxDeletePath && !local) {
      History(ftpaths::Fill("%s < %s >", {S(40257), path}));
      continue;
    }
    if (m_overwrite == 1 || m_overwrite == 3) {
      m_overwrite = Confirm(S(40125), ftpaths::Fill("%s\n\n< %s > ?\n", {S(local ? 40126 : 40129), item.name}));
      if (m_overwrite == 3) continue;
      if (m_overwrite == 4) break;
    }
    const bool isFolder = (item.attributes & kFolderAttribute) != 0;
    if (!local) {
      m_busy = true;
      // Counted before the command is sent, so that its answer finds the counter above zero;
      // OnCommandResult drops results when it is not.
      ++m_deletesExpected;
      sent = true;
      Send(ft::EncodeCommand({isFolder ? ft::kCmdRmdir : ft::kCmdDelete, path, ""}));
      continue;
    }
    const std::optional<std::string> fsPath = ftpaths::LocalFsPath(path);
    std::error_code error;
    // remove also returns false, without an error, when the file is already gone, and that is
    // reported as a failure too. The first local failure ends the loop, while the listing
    // afterwards shows what was deleted before it.
    const bool deleted = fsPath && (isFolder ? DeletePath(*fsPath) : std::filesystem::remove(*fsPath, error));
    if (!deleted) {
      History(ftpaths::Fill("%s < %s >", {S(40127), path}));
      break;
    }
    History(ftpaths::Fill("%s < %s > %s", {S(40095), path, S(40128)}));
  }
  if (local) {
    ListLocal(folder);
  } else if (!sent) {
    // Every item was skipped or refused: no answer will come that could end the busy state, so it
    // is ended here.
    m_busy = false;
  }
}

void FileTransfer::NewFolder() {
  const bool local = m_lastList == Side::Local;
  if (!local && (m_busy || !m_granted)) return;
  const std::string current = ItemText(local ? kLocalPath : kRemotePath);
  if (current.empty()) return;
  const std::string name = AskName(S(local ? 40130 : 40134), "");
  const std::string path = ftpaths::WithSeparator(current) + name;
  // An empty name means the question was cancelled. The text is checked with the whole path
  // joined, before either side sees it.
  if (name.empty() || !ft::IsPathText(path)) return;
  if (!local && path.size() > kMaxNewPath) {
    History(ftpaths::Fill("%s < %s >", {S(40257), path}));
    return;
  }
  if (!local) {
    // Stays set until the answer arrives, which keeps a second remote command from starting
    // meanwhile. OnCommandResult ends or carries on from there.
    m_busy = true;
    Send(ft::EncodeCommand({ft::kCmdMkdir, path, ""}));
    return;
  }
  const std::optional<std::string> fsPath = ftpaths::LocalFsPath(path);
  std::error_code error;
  // Unlike create_directories in NextFolder, false is a failure here even without an error: an
  // existing folder of that name was not created by this command, and the log line says so.
  if (fsPath && std::filesystem::create_directory(*fsPath, error)) {
    History(ftpaths::Fill("%s < %s > %s", {S(40132), path, S(40133)}));
  } else {
    History(ftpaths::Fill("%s < %s >", {S(40131), path}));
  }
  ListLocal(current);
}

void FileTransfer::Rename() {
  const bool local = m_lastList == Side::Local;
  if (!local && (m_busy || !m_granted)) return;
  const int list = local ? kLocalList : kRemoteList;
  const std::vector<int> selected = SelectedItems(list);
  // The row is read only when exactly one is selected; the empty item keeps selected[0] from being
  // touched on an empty selection.
  const ListItem item = selected.size() == 1 ? ItemAt(list, selected[0]) : ListItem{};
  if (selected.size() != 1 || item.parent || (item.attributes & kDriveAttribute) != 0) {
    win::MessageBox(m_hWnd, S(41901).c_str(), S(40135).c_str(), win::MB_OK | win::MB_ICONINFORMATION | win::MB_TOPMOST);
    return;
  }
  const std::string folder = ftpaths::WithSeparator(ItemText(local ? kLocalPath : kRemotePath));
  const std::string name = AskName(S(41900), item.name);
  const std::string from = folder + item.name, to = folder + name;
  if (name.empty() || name == item.name || !ft::IsPathText(to)) return;
  if (!local && to.size() > kMaxNewPath) {
    History(ftpaths::Fill("%s < %s >", {S(40257), to}));
    return;
  }
  if (!local) {
    // OnCommandResult splits the rename answer at its last star. With a new name "b*c" for "a", an
    // answer "a*b*c" would be read as "a*b" renamed to "c".
    if (name.find('*') != std::string::npos) {
      History(ftpaths::Fill("%s < %s >", {S(41904), name}));
      return;
    }
    m_busy = true;
    Send(ft::EncodeCommand({ft::kCmdRename, from, to}));
    return;
  }
  const std::optional<std::string> a = ftpaths::LocalFsPath(from), b = ftpaths::LocalFsPath(to);
  std::error_code error;
  if (a && b && !std::filesystem::exists(*b, error)) std::filesystem::rename(*a, *b, error);
  if (a && b && !error && std::filesystem::exists(*b, error)) {
    History(ftpaths::Fill("< %s > %s < %s >", {from, S(41902), to}));
  } else {
    History(ftpaths::Fill("%s < %s >", {S(41903), from}));
  }
  ListLocal(folder);
}

// The served side's answers to commands, told apart by m.param. A new-folder answer has two uses:
// with m_waitFolder set it moves the upload on, otherwise it belongs to the New Folder command.
void FileTransfer::OnCommandResult(const FtIncoming& m) {
  const bool ok = m.size != rfb::FtRefused;
  std::string data(m.data.begin(), m.data.end());
  // Cuts the text at its first zero byte. Without one, find gives npos and the whole text stays.
  data = data.substr(0, data.find('\0'));
  const std::string current = ItemText(kRemotePath);
  switch (m.param) {
    case ft::kResMkdir:
      if (m_waitFolder) {  // a folder of an upload: the upload goes on whatever the result
        m_waitFolder = false;
        NextEntry();
        return;
      }
      History(ok ? ftpaths::Fill("%s < %s > %s", {S(40109), data, S(40110)}) : ftpaths::Fill("%s < %s > %s", {S(40107), data, S(40108)}));
      if (ok) {
        RequestRemote(current);
      } else {
        // A refused command brings no new listing, so the busy state is settled here: it stays
        // only while a transfer is counted in m_total, which FinishTransfer sets back to zero.
        m_busy = m_total > 0;
      }
      return;
    case ft::kResRmdir:
    case ft::kResDelete:
      // Results beyond those expected are ignored, which also keeps the counter from going below
      // zero. With three deletes it runs 2, 1, 0, and the folder is listed once, at 0, whether or
      // not the deletes succeeded.
      if (m_deletesExpected <= 0) return;
      History(ok ? ftpaths::Fill("%s < %s > %s", {S(40095), data, S(40112)}) : ftpaths::Fill("%s < %s > %s", {S(40111), data, S(40108)}));
      if (--m_deletesExpected == 0) RequestRemote(current);
      return;
    case ft::kResRename: {
      const std::size_t star = data.rfind('*');
      // "old*new" gives the two names. Without a star the whole text is the old name and the new
      // one is empty; the npos test is needed because star + 1 would wrap to 0 and repeat the
      // whole text.
      const std::string from = data.substr(0, star), to = star == std::string::npos ? "" : data.substr(star + 1);
      History(ok ? ftpaths::Fill("< %s > %s < %s >", {from, S(41902), to}) : ftpaths::Fill("%s < %s > %s", {S(41903), from, S(40108)}));
      if (ok) {
        RequestRemote(current);
      } else {
        m_busy = m_total > 0;
      }
      return;
    }
    default:
      return;
  }
}
