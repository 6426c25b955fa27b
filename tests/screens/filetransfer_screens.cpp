// The viewer's file-transfer window (dialog 1076): just opened, during a download with both
// folders listed, and after the served side refused file transfer; and its two small dialogs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "res/Resources.h"
#include "rfb/FileTransferMsg.h"
#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

namespace ft = rfb::ft;
using namespace ftid;

// A served side's message as the reading thread hands it over.
FtIncoming Incoming(const std::vector<std::uint8_t>& message, std::uint32_t highSize = 0) {
  // The span has a fixed extent, so the 12 passed here must equal sz_FileTransferMsg, and the
  // message must hold at least that many bytes.
  const ft::Header h = ft::Header::Parse(std::span<const std::uint8_t, rfb::sz_FileTransferMsg>(message.data(), 12));
  FtIncoming m;
  m.contentType = h.contentType;
  m.param = h.OneByteParam();
  m.size = h.size;
  m.length = h.length;
  // The payload length comes from the header, not from the vector's size: the message must hold
  // that many bytes after the first 12, and bytes beyond them are left out.
  m.data.assign(message.begin() + 12, message.begin() + 12 + ft::DataBytes(h));
  m.highSize = highSize;
  return m;
}

// Dispatches what is already queued on this thread without waiting for more. The limit of 1000
// messages ends the loop even if handling one message keeps queuing another.
void Pump() {
  win::MSG msg;
  for (int i = 0; i < 1000 && win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE); ++i) win::DispatchMessage(&msg);
}

// Makes one row for a remote listing. The attribute is the Windows directory bit (0x10) or archive
// bit (0x20), and the fixed write time is 16:13:20 UTC, the minute also named in the header of the
// setup.exe download.
ft::DirEntry Entry(const std::string& name, bool folder, std::uint64_t size) {
  ft::DirEntry e;
  e.name = name;
  e.attributes = folder ? 0x10 : 0x20;
  e.size = size;
  e.writeTime = ft::FileTimeFromUnix(1718900000);
  return e;
}

// The window with the access granted, a local folder of a few files and a remote listing.
struct Scene {
  // The order of these members matters: conn refers to ui and transfer refers to conn, so they are
  // built in this order and destroyed in the reverse one.
  viewertest::RecordingUi ui;
  ClientConnection conn{VNCOptions{}, 0, "192.0.2.10", 5900, ui};
  FileTransfer transfer{conn};
  // Stays null when the dialog could not be created; each scene checks it before going on.
  win::HWND hwnd = nullptr;
  std::string folder;

  explicit Scene(bool grant) {
    char pattern[] = "/tmp/halvek-ftscreen-XXXXXX";
    // mkdtemp replaces the X characters in pattern itself, which is why the array is writable and
    // is read again as the result.
    folder = ::mkdtemp(pattern) != nullptr ? pattern : "";
    // The dialog is given the address of the transfer member, so a Scene must stay where it was
    // built for as long as its window exists.
    hwnd = win::CreateDialogParam(&res::Module(), kDialog, nullptr, &FileTransfer::DialogProc,
                                  reinterpret_cast<win::LPARAM>(&transfer));
    if (hwnd == nullptr) return;
    win::SetWindowText(hwnd, " File Transfer with <office-pc>  -  Halvek Remote");
    // Sending the timer message runs its handler at once, so the question precedes the answer
    // delivered next without waiting for a real timer.
    win::SendMessage(hwnd, win::WM_TIMER, 3333, 0);  // the access question
    transfer.Deliver(Incoming(ft::EncodeAccess(grant)));
    Pump();
    // A refused session ends its setup here, with no drive list delivered.
    if (!grant) return;
    transfer.Deliver(Incoming(ft::EncodeDriveList(std::vector<ft::Drive>{{'C', 'l'}, {'D', 'c'}})));
    Pump();
  }
  // The window goes first, while transfer, whose address it was given, still exists: members are
  // destroyed only after this body ends. The error_code form keeps a failed removal from throwing
  // out of the destructor.
  ~Scene() {
    if (hwnd != nullptr) win::DestroyWindow(hwnd);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // Fills both sides by the route a user takes: a path is put in its field and IDOK is sent. The
  // local files really exist on disk, while the remote listing is played as messages in the order
  // path, records, end.
  void ListBoth() {
    std::filesystem::create_directories(folder + "/Reports");
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"budget 2024.xlsx", 48213}, {"notes.txt", 912}, {"photo.jpg", 2500000}}) {
      // The temporary stream closes at the end of this statement, so each file has its full size
      // before the local folder is listed.
      std::ofstream(folder + "/" + name) << std::string(size, 'x');
    }
    win::SetDlgItemText(hwnd, kLocalPath, (*ftpaths::ShownLocalPath(folder) + "\\").c_str());
    win::SendMessage(hwnd, win::WM_COMMAND, win::IDOK, 0);
    win::SetDlgItemText(hwnd, kRemotePath, "C:\\Users\\ana\\Documents\\");
    // The change notice for the remote field is sent by hand before the second IDOK; the first
    // IDOK followed the local path.
    win::SendMessage(hwnd, win::WM_COMMAND, win::MAKEWPARAM(kRemotePath, win::EN_CHANGE), 0);
    win::SendMessage(hwnd, win::WM_COMMAND, win::IDOK, 0);
    transfer.Deliver(Incoming(ft::EncodeDirPath("C:\\Users\\ana\\Documents\\")));
    for (const ft::DirEntry& e : {Entry("..", true, 0), Entry("Invoices", true, 0), Entry("setup.exe", false, 3145728),
                                  Entry("report.pdf", false, 734003), Entry("readme.txt", false, 1024)})
      transfer.Deliver(Incoming(*ft::EncodeDirRecord(e)));
    transfer.Deliver(Incoming(ft::EncodeDirEnd()));
    Pump();
  }
};

}  // namespace

// Shows the state the constructor leaves after a grant: the drive list has been delivered, but no
// folder has been asked for on either side.
HALVEK_SCREEN(viewer_filetransfer_empty) {
  Scene s(true);
  if (s.hwnd == nullptr) return;
  ctx.Capture(s.hwnd, "viewer_filetransfer_empty");
}

// Plays a download up to its middle: select the row, send the receive command, then deliver the
// file header and some of the blocks. No end of file is delivered, so the transfer is still under
// way when the picture is taken.
HALVEK_SCREEN(viewer_filetransfer_transfer) {
  Scene s(true);
  if (s.hwnd == nullptr) return;
  s.ListBoth();
  // "setup.exe" (the last row) received: its announcement, then about a third of its blocks.
  win::LVITEM state;
  // The mask names the bits to change, so only the selected bit is touched.
  state.state = state.stateMask = win::LVIS_SELECTED;
  // Index 4 counts rows as shown, not as delivered: setup.exe came third, and is last once the
  // names are in order (.., Invoices, readme.txt, report.pdf, setup.exe). Adding or renaming an
  // entry in ListBoth can move it.
  win::SendDlgItemMessage(s.hwnd, kRemoteList, win::LVM_SETITEMSTATE, 4, reinterpret_cast<win::LPARAM>(&state));
  win::SendMessage(s.hwnd, win::WM_COMMAND, kReceive, 0);
  // The same size as the setup.exe entry in ListBoth, so the listing and the announcement agree.
  constexpr std::uint64_t kSize = 3145728;
  s.transfer.Deliver(Incoming(*ft::EncodeFileHeader("C:\\Users\\ana\\Documents\\setup.exe,06/20/2024 16:13", kSize)));
  Pump();
  const std::vector<std::uint8_t> block(8192, 0x5A);
  // 128 blocks of 8192 bytes make 1048576, exactly a third of kSize.
  for (int i = 0; i < 128; ++i) {
    s.transfer.Deliver(Incoming(*ft::EncodeBlock(block, false, std::nullopt)));
    // Drains the queue after every fourth block (i = 3, 7, up to 127), so messages do not pile up
    // over the whole run.
    if (i % 4 == 3) Pump();
  }
  Pump();
  ctx.Capture(s.hwnd, "viewer_filetransfer_transfer");
}

// The local drive list opened over the window, the current drive highlighted.
HALVEK_SCREEN(viewer_filetransfer_drives_open) {
  Scene s(true);
  if (s.hwnd == nullptr) return;
  s.ListBoth();
  const win::HWND drives = win::GetDlgItem(s.hwnd, kLocalDrives);
  win::SendMessage(drives, win::CB_SHOWDROPDOWN, win::TRUE, 0);
  // The open list is a window of its own, so a capture of the dialog alone would not include it.
  ctx.CaptureTogether({s.hwnd, screens::OpenComboList()}, "viewer_filetransfer_drives_open");
  win::SendMessage(drives, win::CB_SHOWDROPDOWN, win::FALSE, 0);
}

// A long remote folder scrolled down by its bar, a row picked there, and part of the remote path
// selected in its field.
HALVEK_SCREEN(viewer_filetransfer_scrolled) {
  Scene s(true);
  if (s.hwnd == nullptr) return;
  s.ListBoth();
  const std::string path = "C:\\Users\\ana\\Documents\\Archive\\";
  win::SetDlgItemText(s.hwnd, kRemotePath, path.c_str());
  win::SendMessage(s.hwnd, win::WM_COMMAND, win::MAKEWPARAM(kRemotePath, win::EN_CHANGE), 0);
  win::SendMessage(s.hwnd, win::WM_COMMAND, win::IDOK, 0);
  // The new folder is answered in the same order as in ListBoth: path, records, end.
  s.transfer.Deliver(Incoming(ft::EncodeDirPath(path)));
  s.transfer.Deliver(Incoming(*ft::EncodeDirRecord(Entry("..", true, 0))));
  for (int i = 1; i <= 40; ++i) {
    // The leading zero keeps name order equal to number order: "scan 02.pdf" sorts before "scan
    // 10.pdf", which "scan 2.pdf" would not.
    const std::string name = "scan " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pdf";
    s.transfer.Deliver(Incoming(*ft::EncodeDirRecord(Entry(name, false, 40000u * static_cast<unsigned>(i)))));
  }
  s.transfer.Deliver(Incoming(ft::EncodeDirEnd()));
  Pump();
  const win::HWND list = win::GetDlgItem(s.hwnd, kRemoteList);
  for (int i = 0; i < 3; ++i) win::SendMessage(list, win::WM_VSCROLL, win::SB_PAGEDOWN, 0);
  win::LVITEM state;
  state.state = state.stateMask = win::LVIS_SELECTED;
  // Read after the scrolling, so that row top + 2 is chosen relative to what is now in view,
  // however many rows a page holds.
  const int top = static_cast<int>(win::SendMessage(list, win::LVM_GETTOPINDEX, 0, 0));
  win::SendMessage(list, win::LVM_SETITEMSTATE, static_cast<win::WPARAM>(top + 2), reinterpret_cast<win::LPARAM>(&state));
  const win::HWND field = win::GetDlgItem(s.hwnd, kRemotePath);
  // An edit control normally hides its selection while it lacks the focus, so the focus is set
  // before the range.
  win::SetFocus(field);
  const std::size_t from = path.find("Documents");
  // The end is exclusive: "Documents" starts at 13 and has 9 letters, so the range is 13 to 22.
  win::SendMessage(field, win::EM_SETSEL, from, static_cast<win::LPARAM>(from + 9));
  Pump();
  ctx.Capture(s.hwnd, "viewer_filetransfer_scrolled");
}

// Passing false delivers a refusal as the access answer, and the constructor stops there.
HALVEK_SCREEN(viewer_filetransfer_refused) {
  Scene s(false);
  if (s.hwnd == nullptr) return;
  ctx.Capture(s.hwnd, "viewer_filetransfer_refused");
}

// The overwrite question (225) with a long name, and the name dialog (159).
HALVEK_SCREEN(viewer_filetransfer_questions) {
  const bool es = ctx.Language() == "es";
  FtQuestion confirm{es ? "Aviso de transferencia de archivos" : "File Transfer Warning",
                      es ? "Archivo < Informe trimestral de ventas 2024 - versión final.xlsx >\nya existe en el "
                           "equipo remoto.\n¿Desea reemplazarlo?"
                         : "File < Quarterly sales report 2024 - final version.xlsx >\nalready exists on the Remote "
                           "Machine.\nDo you want to replace it?",
                     ""};
  // The dialog gets the address of confirm, so that object has to outlive the window.
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), kConfirmDialog, nullptr, &FtConfirmProc,
                                          reinterpret_cast<win::LPARAM>(&confirm));
  // A dialog that could not be created only skips its own picture; the name dialog below is still
  // tried.
  if (hwnd != nullptr) {
    win::ShowWindow(hwnd, win::SW_SHOW);
    ctx.Capture(hwnd, "viewer_filetransfer_confirm");
    win::DestroyWindow(hwnd);
  }
  FtQuestion name{es ? "Transferencia de archivos" : "File Transfer",
                  es ? "Escriba el nombre de la nueva carpeta remota:" : "Please enter new remote folder name:",
                  es ? "Copias de seguridad" : "Backups"};
  hwnd = win::CreateDialogParam(&res::Module(), kNameDialog, nullptr, &FtNameProc,
                                reinterpret_cast<win::LPARAM>(&name));
  if (hwnd != nullptr) {
    win::ShowWindow(hwnd, win::SW_SHOW);
    ctx.Capture(hwnd, "viewer_filetransfer_name");
    win::DestroyWindow(hwnd);
  }
}
