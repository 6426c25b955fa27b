// The two file lists of the file-transfer window: drives and special folders, the local folder
// read from disk, the remote folder from the served side's listing packets, and their order.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "rfb/FileTransferMsg.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "res/Bitmaps.h"
#include "win/gdi/Gdi.h"
#include "win/sys/UserFolders.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"

namespace {

namespace ft = rfb::ft;
using namespace ftid;
using ftpaths::kDriveAttribute;
using ftpaths::kFileAttribute;
using ftpaths::kFolderAttribute;

// The same cap bounds the local read, the scan for selected rows and, in OnDirPacket, the queued
// files and folders taken together, so a listing that does not end cannot grow these vectors
// without limit.
constexpr std::size_t kMaxListed = 100000;  // entries of one listing shown
// These are positions in m_images, so they must match the order in which SetupLists adds the
// icons.
constexpr int kFolderImage = 0, kFileImage = 1, kDriveImage = 2;  // in the lists' image list
// The positions count: FolderOf maps entry 0 to the personal folder and entry 1 to the desktop,
// and entry 2 opens the network shares. For the remote side the text itself becomes the requested
// folder, such as "Desktop\".
constexpr const char* kSpecialItems[] = {"My Documents", "Desktop", "Network Favorites"};

std::string S(int id) { return LoadUiString(win::UINT(id)); }
// Index into m_items for a list control's id; an id other than kLocalList counts as the remote
// list.
int ListIndex(int list) { return list == kLocalList ? 0 : 1; }

// The result is never empty, and AddItem relies on that: a non-empty type is how it tells a drive
// from a special folder when it picks the icon.
const char* DriveTypeText(char type) {
  switch (type) {
    case 'f': return "Removable";
    case 'l': return "Local Disk";
    case 'n': return "Network";
    case 'c': return "CD-ROM";
    default: return "Unknown";
  }
}

// ListDrive cuts the name out of this form again, so the brackets and their inner spaces must
// change in both places.
std::string Bracketed(const std::string& name) { return "[ " + name + " ]"; }

// snprintf cuts the text to the buffer if the loaded string is long.
std::string CountText(int count) {
  char text[256];
  std::snprintf(text, sizeof text, " > %d %s", count, S(40240).c_str());
  return text;
}

}  // namespace

// Meant to run once per window, before rows are added: each call inserts the columns and stores a
// new image list in m_images, which FreeListImages later destroys.
void FileTransfer::SetupLists() {
  const char* names[] = {"Name", "Size", "Modified"};
  const int widths[] = {100, 74, 116};  // the time fits whole in the layer's font
  for (const int list : {kLocalList, kRemoteList}) {
    for (int c = 0; c < 3; ++c) {
      win::LVCOLUMN column;
      column.mask = win::LVCF_TEXT | win::LVCF_WIDTH | win::LVCF_SUBITEM;
      column.cx = widths[c];
      column.pszText = names[c];
      column.iSubItem = c;
      win::SendDlgItemMessage(m_hWnd, list, win::LVM_INSERTCOLUMN, win::WPARAM(c), reinterpret_cast<win::LPARAM>(&column));
    }
    // The first flag is the mask and the second the value, so the other extended styles keep their
    // state.
    win::SendDlgItemMessage(m_hWnd, list, win::LVM_SETEXTENDEDLISTVIEWSTYLE, win::LVS_EX_FULLROWSELECT,
                            win::LVS_EX_FULLROWSELECT);
  }
  // One image list of the three icons for both lists: a folder, a file, a drive.
  m_images = win::ImageList_Create(res::kListIconSize, res::kListIconSize, win::ILC_COLOR32 | win::ILC_MASK, 3, 0);
  for (const win::UINT id : {res::kFolderIconBitmap, res::kFileIconBitmap, res::kDriveIconBitmap}) {
    win::HBITMAP icon = res::LoadBitmap(id);
    // Pure magenta marks the transparent pixels. The image list holds its own copy of the icon, so
    // the bitmap can be deleted right after.
    win::ImageList_AddMasked(m_images, icon, win::RGB(0xFF, 0x00, 0xFF));
    if (icon != nullptr) win::DeleteObject(icon);
  }
  for (const int list : {kLocalList, kRemoteList})
    win::SendDlgItemMessage(m_hWnd, list, win::LVM_SETIMAGELIST, win::LVSIL_SMALL, reinterpret_cast<win::LPARAM>(m_images));
}

// Both controls let go of the shared image list before it is destroyed, so neither draws with a
// dead handle. A second call finds m_images null and does nothing.
void FileTransfer::FreeListImages() {
  if (m_images == nullptr) return;
  for (const int list : {kLocalList, kRemoteList})
    win::SendDlgItemMessage(m_hWnd, list, win::LVM_SETIMAGELIST, win::LVSIL_SMALL, 0);
  win::ImageList_Destroy(m_images);
  m_images = nullptr;
}

// Stored items and control rows are emptied together, because a row's index is also its index in
// m_items.
void FileTransfer::ClearList(int list) {
  m_items[std::size_t(ListIndex(list))].clear();
  win::SendDlgItemMessage(m_hWnd, list, win::LVM_DELETEALLITEMS, 0, 0);
}

int FileTransfer::ItemCount(int list) const { return int(m_items[std::size_t(ListIndex(list))].size()); }

// An index outside the list, such as -1 for no row, gives a default ListItem. The item is a copy,
// so it outlives a later ClearList.
FileTransfer::ListItem FileTransfer::ItemAt(int list, int index) const {
  const auto& items = m_items[std::size_t(ListIndex(list))];
  return index >= 0 && std::size_t(index) < items.size() ? items[std::size_t(index)] : ListItem{};
}

// LVM_GETNEXTITEM looks after the given row, so -1 starts at the top. With rows 2 and 5 selected,
// the calls give 2, 5 and then -1, which ends the loop. An index with no stored item ends it too.
std::vector<int> FileTransfer::SelectedItems(int list) const {
  std::vector<int> out;
  const win::HWND control = win::GetDlgItem(m_hWnd, list);
  for (win::LRESULT i = -1; out.size() < kMaxListed;) {
    i = win::SendMessage(control, win::LVM_GETNEXTITEM, win::WPARAM(i), win::LVNI_SELECTED);
    if (i < 0 || i >= ItemCount(list)) break;
    out.push_back(int(i));
  }
  return out;
}

// Appends to m_items and to the control in one step, which keeps their indices equal. Once the
// list holds kMaxListed items, further ones are dropped silently.
void FileTransfer::AddItem(int list, const ListItem& item) {
  auto& items = m_items[std::size_t(ListIndex(list))];
  if (items.size() >= kMaxListed) return;
  items.push_back(item);
  // The brackets go into the row's text only. The stored name stays bare, since FolderOf builds
  // paths from it and SelectQueued compares it.
  const bool bracketed = item.parent || (item.attributes & (kFolderAttribute | kDriveAttribute)) != 0;
  std::string name = bracketed ? Bracketed(item.name) : item.name;
  win::LVITEM row;
  row.mask = win::LVIF_TEXT | win::LVIF_PARAM | win::LVIF_IMAGE;
  row.iItem = int(items.size() - 1);
  // A drive (it has a type) shows the drive, a special folder, a folder and the parent the folder.
  const bool drive = (item.attributes & kDriveAttribute) != 0 && !item.type.empty();
  row.iImage = drive ? kDriveImage : bracketed ? kFolderImage : kFileImage;
  row.pszText = name.data();
  row.lParam = win::LPARAM(item.attributes);
  const win::HWND control = win::GetDlgItem(m_hWnd, list);
  const int at = int(win::SendMessage(control, win::LVM_INSERTITEM, 0, reinterpret_cast<win::LPARAM>(&row)));
  std::string size, date;
  // The second column holds a drive's type, the word "Folder" or a file's size. It stays empty for
  // a special folder, whose type is empty, and the date is filled for files alone.
  if ((item.attributes & kDriveAttribute) != 0) {
    size = item.type;
  } else if (item.parent || (item.attributes & kFolderAttribute) != 0) {
    size = "Folder";
  } else {
    size = ftpaths::SizeText(item.size);
    date = ftpaths::ListDateText(item.writeTime);
  }
  // LVM_SETITEMTEXT takes the row from its WPARAM, so this structure needs just the column and the
  // text.
  win::LVITEM sub;
  sub.iSubItem = 1;
  sub.pszText = size.data();
  win::SendMessage(control, win::LVM_SETITEMTEXT, win::WPARAM(at), reinterpret_cast<win::LPARAM>(&sub));
  sub.iSubItem = 2;
  sub.pszText = date.data();
  win::SendMessage(control, win::LVM_SETITEMTEXT, win::WPARAM(at), reinterpret_cast<win::LPARAM>(&sub));
}

// Moves the items out, sorts them and adds them again, so that rows and m_items get the same new
// order. The rows are new ones, so a selection made before is lost. The sort is stable: names that
// differ only in case keep the order they arrived in.
void FileTransfer::SortList(int list) {
  std::vector<ListItem> items = std::move(m_items[std::size_t(ListIndex(list))]);
  std::stable_sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) {
    // The parent entry ranks among the folders and is placed by its name; '.' is 0x2E, which comes
    // before digits and letters.
    const std::uint32_t aa = a.parent ? kFolderAttribute : a.attributes, ba = b.parent ? kFolderAttribute : b.attributes;
    return ftpaths::CompareItems(aa, a.name, ba, b.name) < 0;
  });
  ClearList(list);
  for (const ListItem& item : items) AddItem(list, item);
}

// Selects the rows whose exact name, case included, is the last element of a queued destination.
// For "C:\a\b.txt" that is the row "b.txt". It adds to the selection and clears nothing, and it
// needs the final row order, so it has to follow SortList.
void FileTransfer::SelectQueued(int list) {
  const auto& items = m_items[std::size_t(ListIndex(list))];
  const win::HWND control = win::GetDlgItem(m_hWnd, list);
  for (const QueueEntry& e : m_queue) {
    const std::string name = ftpaths::LastElement(e.destination);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].parent || items[i].name != name) continue;
      win::LVITEM state;
      // With the mask limited to the selected bit, a row's other state bits stay as they are.
      state.state = state.stateMask = win::LVIS_SELECTED;
      win::SendMessage(control, win::LVM_SETITEMSTATE, win::WPARAM(i), reinterpret_cast<win::LPARAM>(&state));
    }
  }
}

// The list and the combo box are filled side by side from the same names: the drive first, then
// the special folders with an empty type.
void FileTransfer::ListLocalDrives() {
  ClearList(kLocalList);
  win::SendDlgItemMessage(m_hWnd, kLocalDrives, win::CB_RESETCONTENT, 0, 0);
  // This machine has one drive: C:, its root folder.
  ListItem drive{"C:", kDriveAttribute, 0, 0, false, DriveTypeText('l'), ""};
  AddItem(kLocalList, drive);
  // Gives "[ C: ] - Local Disk". ListDrive reads the part in brackets and ignores the rest.
  const std::string entry = Bracketed(drive.name) + " - " + drive.type;
  win::SendDlgItemMessage(m_hWnd, kLocalDrives, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(entry.c_str()));
  for (const char* special : kSpecialItems) {
    AddItem(kLocalList, ListItem{special, kDriveAttribute, 0, 0, false, "", ""});
    const std::string text = Bracketed(special);
    win::SendDlgItemMessage(m_hWnd, kLocalDrives, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
  }
  win::SendDlgItemMessage(m_hWnd, kLocalDrives, win::CB_SETCURSEL, 0, 0);
}

// Bad entries are skipped and the others still shown. A packet that does not decode at all leaves
// the rows and the combo box as they were.
void FileTransfer::ListRemoteDrives(const std::vector<std::uint8_t>& data) {
  int skipped = 0;
  const auto drives = ft::DecodeDriveList(data, &skipped);
  if (skipped > 0) vnclog.Print(1, "File transfer: %d bad drive entries skipped\n", skipped);
  if (!drives) {
    vnclog.Print(1, "File transfer: a malformed drive list ignored\n");
    return;
  }
  ClearList(kRemoteList);
  win::SendDlgItemMessage(m_hWnd, kRemoteDrives, win::CB_RESETCONTENT, 0, 0);
  for (const ft::Drive& d : *drives) {
    ListItem drive{std::string{d.letter, ':'}, kDriveAttribute, 0, 0, false, DriveTypeText(d.type), ""};
    AddItem(kRemoteList, drive);
    const std::string entry = Bracketed(drive.name) + " - " + drive.type;
    win::SendDlgItemMessage(m_hWnd, kRemoteDrives, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(entry.c_str()));
  }
  // With m_legacy set, the drives are all that is offered.
  if (!m_legacy) {
    for (const char* special : kSpecialItems) {
      AddItem(kRemoteList, ListItem{special, kDriveAttribute, 0, 0, false, "", ""});
      const std::string text = Bracketed(special);
      win::SendDlgItemMessage(m_hWnd, kRemoteDrives, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
    }
  }
  win::SendDlgItemMessage(m_hWnd, kRemoteDrives, win::CB_SETCURSEL, 0, 0);
  // The listing is over, so the window stays busy only while m_total is above zero.
  m_busy = m_total > 0;
}

void FileTransfer::ListLocal(const std::string& folder) {
  namespace fs = std::filesystem;
  SetItemText(kLocalStatus, S(40086));
  ClearList(kLocalList);
  std::string home;
  // The home folder is looked up just for a text that starts with '~'. If none is found,
  // TypedLocalPath refuses the empty home.
  if (!folder.empty() && folder[0] == '~') GetUserFolder(CSIDL_PROFILE, home, true);
  const std::optional<std::string> typed = ftpaths::TypedLocalPath(folder, home);
  // A text that cannot be used becomes an empty string, which LocalFsPath refuses, so it ends in
  // the same branch as a folder that cannot be opened.
  const std::string shown = typed ? ftpaths::WithSeparator(*typed) : std::string();
  const std::optional<std::string> path = ftpaths::LocalFsPath(shown);
  std::error_code error;
  fs::directory_iterator it;
  // The overload with an error code reports a missing or unreadable folder through error instead
  // of throwing.
  if (path) it = fs::directory_iterator(*path, error);
  if (!path || error) {
    SetItemText(kLocalStatus, S(40087));
    return;
  }
  SetItemText(kLocalPath, shown);
  // The directory iterator leaves out "." and "..", so the parent row is added by hand. "C:\" has
  // no parent and gets none. The row is not part of count.
  if (ftpaths::ParentFolder(shown)) AddItem(kLocalList, ListItem{"..", kFolderAttribute, 0, 0, true, "", ""});
  int count = 0;
  for (; it != fs::directory_iterator() && std::size_t(count) < kMaxListed; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // The window's paths use the backslash as separator, so such a name would read as two path
    // elements.
    if (name.find('\\') != std::string::npos) {
      vnclog.Print(2, "File transfer: local name with a backslash not shown\n");
      continue;
    }
    struct stat st {};
    // stat follows symbolic links: a link to a folder is listed as a folder, and a link whose
    // target is gone is left out.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const bool isFolder = S_ISDIR(st.st_mode);
    AddItem(kLocalList, ListItem{name, isFolder ? kFolderAttribute : kFileAttribute, isFolder ? 0 : std::uint64_t(st.st_size),
                                 std::int64_t(st.st_mtime), false, "", ""});
    ++count;
  }
  SortList(kLocalList);
  SetItemText(kLocalStatus, CountText(count));
  SelectQueued(kRemoteList);
}

// The rows are shares, not the content of one folder, so the path field is emptied and GoUp then
// finds no parent. Each item carries its real path in share, which FolderOf opens instead of the
// name.
void FileTransfer::ListNetworkShares() {
  SetItemText(kLocalStatus, S(40086));
  ClearList(kLocalList);
  SetItemText(kLocalPath, "");
  int count = 0;
  for (const win::NetworkShare& share : win::DesktopNetworkShares()) {
    // A share whose path has no form in this window is left out, as FolderOf could not open it.
    if (!ftpaths::ShownLocalPath(share.path)) continue;
    AddItem(kLocalList, ListItem{share.name, kDriveAttribute, 0, 0, false, DriveTypeText('n'), share.path});
    ++count;
  }
  SortList(kLocalList);
  SetItemText(kLocalStatus, CountText(count));
}

// Sends the request and returns; the rows arrive later through OnDirPacket. The flags and the
// count are set before Send, so the answer meets a prepared state.
void FileTransfer::RequestRemote(const std::string& folder) {
  const std::string path = ftpaths::WithSeparator(folder);
  ClearList(kRemoteList);
  // The length is checked with the closing separator included. A path that is too long leaves the
  // list empty and m_busy unchanged.
  if (path.size() > ft::kMaxDirPath) {  // longer than a listing request may be
    SetItemText(kRemoteStatus, S(40257));
    return;
  }
  m_busy = true;
  m_listingRemote = true;
  m_remoteFirst = true;
  m_remoteCount = 0;
  Send(ft::EncodeDirRequest(path));
}

// Handles a drive list first, then the walk through queued folders, then the listing shown in the
// window. The last two arrive as one packet with the folder's path, then one per entry, then
// kDirEnd; m_queuedPathPending and m_remoteFirst mark that the path is still due.
void FileTransfer::OnDirPacket(const FtIncoming& m) {
  if (m.param == ft::kDirDriveList) {
    if (!m.overLimit) ListRemoteDrives(m.data);
    return;
  }
  if (m_listingQueued && !m_folders.empty()) {
    FolderEntry& folder = m_folders.front();
    // An empty or oversized packet means failure only in place of the path. Later on, an oversized
    // one is skipped as a bad record.
    const bool failed = m_queuedPathPending && (m.length == 0 || m.overLimit);
    if (m.param == ft::kDirEnd || failed) {
      // folder refers to the front entry, so its path must be used before pop_front removes that
      // entry.
      if (failed) History(S(40088) + " < " + folder.remote + " >");
      m_listingQueued = false;
      m_folders.pop_front();
      NextFolder();
      return;
    }
    if (m_queuedPathPending) {
      m_queuedPathPending = false;  // the resolved path is not needed
      return;
    }
    ft::DirEntry entry;
    const ft::RecordStatus status = m.overLimit ? ft::RecordStatus::Malformed : ft::DecodeDirRecord(m.data, entry);
    // Following the parent entry would lead the walk up and out of the chosen folder.
    if (status == ft::RecordStatus::Parent) return;
    if (status != ft::RecordStatus::Ok) {
      vnclog.Print(1, "File transfer: a bad listing record skipped\n");
      return;
    }
    // Entries beyond the cap are dropped, but the walk goes on until kDirEnd.
    if (m_queue.size() + m_folders.size() >= kMaxListed) return;
    // Subfolders go to the back of m_folders, so the tree is walked level by level. Folder paths
    // keep their closing '\', so names are simply appended: "C:\a\" and "b" give "C:\a\b\".
    if (entry.IsDirectory()) {
      m_folders.push_back({folder.remote + entry.name + "\\", folder.local + entry.name + "\\"});
    } else {
      m_queue.push_back({folder.remote + entry.name, folder.local + entry.name});
    }
    return;
  }
  if (!m_listingRemote) {
    vnclog.Print(2, "File transfer: a listing packet nobody asked for ignored\n");
    return;
  }
  // The order matters: SortList builds the rows anew, so the queued names can be selected only
  // after it.
  if (m.param == ft::kDirEnd) {
    m_listingRemote = false;
    SortList(kRemoteList);
    SetItemText(kRemoteStatus, CountText(m_remoteCount));
    SelectQueued(kRemoteList);
    m_busy = m_total > 0;
    return;
  }
  // The first packet holds the path of the listed folder, and an empty or oversized one ends the
  // listing as failed.
  if (m_remoteFirst) {
    m_remoteFirst = false;
    if (m.length == 0 || m.overLimit) {
      SetItemText(kRemoteStatus, S(40088));
      m_listingRemote = false;
      m_busy = m_total > 0;
      return;
    }
    std::string path(m.data.begin(), m.data.end());
    // Cuts the text at its first zero byte; without one, the whole text is kept.
    path = path.substr(0, path.find('\0'));
    // FolderOf and GoUp build the next paths from this field, so a request such as "Desktop\" has
    // to be replaced by the path the served side reports. With m_legacy the field is left alone.
    if (path.size() > 1 && !m_legacy) SetItemText(kRemotePath, path);
    SetItemText(kRemoteStatus, S(40089));
    return;
  }
  ft::DirEntry entry;
  const ft::RecordStatus status = m.overLimit ? ft::RecordStatus::Malformed : ft::DecodeDirRecord(m.data, entry);
  if (status == ft::RecordStatus::Parent) {
    // Shown as a row but not counted, as in the local list.
    AddItem(kRemoteList, ListItem{"..", kFolderAttribute, 0, 0, true, "", ""});
    return;
  }
  if (status != ft::RecordStatus::Ok) {
    vnclog.Print(1, "File transfer: a bad listing record skipped\n");
    return;
  }
  // The record's attributes are reduced to folder or file, and a folder's size is stored as 0.
  AddItem(kRemoteList, ListItem{entry.name, entry.IsDirectory() ? kFolderAttribute : kFileAttribute,
                                entry.IsDirectory() ? 0 : entry.size, ft::UnixFromFileTime(entry.writeTime), false, "", ""});
  // Counts valid entries, including those AddItem drops at its cap, so the status can tell of more
  // entries than there are rows.
  ++m_remoteCount;
}

// No value means the item leads nowhere: a file, a parent that does not exist, or a folder while
// the path field is empty. An empty string means a local item that should open but has no usable
// path; ListLocal then reports the failure.
std::optional<std::string> FileTransfer::FolderOf(Side side, const ListItem& item) {
  const std::string current = ItemText(side == Side::Local ? kLocalPath : kRemotePath);
  // Tested first because the parent also carries the folder attribute, and ".." would otherwise be
  // appended to the path.
  if (item.parent) return ftpaths::ParentFolder(current);
  if ((item.attributes & kDriveAttribute) != 0) {
    // A share's name is not a path, so its stored path decides.
    if (!item.share.empty() && side == Side::Local) {
      const auto shown = ftpaths::ShownLocalPath(item.share);
      return shown ? ftpaths::WithSeparator(*shown) : std::string();
    }
    if (item.name.size() == 2 && item.name[1] == ':') return item.name + "\\";
    // A special folder is requested from the served side by its bare name.
    if (side == Side::Remote) return item.name + "\\";
    // A special folder of this machine's logged-on user.
    int csidl = -1;
    // Another name leaves csidl at -1 and gives the empty string.
    if (item.name == kSpecialItems[0]) csidl = CSIDL_PERSONAL;
    if (item.name == kSpecialItems[1]) csidl = CSIDL_DESKTOPDIRECTORY;
    std::string folder;
    if (csidl < 0 || !GetUserFolder(csidl, folder, true)) return std::string();
    const auto shown = ftpaths::ShownLocalPath(folder);
    return shown ? ftpaths::WithSeparator(*shown) : std::string();
  }
  if ((item.attributes & kFolderAttribute) != 0 && !current.empty())
    return ftpaths::WithSeparator(current) + item.name + "\\";
  return std::nullopt;
}

// A local folder is read at once. A remote one is requested only when m_granted is set and nothing
// is under way; otherwise the action is dropped, not queued.
void FileTransfer::ListFromItem(Side side, int index) {
  const ListItem item = ItemAt(side == Side::Local ? kLocalList : kRemoteList, index);
  // The empty share tells the special item from a network share that happens to have the same
  // name.
  if (side == Side::Local && item.share.empty() && item.attributes == kDriveAttribute && item.name == kSpecialItems[2]) {
    ListNetworkShares();
    return;
  }
  const std::optional<std::string> folder = FolderOf(side, item);
  if (!folder) return;
  if (side == Side::Local) {
    ListLocal(*folder);
  } else if (!m_busy && m_granted) {
    RequestRemote(*folder);
  }
}

// Does for the combo box what ListFromItem does for a row, but has just the entry's text to work
// from.
void FileTransfer::ListDrive(Side side) {
  const int combo = side == Side::Local ? kLocalDrives : kRemoteDrives;
  const win::LRESULT at = win::SendDlgItemMessage(m_hWnd, combo, win::CB_GETCURSEL, 0, 0);
  char text[256] = {};
  if (at < 0 || win::SendDlgItemMessage(m_hWnd, combo, win::CB_GETLBTEXT, win::WPARAM(at),
                                        reinterpret_cast<win::LPARAM>(text)) <= 0)
    return;
  std::string entry = text;
  // In "[ C: ] - Local Disk" the closing mark is found at 4, so two characters from position 2
  // give "C:".
  const std::size_t open = entry.find("[ "), close = entry.find(" ]");
  if (open != 0 || close == std::string::npos) return;
  ListItem item{entry.substr(2, close - 2), kDriveAttribute, 0, 0, false, "", ""};
  if (side == Side::Local && item.name == kSpecialItems[2]) {
    ListNetworkShares();
    return;
  }
  const std::optional<std::string> folder = FolderOf(side, item);
  if (!folder) return;
  if (side == Side::Local) {
    ListLocal(*folder);
  } else if (!m_busy && m_granted) {
    // Empties the field so that the old folder does not stand there while the new drive is being
    // listed.
    SetItemText(kRemotePath, "");
    RequestRemote(*folder);
  }
}

// Starts from the text of the path field, not from the list: "C:\a\b\" gives "C:\a\", and at "C:\"
// nothing happens.
void FileTransfer::GoUp(Side side) {
  const std::string current = ItemText(side == Side::Local ? kLocalPath : kRemotePath);
  const std::optional<std::string> parent = ftpaths::ParentFolder(current);
  if (!parent) return;
  if (side == Side::Local) {
    ListLocal(*parent);
  } else {
    RequestRemote(*parent);
  }
}
