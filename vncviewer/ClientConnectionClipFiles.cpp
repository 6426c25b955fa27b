// The connection's side of files through the clipboard: message 7 handed to the two objects, and
// the window thread's keys, clicks, focus and timers that start or drive them.
#include "vncviewer/ClientConnection.h"

#include "rfb/fileTransferConstants.h"
#include "vncviewer/support/CopyFilesReceiver.h"
#include "vncviewer/Exception.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/PasteFilesSender.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/ui/Messages.h"

bool ClientConnection::PasteSenderBusy() { return m_pasteSender->Active(); }
bool ClientConnection::CopyReceiverBusy() { return m_copyReceiver->Active(); }

bool ClientConnection::FileTransferBusy() {
  return m_pFileTransfer != nullptr && m_pFileTransfer->WindowOpen();  // busy only while its window is open
}

bool ClientConnection::TakeClipFilesMessage(const FileTransferHeader& h) {
  switch (h.contentType) {
    case rfb::FtPrivacyState: case rfb::FtRebootResult: case rfb::FtMonitorInfo: case rfb::FtToolResult:
      return false;
    default:
      break;
  }
  rfb::clipfiles::Header header;
  header.content = h.contentType;
  header.param[0] = h.param[0];
  header.param[1] = h.param[1];
  header.size = h.size;
  header.length = h.length;
  return m_pasteSender->HandleMessage(header) || m_copyReceiver->HandleMessage(header);
}

// A failed write inside these ends the session through the reading thread; the window thread
// only stops what it was doing.
bool ClientConnection::ClipFilesKey(int virtKey, bool down) {
  if (!m_alive || m_opts.viewOnly) return false;
  const bool ctrl = win::GetKeyState(win::VK_CONTROL) < 0, alt = win::GetKeyState(win::VK_MENU) < 0;
  try {
    if (down) m_copyReceiver->NoteInput();
    if (virtKey == 'V' && (!down || (ctrl && !alt))) return m_pasteSender->OnCtrlV(down);
    if (down && ctrl && !alt && (virtKey == 'C' || virtKey == 'X')) m_copyReceiver->OnLeftButtonUp();
  } catch (const WarningException&) {
  }
  return false;
}

bool ClientConnection::ClipFilesPointer(int x, int y, win::UINT message) {
  try {
    if (message != win::WM_MOUSEMOVE && message != win::WM_MOUSEWHEEL) m_copyReceiver->NoteInput();
    if (m_pasteSender->OnMouseButton(x, y, message)) return true;
    if (message == win::WM_LBUTTONUP) {
      m_copyReceiver->OnLeftButtonUp();
      m_pasteSender->OnLeftButtonUp();
    }
  } catch (const WarningException&) {
  }
  return false;
}

void ClientConnection::ClipFilesFocus() {
  if (!m_alive || !m_running) return;
  try {
    m_pasteSender->PrepareFileList();
  } catch (const WarningException&) {
  }
}

bool ClientConnection::ClipFilesFrameMessage(win::UINT message, win::WPARAM wParam) {
  try {
    if (message == PasteFilesSender::PasteFilesMessage()) {
      m_pasteSender->SendFileData();
      return true;
    }
    if (message != win::WM_TIMER) return false;
    if (wParam == PasteFilesSender::kTimerId) m_pasteSender->OnTimer();
    if (wParam == CopyFilesReceiver::kTimerId) m_copyReceiver->OnTimer();
  } catch (const WarningException&) {
  }
  return message == win::WM_TIMER;
}
