// The technician tools window of a viewer session: processes, services and a command prompt on
// the served machine, one tool request (message 7, content 29) at a time and its result (content
// 30). At most one such window exists in the process; it runs on its session's window thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/ui/Window.h"

class ClientConnection;

// Opens the window for the session, or brings it forward; a window of another session closes first.
void ShowToolsWindow(ClientConnection& conn);
// Closes the window when it belongs to the session (the session is ending).
void CloseToolsWindow(ClientConnection& conn);
// A tool result for the window; ignored unless the window belongs to the session.
void ToolsWindowOnReply(ClientConnection& conn, std::uint16_t kind, std::uint32_t status, std::string text);

// The reading thread's side: a result waits for the session's window thread (message 34021 to the
// frame), which takes the waiting ones. A session without a frame drops them.
void QueueToolReply(ClientConnection& conn, std::uint16_t kind, std::uint32_t status, std::string text);
void TakeToolReplies(ClientConnection& conn);
void DropToolReplies(ClientConnection& conn);

// The open window (null when closed) and whether a request is outstanding, for tests and pictures.
win::HWND ToolsWindowHandle();
bool ToolsWindowBusy();

// The rows of a list result: lines split at '\n', fields at tabs, lines of more than three fields
// kept; for services the state and start words replaced by the localised words (nine of them);
// sorted by the second field without regard to case; at most 65536 rows.
std::vector<std::vector<std::string>> ToolListRows(const std::string& text, bool services,
                                                   const std::vector<std::string>& words);
