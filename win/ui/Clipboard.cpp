// The in-process clipboard. Notices are posted, never sent, so that a thread that changes the
// clipboard while holding its own locks never waits on the thread that is told.
#include "win/ui/Clipboard.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "win/core/LastError.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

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
  bool changed = false;
  detail::ClipboardOwn backend;
  std::uint64_t serial = 0;  // of the last change made here
};

ClipboardState& State() {
  static ClipboardState state;
  return state;
}

bool OpenedByMe(const ClipboardState& s) { return s.open && s.openThread == std::this_thread::get_id(); }

}  // namespace

BOOL OpenClipboard(HWND owner) {
  ClipboardState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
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
      listeners = s.listeners;
      ++s.serial;
      if (s.backend) {
        auto it = s.data.find(CF_TEXT);
        s.backend(it == s.data.end() ? std::nullopt : std::optional<std::string>(ClipboardTextToLf(it->second)),
                  s.serial);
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
  if (data.size() > kMaxClipboardBytes) {
    SetLastError(kErrorNotEnoughMemory);
    return FALSE;
  }
  s.data[format] = data;
  s.changed = true;
  return TRUE;
}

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
  return previous;
}

BOOL ChangeClipboardChain(HWND remove, HWND next) {
  ClipboardState& s = State();
  HWND head;
  {
    std::lock_guard<std::mutex> g(s.mutex);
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
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> DecodeDropFiles(const std::string& data) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) files.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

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
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

namespace {

std::string PartnerForm(const std::string& text) {
  std::string out(text.c_str());
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

struct PartnerTexts {
  std::mutex mutex;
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
  return s.serial;
}

void ClipboardTakenElsewhere(std::optional<std::string> text, std::uint64_t serial) {
  ClipboardState& s = State();
  HWND viewer = nullptr;
  std::vector<HWND> listeners;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (serial != s.serial || !s.backend) return;
    s.data.clear();
    if (text) {
      std::string converted = LfTextToClipboard(*text);
      if (converted.size() <= kMaxClipboardBytes) s.data[CF_TEXT] = std::move(converted);
    }
    s.owner = nullptr;
    viewer = s.viewer;
    listeners = s.listeners;
  }
  if (viewer) PostMessage(viewer, WM_DRAWCLIPBOARD, 0, 0);
  for (HWND hwnd : listeners) PostMessage(hwnd, WM_CLIPBOARDUPDATE, 0, 0);
}

}  // namespace detail

void ResetClipboard() {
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
