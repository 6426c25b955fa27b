// Orvane's process-wide start-up state: the registered window messages with which its windows and
// threads notify each other, and the operating-system version. Written before main, then only read.
#pragma once

#include "win/types.h"

// Registered window messages; 0 when the registration failed.
extern const win::UINT g_msgFileTransferSendPacket;  // "Zentavo.Viewer.FileTransferSendPacketMessage"
extern const win::UINT g_msgPasteFiles;              // "Orvane.PasteFiles"
extern const win::UINT g_msgShowPointer;             // "Orvane.ShowPointerMessage"
extern const win::UINT g_msgUpdateDrawRect;          // "Orvane.Update.DrawRect"
extern const win::UINT g_msgUpdateCopyRect;          // "Orvane.Update.CopyRect"
extern const win::UINT g_msgUpdateMouse;             // "Orvane.Update.Mouse"
extern const win::UINT g_msgKeypressed;              // "Orvane.Keypressed"
extern const win::UINT g_msgPropertiesDefaultShow;   // "Morvex.Properties.Default.Show"
extern const win::UINT g_msgAboutBoxShow;            // "Morvex.AboutBox.Show"
extern const win::UINT g_msgServiceHelper;           // "Morvex.ServiceHelper.Message"
extern const win::UINT g_msgAddClient;               // "Morvex.AddClient.Message"

// The operating-system version, read once at start.
bool IsWinNT();  // platform 2
bool IsWin9x();  // platform 1
win::DWORD GetOsMajorVersion();
win::DWORD GetOsMinorVersion();
