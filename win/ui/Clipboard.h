// The session's clipboard: text and file lists with an owner window, a viewer chain told by
// WM_DRAWCLIPBOARD and format listeners told by WM_CLIPBOARDUPDATE (both posted). Held in-process;
// while the X11 presenter runs, its text is also the display's CLIPBOARD selection both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Counts every change of the clipboard, ours or another program's.
DWORD GetClipboardSequenceNumber();

// What a clipboard offers other programs: text (LF-ended) and absolute file names.
struct ClipboardOffer {
  std::optional<std::string> text;
  std::vector<std::string> files;
};
// File lists of other programs are read up to this many names of up to this many bytes.
constexpr std::size_t kMaxClipboardFiles = 100000;
constexpr std::size_t kMaxClipboardFileName = 4096;
// text/uri-list (RFC 2483): file URIs, percent-encoded, CR LF after each; reading keeps the local
// absolute file names (empty or "localhost" host), skips comments and other schemes.
std::string FilesToUriList(const std::vector<std::string>& files);
std::vector<std::string> UriListToFiles(const std::string& text);

// The X PRIMARY selection beside the clipboard: the text last selected in an edit control, or in
// another program while the X11 presenter runs (LF-ended). Edit controls offer their selection
// and paste it by the middle button.
void SetPrimarySelection(const std::string& text);
std::optional<std::string> GetPrimarySelection();

// Forgets everything (tests).
void ResetClipboard();

// CF_TEXT (lines ended by CR LF, cut at the first zero) and the LF-ended text of other programs.
std::string ClipboardTextToLf(const std::string& cfText);
std::string LfTextToClipboard(const std::string& text);

// Texts that sessions of this process took from their partners and put on a clipboard, so that no
// session hands one partner's text on to another partner: each session keeps what it received
// (carriage returns and what follows a zero byte do not count). A session's text is forgotten
// when it goes, or when that session itself sees other text on its clipboard.
void KeepPartnerText(const void* session, const std::string& text);
void ForgetPartnerText(const void* session);
// What session sees on its clipboard: true when that is a text some session (it, or another) received.
bool IsPartnerText(const void* session, const std::string& text);

namespace detail {
// The real clipboard behind this one (the X11 presenter's selection). own is told every change
// made here, under the clipboard's lock, so it must only queue: the text (LF-ended, none when the
// clipboard holds no text) and the file list, and the change's serial. Null: in-process again.
// Returns the serial of the last change so far.
using ClipboardOwn = std::function<void(ClipboardOffer offer, std::uint64_t serial)>;
std::uint64_t SetClipboardBackend(ClipboardOwn own);
// Another program took the clipboard with this offer; serial is the last one the backend
// applied, so a result that a newer change of ours overtook is dropped.
void ClipboardTakenElsewhere(ClipboardOffer offer, std::uint64_t serial);
// The same for the PRIMARY selection, with text only.
using PrimaryOwn = std::function<void(std::string text, std::uint64_t serial)>;
std::uint64_t SetPrimaryBackend(PrimaryOwn own);
void PrimaryTakenElsewhere(std::optional<std::string> text, std::uint64_t serial);
}  // namespace detail

}  // namespace win
