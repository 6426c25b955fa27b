// The served half of files through the clipboard: the paste folder (content 20), the paste list
// put on the served clipboard (22) and the answer to the viewer's clipboard query (24).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rfb/ClipboardFilesMsg.h"

class vncClient;
class vncPayload;
struct vncFileTransferHeader;

namespace vncClipFiles {

// Contents 20, 22 and 24 of a session's message 7, on its protocol thread without the update lock
// (the desktop's lock comes first; each write takes the update lock); false for any other content.
// goOn false ends the session (a paste list over its limit).
bool Handle(vncClient& client, const vncFileTransferHeader& header, vncPayload& payload, bool permitted,
            bool& goOn);

// Each step, also for tests; permitted is the session's file-transfer allowance for this message.
std::string CreatePasteFolder(vncClient& client, bool permitted);
void PasteFileList(vncClient& client, const std::string& data, bool press, bool permitted);
// The paste's keys: with no window or one of this program in front, the window under the pointer
// comes to the front first; then Ctrl+V is pressed.
void BringPointersWindowForward();
void PressCtrlV();
void SendClipboardFileList(vncClient& client, bool permitted);

// Adds the item (a top-level name stat'ed through a link; inside folders, links and anything but
// files and folders are skipped) and, for a folder, its content; false once a limit is passed.
bool ListClipboardFiles(const std::string& full, const std::string& relative,
                        rfb::clipfiles::ClipboardListWriter& list, int depth = 0);

// The folder that holds the paste folders: the program data's Orvane/Pegar for the service, else
// the temporary folder's HalvekPegar. Empty when there is none.
std::string PasteBaseFolder();

// How the service reads the logged-on user's clipboard (the reader child); set by the shell.
// Gives the names and the result code; false when it found none.
using UserReader = std::function<bool(std::vector<std::string>& names, std::uint32_t& result)>;
void SetUserReader(UserReader reader);
// Presses Ctrl+V on the served desktop (the layer's key injection unless a test replaces it).
void SetPasteKeys(std::function<void()> press);

}  // namespace vncClipFiles
