// The in-process clipboard. Notices are posted, never sent, so that a thread that changes the
// clipboard while holding its own locks never waits on the thread that is told.
#include "win/ui/Clipboard.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <map>
#include <mutex>
#include <thread>

#include "win/core/LastError.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

// Keeps the clipboard, the primary selection and the texts received from partners in three
// process-wide states, each behind its own mutex. A local change runs from OpenClipboard through
// EmptyClipboard or SetClipboardData to CloseClipboard, which hands the result to the backend and
// posts the notices. Changes by other programs come in through ClipboardTakenElsewhere and
// PrimaryTakenElsewhere, where a serial weeds out reports that a local change has overtaken. The
// conversion functions translate between the stored CF_TEXT and CF_HDROP bytes and the LF text,
// name lists and URI lists used outside.
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorClipboardNotOpen = 1418;
constexpr UINT kFirstClipboardFormat = 0xC000;

struct ClipboardState {
  std::mutex mutex;
  std::map<UINT, std::string> data;
  std::map<std::string, UINT> names;
  HWND owner = nullptr;
  HWND opener = nullptr;  // the window given to OpenClipboard
  HWND viewer = nullptr;  // head of the viewer chain
  std::vector<HWND> listeners;
  std::thread::id openThread;
  bool open = false;
  // Set by EmptyClipboard and SetClipboardData and cleared on close, so opening and closing
  // without a change tells nobody.
  bool changed = false;
  detail::ClipboardOwn backend;
  // Compared with the serial a backend reports back; a change by another program leaves it alone.
  std::uint64_t serial = 0;  // of the last change made here
  DWORD sequence = 0;        // of every change
};

ClipboardState& State() {
  static ClipboardState state;
  return state;
}

// The caller must hold the mutex. Ownership goes by thread, not by window, so a null owner window
// works as well.
bool OpenedByMe(const ClipboardState& s) { return s.open && s.openThread == std::this_thread::get_id(); }

}  // namespace

BOOL OpenClipboard(HWND owner) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  // The thread that already has it open may open it again: that only replaces the opener. Opens
  // are not counted, so one CloseClipboard ends them all.
  if (s.open && s.openThread != std::this_thread::get_id()) {
    SetLastError(kErrorAccessDenied);
    return FALSE;
  }
  s.open = true;
  s.openThread = std::this_thread::get_id();
  s.opener = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  ClipboardState& s = State();
  HWND viewer = nullptr;
  std::vector<HWND> listeners;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (!OpenedByMe(s)) {
      SetLastError(kErrorClipboardNotOpen);
      return FALSE;
    }
    s.open = false;
    s.openThread = {};
    if (s.changed) {
      viewer = s.viewer;
      // Copied under the lock and used after it is released, so that no message is posted while
      // the clipboard is locked.
      listeners = s.listeners;
      // Counted once per close, however many formats were set since the open.
      ++s.serial;
      ++s.sequence;
      if (s.backend) {
        ClipboardOffer offer;
        auto it = s.data.find(CF_TEXT);
        // Without CF_TEXT the offer's text stays unset, which differs from an empty text.
        if (it != s.data.end()) offer.text = ClipboardTextToLf(it->second);
        auto files = s.data.find(CF_HDROP);
        if (files != s.data.end()) offer.files = DecodeDropFiles(files->second);
        // Called under the lock so that changes reach the backend in serial order. The mutex is
        // not recursive: a backend that called a clipboard function from here would deadlock.
        s.backend(std::move(offer), s.serial);
      }
    }
    s.changed = false;
  }
  if (viewer) PostMessage(viewer, WM_DRAWCLIPBOARD, 0, 0);
  for (HWND hwnd : listeners) PostMessage(hwnd, WM_CLIPBOARDUPDATE, 0, 0);
  return TRUE;
}

BOOL EmptyClipboard() {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!OpenedByMe(s)) {
    SetLastError(kErrorClipboardNotOpen);
    return FALSE;
  }
  s.data.clear();
  // Ownership passes here and not in SetClipboardData, so adding a format without emptying first
  // leaves the former owner in place.
  s.owner = s.opener;
  s.changed = true;
  return TRUE;
}

BOOL SetClipboardData(UINT format, const std::string& data) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!OpenedByMe(s)) {
    SetLastError(kErrorClipboardNotOpen);
    return FALSE;
  }
  // Exactly kMaxClipboardBytes is still accepted. A refusal leaves the format's earlier bytes as
  // they were.
  if (data.size() > kMaxClipboardBytes) {
    SetLastError(kErrorNotEnoughMemory);
    return FALSE;
  }
  s.data[format] = data;
  s.changed = true;
  return TRUE;
}

// Works from any thread and also sees data set since the open but not yet announced by a close.
// When the format is absent, out is left untouched.
bool GetClipboardData(UINT format, std::string& out) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.data.find(format);
  if (it == s.data.end()) return false;
  out = it->second;
  return true;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.data.count(format) ? TRUE : FALSE;
}

HWND GetClipboardOwner() {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.owner;
}

UINT RegisterClipboardFormat(const char* name) {
  if (name == nullptr || *name == 0) return 0;
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  // The number is computed before the insertion, so the first name gets 0xC000 and the second
  // 0xC001. For a known name emplace keeps the old entry and its number. Names are not removed,
  // which keeps the size a fresh number.
  auto [it, added] = s.names.emplace(name, UINT(kFirstClipboardFormat + s.names.size()));
  return it->second;
}

HWND SetClipboardViewer(HWND hwnd) {
  ClipboardState& s = State();
  HWND previous;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    previous = s.viewer;
    s.viewer = hwnd;
  }
  if (hwnd) PostMessage(hwnd, WM_DRAWCLIPBOARD, 0, 0);
  // The new viewer has to remember this handle: notices are posted to the head only, and passing
  // them on is up to each viewer.
  return previous;
}

BOOL ChangeClipboardChain(HWND remove, HWND next) {
  ClipboardState& s = State();
  HWND head;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    // When the head itself leaves, the stored head is the only link to change, so no message is
    // needed.
    if (s.viewer == remove) {
      s.viewer = next;
      return TRUE;
    }
    head = s.viewer;
  }
  // Further down the chain: the head repairs it as its WM_CHANGECBCHAIN says.
  if (head) PostMessage(head, WM_CHANGECBCHAIN, reinterpret_cast<WPARAM>(remove), reinterpret_cast<LPARAM>(next));
  return TRUE;
}

BOOL AddClipboardFormatListener(HWND hwnd) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  // A window added twice is kept once and so gets one notice per change.
  if (std::find(s.listeners.begin(), s.listeners.end(), hwnd) == s.listeners.end()) s.listeners.push_back(hwnd);
  return TRUE;
}

BOOL RemoveClipboardFormatListener(HWND hwnd) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = std::find(s.listeners.begin(), s.listeners.end(), hwnd);
  if (it == s.listeners.end()) return FALSE;
  s.listeners.erase(it);
  return TRUE;
}

std::string EncodeDropFiles(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    out.append(f.c_str());  // a name ends at its first zero byte
    // The names "a" and "bc" become the bytes a, 0, b, c, 0. An empty name leaves a lone zero,
    // which DecodeDropFiles skips.
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> DecodeDropFiles(const std::string& data) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    // A last name without its zero byte still counts; start then passes the end and the loop
    // stops.
    if (end == std::string::npos) end = data.size();
    if (end > start) files.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

DWORD GetClipboardSequenceNumber() {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.sequence;
}

namespace {

// The bytes FilesToUriList writes as they are. The slash is among them so that a path keeps its
// separators.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local absolute name of one file URI; empty when it is none.
std::string FileOfUri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return {};
  uri.remove_prefix(scheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  uri.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%') {
      // Both digits must lie within the text. A failed first digit makes lo -1 without reading the
      // second, so a "%" or "%4" at the end rejects the whole URI.
      const int hi = i + 2 < uri.size() ? HexValue(uri[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(uri[i + 2]) : -1;
      if (lo < 0) return {};
      const char c = char(hi * 16 + lo);
      // A decoded zero byte is refused because EncodeDropFiles would cut the name there.
      if (c == '\0') return {};
      out.push_back(c);
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      // An unescaped "?" or "#" starts a query or fragment, which is no part of the file name.
      break;
    } else {
      out.push_back(uri[i]);
    }
    if (out.size() > kMaxClipboardFileName) return {};
  }
  return out;
}

}  // namespace

std::string FilesToUriList(const std::vector<std::string>& files) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::string& f : files) {
    out.append("file://");
    // Unsigned, so that bytes above 0x7F give digit indexes from 0 to 15: the byte 0xC3 becomes
    // "%C3".
    for (unsigned char c : f) {
      if (Unreserved(c)) {
        out.push_back(char(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    out.append("\r\n");
  }
  return out;
}

std::vector<std::string> UriListToFiles(const std::string& text) {
  std::vector<std::string> files;
  std::string_view rest(text);
  // The limit counts the names kept, not the lines read, so comments and rejected URIs do not use
  // it up.
  while (!rest.empty() && files.size() < kMaxClipboardFiles) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack its LF; then the rest is consumed whole.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string file = FileOfUri(line);
    if (!file.empty()) files.push_back(std::move(file));
  }
  return files;
}

// Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays.
std::string ClipboardTextToLf(const std::string& cfText) {
  std::string out;
  const std::size_t n = cfText.find('\0');
  const std::size_t end = n == std::string::npos ? cfText.size() : n;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i)
    if (!(cfText[i] == '\r' && i + 1 < end && cfText[i + 1] == '\n')) out.push_back(cfText[i]);
  return out;
}

std::string LfTextToClipboard(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An LF that already follows a CR gets no second one, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// The form in which texts are compared: cut at the first zero byte and without any CR, so "a\r\nb"
// and "a\nb" count as the same text.
std::string PartnerForm(const std::string& text) {
  std::string out(text.c_str());
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

struct PartnerTexts {
  std::mutex mutex;
  // The session pointer serves as a key only and is not dereferenced. ForgetPartnerText must run
  // when a session goes, or a later one at the same address would inherit its text.
  std::map<const void*, std::string> kept;
};

PartnerTexts& Partners() {
  static PartnerTexts partners;
  return partners;
}

}  // namespace

void KeepPartnerText(const void* session, const std::string& text) {
  PartnerTexts& p = Partners();
  std::string form = PartnerForm(text);
  std::lock_guard<std::mutex> g(p.mutex);
  // One text per session: a newer one replaces the last.
  p.kept[session] = std::move(form);
}

void ForgetPartnerText(const void* session) {
  PartnerTexts& p = Partners();
  std::lock_guard<std::mutex> g(p.mutex);
  p.kept.erase(session);
}

bool IsPartnerText(const void* session, const std::string& text) {
  PartnerTexts& p = Partners();
  const std::string form = PartnerForm(text);
  std::lock_guard<std::mutex> g(p.mutex);
  auto own = p.kept.find(session);
  // This query also changes state. If the session kept "x" and now sees "y", its entry goes, so a
  // later "x" matches only if another session keeps it.
  if (own != p.kept.end() && own->second != form) p.kept.erase(own);
  for (const auto& [who, kept] : p.kept)
    if (kept == form) return true;
  return false;
}

namespace detail {

std::uint64_t SetClipboardBackend(ClipboardOwn own) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  s.backend = std::move(own);
  // Gives the new backend the serial to start from. The present contents are not offered to it; it
  // hears of the next change.
  return s.serial;
}

void ClipboardTakenElsewhere(ClipboardOffer offer, std::uint64_t serial) {
  ClipboardState& s = State();
  HWND viewer = nullptr;
  std::vector<HWND> listeners;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    // If the backend applied change 4 and a local change has since made the serial 5, a report
    // carrying 4 is dropped and the local data stays.
    if (serial != s.serial || !s.backend) return;
    s.data.clear();
    if (offer.text) {
      std::string converted = LfTextToClipboard(*offer.text);
      // Measured after the conversion, since the added CRs can push a text over the limit. An
      // oversized text is left out, but the old contents are gone all the same.
      if (converted.size() <= kMaxClipboardBytes) s.data[CF_TEXT] = std::move(converted);
    }
    if (!offer.files.empty()) {
      std::string drop = EncodeDropFiles(offer.files);
      if (drop.size() <= kMaxClipboardBytes) s.data[CF_HDROP] = std::move(drop);
    }
    // The serial stays as it is, so further reports from other programs with the same serial are
    // still accepted.
    ++s.sequence;
    s.owner = nullptr;
    viewer = s.viewer;
    listeners = s.listeners;
  }
  if (viewer) PostMessage(viewer, WM_DRAWCLIPBOARD, 0, 0);
  for (HWND hwnd : listeners) PostMessage(hwnd, WM_CLIPBOARDUPDATE, 0, 0);
}

}  // namespace detail

namespace {
struct PrimaryState {
  std::mutex mutex;
  // Unset means no selection is known, as distinct from an empty one.
  std::optional<std::string> text;
  std::uint64_t serial = 0;
  detail::PrimaryOwn backend;
};
PrimaryState& Primary() {
  static PrimaryState s;
  return s;
}
}  // namespace

void SetPrimarySelection(const std::string& text) {
  // An oversized selection is ignored and the previous one stays.
  if (text.size() > kMaxClipboardBytes) return;
  PrimaryState& p = Primary();
  std::lock_guard<std::mutex> g(p.mutex);
  p.text = text;
  ++p.serial;
  // Called under the lock, like the clipboard's backend, so the same rule holds: it must not call
  // back into the selection functions.
  if (p.backend) p.backend(text, p.serial);
}

std::optional<std::string> GetPrimarySelection() {
  PrimaryState& p = Primary();
  std::lock_guard<std::mutex> g(p.mutex);
  return p.text;
}

namespace detail {
std::uint64_t SetPrimaryBackend(PrimaryOwn own) {
  PrimaryState& p = Primary();
  std::lock_guard<std::mutex> g(p.mutex);
  p.backend = std::move(own);
  return p.serial;
}

void PrimaryTakenElsewhere(std::optional<std::string> text, std::uint64_t serial) {
  PrimaryState& p = Primary();
  std::lock_guard<std::mutex> g(p.mutex);
  if (serial != p.serial || !p.backend) return;
  // Here an oversized text clears the selection, because the old one no longer belongs to anybody
  // here.
  if (text && text->size() > kMaxClipboardBytes) text.reset();
  p.text = std::move(text);
}
}  // namespace detail

// The two locks are taken one after the other, never nested. Registered format names, the
// backends, the serials, the sequence number and the partner texts keep their values.
void ResetClipboard() {
  {
    PrimaryState& p = Primary();
    std::lock_guard<std::mutex> g(p.mutex);
    p.text.reset();
  }
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  s.data.clear();
  s.owner = s.opener = s.viewer = nullptr;
  s.listeners.clear();
  s.open = false;
  s.openThread = {};
  s.changed = false;
}

}  // namespace win
