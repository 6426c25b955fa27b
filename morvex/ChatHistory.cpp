// The chat history: a read-only rich edit over the dialog's placeholder, to which each entry is
// appended as a coloured label and black text through the control's messages.
#include "morvex/ChatHistory.h"

#include <cstring>

#include "win/core/Utf8Cut.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RichEdit.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Builds and fills the chat history control. CreateChatHistoryControl makes it over the dialog's
// placeholder, and AppendChatHistory then adds each entry in steps: caret to the end, character
// format, insertion, first for the label and then for the text. That order matters, because both
// the format and the insertion act on the current selection. No state is kept here; the control
// itself holds the history.
constexpr win::DWORD kWsExStaticEdge = 0x00020000;
constexpr win::DWORD kEsNoHideSel = 0x0100;
// Fits the longest kept label exactly: "<", 127 bytes and ">: " make 131. A longer label would
// lose its closing characters.
constexpr std::size_t kPrefixLimit = 131;
constexpr std::size_t kHistoryMargin = 32;
constexpr std::size_t kDashCount = 120;
constexpr win::LONG kHistoryTwips = 117;
constexpr win::WPARAM kScrollBottom = 7;  // SB_BOTTOM

void CaretToEnd(win::HWND history) {
  win::CHARRANGE end{-1, -1};
  // Equal ends make an empty selection, so the next insertion adds text instead of replacing some.
  end.cpMin = end.cpMax = static_cast<win::LONG>(win::GetWindowTextLength(history));
  win::SendMessage(history, win::EM_EXSETSEL, 0, reinterpret_cast<win::LPARAM>(&end));
}

void Insert(win::HWND history, const std::string& text) {
  // FALSE keeps the insertion out of the control's undo list.
  win::SendMessage(history, win::EM_REPLACESEL, win::FALSE, reinterpret_cast<win::LPARAM>(text.c_str()));
}

}  // namespace

int CreateChatHistoryControl(win::HWND dialog) {
  win::HWND place = win::GetDlgItem(dialog, kChatHistoryPlaceId);
  win::RECT screen{};
  win::RECT client{};
  if (place == nullptr || !win::GetLayerWindowRect(place, &screen) || !win::GetClientRect(place, &client))
    return kChatHistoryFailed;
  // The rectangle is in screen coordinates, but a child window is placed relative to its parent's
  // client area.
  win::POINT corner{screen.left, screen.top};
  win::ScreenToClient(dialog, &corner);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  const win::DWORD style = win::WS_CHILD | win::WS_VISIBLE | win::WS_BORDER | win::WS_VSCROLL | win::WS_TABSTOP |
                           win::ES_MULTILINE | win::ES_AUTOVSCROLL | win::ES_READONLY | kEsNoHideSel |
                           win::ES_WANTRETURN;
  win::RegisterControlClasses();
  win::HWND history = nullptr;
  // The first class that can be created wins; the plain "EDIT" is tried only after the rich edit
  // fails.
  for (const char* cls : {win::RICHEDIT_CLASS, "EDIT"}) {
    history = win::CreateWindowEx(kWsExStaticEdge, cls, "", style, corner.x, corner.y, width, height, dialog,
                                  kChatHistoryId, nullptr);
    if (history != nullptr) break;
  }
  if (history == nullptr) return kChatHistoryFailed;
  win::ShowWindow(history, win::SW_SHOW);
  return kChatHistoryMade;
}

void SetChatTextColour(win::HWND history, win::COLORREF colour) {
  if (history == nullptr || !win::IsWindow(history)) return;
  win::CHARFORMAT cf;
  cf.dwMask = win::CFM_FACE | win::CFM_SIZE | win::CFM_COLOR;
  // Zero effects with CFM_COLOR also turns off the automatic colour, which would otherwise
  // override crTextColor.
  cf.dwEffects = 0;
  cf.yHeight = kHistoryTwips;
  cf.crTextColor = colour;
  std::strncpy(cf.szFaceName, "MS Sans Serif", sizeof cf.szFaceName - 1);
  win::SendMessage(history, win::EM_SETCHARFORMAT, win::SCF_SELECTION, reinterpret_cast<win::LPARAM>(&cf));
}

void AppendChatHistory(win::HWND history, const std::string& text, const std::string& label,
                       win::COLORREF colour) {
  if (history == nullptr || !win::IsWindow(history)) return;
  const auto length = static_cast<std::size_t>(win::GetWindowTextLength(history));
  // A length of 16352 still passes (16352 + 32 = 16384), while 16353 starts the history afresh.
  // The new entry is not counted, so one long text can exceed the limit until the next append.
  if (length + kHistoryMargin > kChatBufferSize) {
    const std::string dashes = std::string(kDashCount, '-') + "\n";
    win::SetWindowText(history, dashes.c_str());
  }
  if (!label.empty()) {
    CaretToEnd(history);
    SetChatTextColour(history, colour);
    Insert(history, ChatLabelPrefix(label));
  }
  CaretToEnd(history);
  SetChatTextColour(history, kChatTextColour);
  // No line break is added, so the text must bring its own if the next entry is to start on a new
  // line.
  Insert(history, text.substr(0, kChatMaxSendLength));
  ScrollChatHistoryToBottom(history);
}

void ScrollChatHistoryToBottom(win::HWND history) {
  if (history == nullptr) return;
  // The caret to the end, then the bar to the bottom: the history shows its newest line.
  CaretToEnd(history);
  win::SendMessage(history, win::WM_VSCROLL, kScrollBottom, 0);
}

void ClearChatHistory(win::HWND history) {
  if (history != nullptr) win::SetWindowText(history, "");
}

std::string ChatLabel(const std::string& name) {
  constexpr std::size_t kMax = kChatLabelSize - 1;
  if (name.size() <= kMax) return name;
  // 124 bytes and three dots make 127: a 127-byte name is kept whole, a 128-byte one is shortened.
  return std::string(win::Utf8PrefixBytes(name, kMax - 3)) + "...";
}

std::string ChatLabelPrefix(const std::string& label) {
  return std::string(win::Utf8PrefixBytes("<" + label + ">: ", kPrefixLimit));
}
