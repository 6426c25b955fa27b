// The session's clipboard, held in-process: text and file lists with an owner window, a viewer
// chain told by WM_DRAWCLIPBOARD and format listeners told by WM_CLIPBOARDUPDATE (both posted).
#pragma once

#include <string>
#include <vector>

#include "win/ui/Messages.h"

namespace win {

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_HDROP = 15;

// Data larger than this is refused (ERROR_NOT_ENOUGH_MEMORY).
constexpr std::size_t kMaxClipboardBytes = 64u << 20;

// One thread at a time has the clipboard open; owner may be null.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();  // after a change, the viewer chain and the listeners are told
BOOL EmptyClipboard();  // drops all formats and makes the opener the owner
// The clipboard must be open; the bytes are copied.
BOOL SetClipboardData(UINT format, const std::string& data);
// The bytes of a format; false when it is absent. Needs no open clipboard here.
bool GetClipboardData(UINT format, std::string& out);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner();
UINT RegisterClipboardFormat(const char* name);  // the same number for the same name

// The viewer chain: the new head gets WM_DRAWCLIPBOARD at once; the previous head is returned.
HWND SetClipboardViewer(HWND hwnd);
BOOL ChangeClipboardChain(HWND remove, HWND next);
BOOL AddClipboardFormatListener(HWND hwnd);
BOOL RemoveClipboardFormatListener(HWND hwnd);

// CF_HDROP contents as this layer keeps them: the names, each ended by a zero byte.
std::string EncodeDropFiles(const std::vector<std::string>& files);
std::vector<std::string> DecodeDropFiles(const std::string& data);

// Forgets everything (tests).
void ResetClipboard();

}  // namespace win
