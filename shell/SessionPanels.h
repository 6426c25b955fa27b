// The served sessions' panels, one per client: made at the session's start, reached by the
// protocol thread, the client and the tools only through posts, closed at the session's end.
#pragma once

#include <string>

#include "shell/vncClientControl.h"

class vncClient;
class vncServer;

namespace SessionPanels {

void Start(vncClient& client, vncServer& server);
void Close(vncClient& client);  // waits for the panel's thread
void SetTitle(vncClient& client, const std::string& title);
void ShowPointer(vncClient& client, int x, int y);
void FileTransferStarted(vncClient& client);
void SessionEvent(vncClient& client, const std::string& line);  // for the file-transfer log
void ShowStatus(vncClient& client, const std::string& text);
void Rebuild(vncClient& client);

// The presentation settings and the log window the next panels start with; from the settings'
// owner at every apply.
void SetPresentationSettings(const PanelPresentationSettings& settings);
void SetLogWindowFactory(SessionLogWindowFactory factory);

// The panel's window of the client, null when it has none (tests and pictures).
win::HWND PanelWindow(vncClient& client);

}  // namespace SessionPanels
