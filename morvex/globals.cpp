// Orvane's process-wide start-up state, built before main in the order below and destroyed in reverse.
#include "morvex/globals.h"

#include "win/ui/OsVersion.h"
#include "win/ui/RegisteredMessages.h"

// Registered in this order, on the only thread there is before main. Two names are registered but
// not kept, so that every process of the program fills the shared table alike.
const win::UINT g_msgFileTransferSendPacket =
    win::RegisterWindowMessage("Zentavo.Viewer.FileTransferSendPacketMessage");
const win::UINT g_msgPasteFiles = win::RegisterWindowMessage("Orvane.PasteFiles");
const win::UINT g_msgShowPointer = win::RegisterWindowMessage("Orvane.ShowPointerMessage");
const win::UINT g_msgUpdateDrawRect = win::RegisterWindowMessage("Orvane.Update.DrawRect");
const win::UINT g_msgUpdateCopyRect = win::RegisterWindowMessage("Orvane.Update.CopyRect");
const win::UINT g_msgUpdateMouse = win::RegisterWindowMessage("Orvane.Update.Mouse");
const win::UINT g_msgKeypressed = win::RegisterWindowMessage("Orvane.Keypressed");
namespace {
[[maybe_unused]] const win::UINT propertiesUserShow = win::RegisterWindowMessage("Morvex.Properties.User.Show");
}  // namespace
const win::UINT g_msgPropertiesDefaultShow = win::RegisterWindowMessage("Morvex.Properties.Default.Show");
const win::UINT g_msgAboutBoxShow = win::RegisterWindowMessage("Morvex.AboutBox.Show");
const win::UINT g_msgServiceHelper = win::RegisterWindowMessage("Morvex.ServiceHelper.Message");
const win::UINT g_msgAddClient = win::RegisterWindowMessage("Morvex.AddClient.Message");
namespace {
[[maybe_unused]] const win::UINT removeClients = win::RegisterWindowMessage("Morvex.RemoveClients.Message");
}  // namespace

// The process-wide objects come next, in this order: the connection log, the password of the
// pending reconnection, the two lists of the tools window, the brush cache of themed dialogs, the
// accelerator table, the log, the local session values, the lock of the failed-authentication
// counter, the privacy owner's lock and the privacy window's text, the key maps, the operating-system
// version and the window station of the start. The log (vnclog) is constant-initialized, so it
// already exists before anything here and outlives it.

namespace {

struct OsVersion {
  win::DWORD platform = 0;
  win::DWORD major = 0;
  win::DWORD minor = 0;

  OsVersion() {
    win::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (win::GetVersionExA(&info)) {
      platform = info.dwPlatformId;
      major = info.dwMajorVersion;
      minor = info.dwMinorVersion;
    }
  }
};

const OsVersion osVersion;

}  // namespace

bool IsWinNT() { return osVersion.platform == win::VER_PLATFORM_WIN32_NT; }
bool IsWin9x() { return osVersion.platform == win::VER_PLATFORM_WIN32_WINDOWS; }
win::DWORD GetOsMajorVersion() { return osVersion.major; }
win::DWORD GetOsMinorVersion() { return osVersion.minor; }
