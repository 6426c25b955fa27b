// The tools window: its controls and layout, the requests of its tabs and buttons, the results.
// All of it runs on the window thread of the session it belongs to; the waiting results are the
// only state another thread (the session's reading thread) touches, under their own lock.
#include "vncviewer/support/ToolsWindow.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include "morvex/uiHelpers.h"
#include "res/Cursors.h"
#include "vncviewer/ClientConnection.h"
#include "win/core/LastError.h"
#include "win/display/Cursor.h"
#include "win/display/Keys.h"
#include "win/gdi/Font.h"
#include "win/ui/Attention.h"
#include "win/ui/CommonControls.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Drives a tabbed window that sends one request at a time to the served machine and shows what
// comes back. A button, the Enter key or the first visit to an empty list ends in SendRequest,
// which sets the busy mark and hands the request to the session. The reading thread queues the
// result and posts a frame message; TakeToolReplies then passes it to ToolsWindowOnReply, which
// clears the mark and fills a list, appends output or asks for a fresh list. Two locks are
// involved: one for the pointer to the current window, one for the waiting results. Neither may be
// held across a call that destroys a window or runs a modal loop.
constexpr char kClassName[] = "HalvekToolsWindow";
constexpr char kCaption[] = "Halvek Remote";
// The button ids from kRefreshId to kRunId must stay consecutive and in the order of the captions
// in string 3053, because id minus kRefreshId is the caption's index: kStopId gives 208 - 205 = 3.
constexpr int kTabsId = 200, kProcessesId = 201, kServicesId = 202, kOutputId = 203, kCommandId = 204,
              kRefreshId = 205, kEndProcessId = 206, kStartId = 207, kStopId = 208, kRestartId = 209,
              kRunId = 210, kStatusId = 211, kHintId = 212;
constexpr int kPageProcesses = 0, kPageServices = 1, kPageCommand = 2;
constexpr int kWidth = 820, kHeight = 560, kMinWidth = 640, kMinHeight = 360;
constexpr int kTabHeader = 28, kTabSide = 4;  // the tab control's display area inside it
constexpr std::size_t kMaxOutput = 4u << 20;
// Also the typing limit of the command line, so the buffer of kMaxCommand + 1 bytes in RunCommand
// holds the longest typed line and its terminator.
constexpr std::size_t kMaxCommand = 2047;
constexpr std::size_t kMaxErrorText = 300;
constexpr std::size_t kMaxHostText = 399;
constexpr std::size_t kMaxWaitingReplies = 4;
constexpr std::size_t kMaxListRows = 65536;  // more is no machine's list but a peer's flood
constexpr std::uint16_t kKindProcesses = 1, kKindKill = 2, kKindServices = 3, kKindService = 4, kKindCommand = 5;
constexpr std::uint32_t kStatusBusy = 170;
constexpr win::UINT kMsgToolReply = 34021;

// One window's state, touched only by its window thread. Sessions may run on threads of their own:
// the process's one window is the current one, named under a lock.
struct Tools {
  // Set to null in WM_DESTROY, after which SendRequest does nothing.
  ClientConnection* conn = nullptr;
  win::HWND window = nullptr;
  // Set by SendRequest and cleared by the next result, whatever its kind or status. It is atomic
  // so that ToolsWindowBusy may read it from a thread other than the window's.
  std::atomic<bool> busy{false};
  std::vector<std::string> captions;  // the six buttons'
  std::vector<std::string> words;     // the nine state and start words
  win::WNDPROC editProc = nullptr;
};
// Guards g_current and the conn of the window it names. The mutex is not recursive and WM_DESTROY
// takes it, so a window must not be destroyed by a thread that holds it.
std::mutex g_currentLock;
Tools* g_current = nullptr;

// The current window when it is this session's (and so this thread's).
Tools* CurrentOf(ClientConnection& conn) {
  std::lock_guard<std::mutex> lock(g_currentLock);
  return g_current != nullptr && g_current->conn == &conn ? g_current : nullptr;
}

// Null before WM_NCCREATE has stored the pointer and again after WM_NCDESTROY has cleared it; both
// window procedures test for that.
Tools* Of(win::HWND hwnd) { return reinterpret_cast<Tools*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA)); }

// A question over the window. Its modal loop may see the session end and the window go: then the
// answer is No and the caller must not touch the window's state again (gone is set).
int Ask(Tools& t, const std::string& text, win::UINT type, bool& gone) {
  const win::HWND hwnd = t.window;
  const int answer = win::MessageBox(hwnd, text.c_str(), kCaption, type);
  // Only the address of t is compared here, so this is sound even when the state has been freed.
  // The second test catches a handle that has meanwhile been given to another window.
  gone = !win::IsWindow(hwnd) || Of(hwnd) != &t;
  return gone ? win::IDNO : answer;
}

win::HFONT FixedFont() {
  // Made once on first use and shared by the output and the command line of each tools window, so
  // no window may delete it on closing.
  static const win::HFONT font = win::CreateFont(13, 0, 0, 0, win::FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Consolas");
  return font;
}

// The result has at least one part, and empty parts are kept: "a||b" at '|' gives "a", "" and "b",
// and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t cut; (cut = text.find(at, from)) != std::string::npos; from = cut + 1)
    parts.push_back(text.substr(from, cut - from));
  parts.push_back(text.substr(from));
  return parts;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fills the %s and %lu of a localised text in order (the texts hold no other conversions).
std::string Fill(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Inserted arguments are not scanned again, so a process named "%s" shows up as it is. Once
    // the arguments run out, the remaining conversions are copied unchanged.
    if (format[i] == '%' && next < args.size()) {
      if (format.compare(i, 2, "%s") == 0) {
        out += args[next++];
        i += 1;
        continue;
      }
      if (format.compare(i, 3, "%lu") == 0) {
        out += args[next++];
        i += 2;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

win::HWND Item(const Tools& t, int id) { return win::GetDlgItem(t.window, id); }

void SetStatus(const Tools& t, const std::string& text) { win::SetWindowText(Item(t, kStatusId), text.c_str()); }

int CurrentPage(const Tools& t) { return static_cast<int>(win::SendMessage(Item(t, kTabsId), win::TCM_GETCURSEL, 0, 0)); }

void SendRequest(Tools& t, std::uint16_t kind, const std::string& text) {
  if (t.window == nullptr || t.conn == nullptr) return;
  // The protocol has one request outstanding at a time, and results carry only a kind, so a second
  // request is refused with a status text and not queued.
  if (t.busy) {
    SetStatus(t, LoadUiString(3057));
    return;
  }
  t.busy = true;
  SetStatus(t, LoadUiString(3059));
  t.conn->SendToolRequest(kind, text);
}

// Appends to the output, dropping the oldest text beyond the control's limit.
void AppendOutput(const Tools& t, const std::string& text) {
  const win::HWND out = Item(t, kOutputId);
  const int length = win::GetWindowTextLength(out);
  // Near the limit the whole text is read back, joined and cut from the front. With 4194000
  // characters held and 1000 to add, the sum of 4195000 exceeds 4194304 and the oldest 696 go; the
  // cut may fall inside a line.
  if (static_cast<std::size_t>(length) + text.size() > kMaxOutput) {
    std::string all(static_cast<std::size_t>(length) + 1, '\0');
    all.resize(static_cast<std::size_t>(win::GetWindowText(out, all.data(), length + 1)));
    all += text;
    if (all.size() > kMaxOutput) all.erase(0, all.size() - kMaxOutput);
    win::SetWindowText(out, all.c_str());
  } else {
    // An empty selection at the very end makes EM_REPLACESEL insert there without replacing
    // anything, wherever the user had left the caret or a selection. The zero wParam keeps the
    // insertion out of the undo buffer.
    win::SendMessage(out, win::EM_SETSEL, static_cast<win::WPARAM>(length), length);
    win::SendMessage(out, win::EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
  }
  const int end = win::GetWindowTextLength(out);
  win::SendMessage(out, win::EM_SETSEL, static_cast<win::WPARAM>(end), end);
}

// The edit control breaks lines only at "\r\n". A lone '\n' gains a '\r' and an existing pair is
// left alone, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
std::string CrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Reads a cell back from the control, which holds the only copy of the rows once FillList is done.
// At most 511 characters are returned.
std::string ItemText(win::HWND list, int row, int column) {
  char buffer[512] = {};
  win::LVITEM item;
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = sizeof buffer;
  win::SendMessage(list, win::LVM_GETITEMTEXT, static_cast<win::WPARAM>(row), reinterpret_cast<win::LPARAM>(&item));
  return buffer;
}

int SelectedRow(win::HWND list) {
  // The search starts before the first row (-1) and gives -1 when nothing is selected, which
  // callers take as nothing to do.
  return static_cast<int>(win::SendMessage(list, win::LVM_GETNEXTITEM, static_cast<win::WPARAM>(-1), win::LVNI_SELECTED));
}

void FillList(win::HWND list, const std::vector<std::vector<std::string>>& rows) {
  // Drawing is off while the rows go in, so that a long list does not flicker or repaint per row.
  // The end of the method must be reached to turn it on again, which is why a failed insertion
  // leaves the loop and does not return.
  win::SendMessage(list, win::WM_SETREDRAW, win::FALSE, 0);
  win::SendMessage(list, win::LVM_DELETEALLITEMS, 0, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    win::LVITEM item;
    item.mask = win::LVIF_TEXT;
    item.iItem = static_cast<int>(r);
    // Needs at least one field in each row; ToolListRows guarantees this by keeping only lines
    // with more than three.
    item.pszText = const_cast<char*>(rows[r][0].c_str());
    const auto at = static_cast<int>(win::SendMessage(list, win::LVM_INSERTITEM, 0, reinterpret_cast<win::LPARAM>(&item)));
    if (at < 0) break;
    for (std::size_t c = 1; c < rows[r].size(); ++c) {
      win::LVITEM sub;
      sub.iSubItem = static_cast<int>(c);
      sub.pszText = const_cast<char*>(rows[r][c].c_str());
      win::SendMessage(list, win::LVM_SETITEMTEXT, static_cast<win::WPARAM>(at), reinterpret_cast<win::LPARAM>(&sub));
    }
  }
  win::SendMessage(list, win::WM_SETREDRAW, win::TRUE, 0);
  win::InvalidateRect(list, nullptr, win::TRUE);
}

void ShowPage(Tools& t, int page) {
  // One row per page, in the order of the kPage constants, padded with zeros that match no control
  // id. Refresh appears on both list pages, the other list buttons on one each.
  const int shown[][5] = {{kProcessesId, kRefreshId, kEndProcessId, 0, 0},
                          {kServicesId, kRefreshId, kStartId, kStopId, kRestartId},
                          {kOutputId, kCommandId, kHintId, kRunId, 0}};
  for (int id : {kProcessesId, kServicesId, kOutputId, kCommandId, kHintId, kRunId, kRefreshId, kEndProcessId, kStartId,
                 kStopId, kRestartId}) {
    const bool on = std::find(std::begin(shown[page]), std::end(shown[page]), id) != std::end(shown[page]);
    win::ShowWindow(Item(t, id), on ? win::SW_SHOW : win::SW_HIDE);
  }
  if (page == kPageCommand) {
    win::SetFocus(Item(t, kCommandId));
  } else {
    const win::HWND list = Item(t, page == kPageServices ? kServicesId : kProcessesId);
    // A list is fetched by itself only while it is empty; later visits keep the old rows until
    // Refresh or a follow-up request. If another request is outstanding, the list stays empty
    // until the next visit or Refresh.
    if (win::SendMessage(list, win::LVM_GETITEMCOUNT, 0, 0) == 0)
      SendRequest(t, page == kPageServices ? kKindServices : kKindProcesses, "");
  }
}

void Layout(const Tools& t, int w, int h) {
  // Sizes are clamped at zero because a very small or minimised window makes the differences below
  // negative.
  auto place = [&t](int id, int x, int y, int cw, int ch) { win::MoveWindow(Item(t, id), x, y, std::max(cw, 0), std::max(ch, 0), win::TRUE); };
  place(kTabsId, 8, 8, w - 16, h - 54);
  // The inside of the tab control, which the lists and the output cover. For a client area of 800
  // by 520 it starts at 12, 36 and measures 776 by 434, leaving the output 382 high above the hint
  // and the command line.
  const int ax = 8 + kTabSide, ay = 8 + kTabHeader, aw = w - 16 - 2 * kTabSide, ah = h - 54 - kTabHeader - kTabSide;
  place(kProcessesId, ax, ay, aw, ah);
  place(kServicesId, ax, ay, aw, ah);
  place(kOutputId, ax, ay, aw, ah - 52);
  place(kHintId, ax, ay + ah - 48, aw, 18);
  place(kCommandId, ax, ay + ah - 26, aw - 110, 24);
  place(kRunId, ax + aw - 100, ay + ah - 27, 100, 26);
  place(kRefreshId, 8, h - 38, 100, 28);
  place(kEndProcessId, 116, h - 38, 130, 28);
  // Start shares its place with End process; ShowPage never shows both at once.
  place(kStartId, 116, h - 38, 100, 28);
  place(kStopId, 224, h - 38, 100, 28);
  place(kRestartId, 332, h - 38, 100, 28);
  place(kStatusId, 444, h - 33, w - 452, 20);
}

void RunCommand(Tools& t) {
  char buffer[kMaxCommand + 1] = {};
  win::GetWindowText(Item(t, kCommandId), buffer, sizeof buffer);
  const std::string command = buffer;
  if (command.empty()) return;
  // Tested here as well as in SendRequest, so that a refused command is neither echoed to the
  // output nor cleared from the line and can be sent again as typed.
  if (t.busy) {
    SetStatus(t, LoadUiString(3057));
    return;
  }
  AppendOutput(t, "> " + command + "\r\n");
  SendRequest(t, kKindCommand, command);
  win::SetWindowText(Item(t, kCommandId), "");
}

void EndProcess(Tools& t) {
  const win::HWND list = Item(t, kProcessesId);
  const int row = SelectedRow(list);
  if (row < 0) return;
  // The cells are read before the question, since its modal loop can deliver a result that refills
  // the list and changes the row. The request thus names the process the user was asked about.
  const std::string pid = ItemText(list, row, 0), name = ItemText(list, row, 1);
  const std::string question = Fill(LoadUiString(3055), {name, pid});
  bool gone = false;
  // Ask answers No when the window has gone, so t is used again only while it still exists. No is
  // also the default button, so a stray Enter ends nothing.
  if (Ask(t, question, win::MB_YESNO | win::MB_ICONWARNING | win::MB_DEFBUTTON2, gone) == win::IDYES)
    SendRequest(t, kKindKill, pid);
}

void ServiceButton(Tools& t, int id) {
  const win::HWND list = Item(t, kServicesId);
  const int row = SelectedRow(list);
  if (row < 0) return;
  const std::string name = ItemText(list, row, 0), display = ItemText(list, row, 1);
  const int index = id - kRefreshId;
  const std::string question = Fill(LoadUiString(3060), {t.captions[static_cast<std::size_t>(index)], display});
  bool gone = false;
  if (Ask(t, question, win::MB_YESNO | win::MB_ICONQUESTION | win::MB_DEFBUTTON2, gone) != win::IDYES) return;
  const char* action = id == kStartId ? "start" : id == kStopId ? "stop" : "restart";
  // The question shows the display name from the second column, but the request carries the
  // service name from the first, as in "stop\tSpooler".
  SendRequest(t, kKindService, std::string(action) + '\t' + name);
}

void Command(Tools& t, int id) {
  switch (id) {
    case kRefreshId: SendRequest(t, CurrentPage(t) == kPageServices ? kKindServices : kKindProcesses, ""); return;
    case kEndProcessId: EndProcess(t); return;
    case kStartId: case kStopId: case kRestartId: ServiceButton(t, id); return;
    case kRunId: RunCommand(t); return;
    default: return;
  }
}

// The command line: Enter runs the command; typed line breaks are swallowed.
win::LRESULT CommandLineProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  Tools* t = Of(win::GetParent(hwnd));
  if (t == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  if (message == win::WM_KEYDOWN && wParam == win::VK_RETURN) {
    RunCommand(*t);
    return 0;
  }
  // Enter also arrives as a character after the key message; a single-line edit control would beep
  // at it.
  if (message == win::WM_CHAR && (wParam == '\r' || wParam == '\n')) return 0;
  return win::CallWindowProc(t->editProc, hwnd, message, wParam, lParam);
}

// The size is a placeholder; Layout gives each control its real place by its id.
win::HWND Control(win::HWND parent, const char* cls, const char* text, win::DWORD style, int id) {
  const win::HWND c =
      win::CreateWindowEx(0, cls, text, win::WS_CHILD | win::WS_VISIBLE | style, 0, 0, 10, 10, parent, static_cast<win::UINT_PTR>(id), nullptr);
  return c;
}

void MakeList(win::HWND parent, int id, win::UINT columnsString, const int* widths) {
  const win::HWND list = Control(parent, win::WC_LISTVIEW, "",
                                 win::LVS_REPORT | win::LVS_SINGLESEL | win::LVS_SHOWSELALWAYS | win::WS_BORDER | win::WS_TABSTOP, id);
  win::SendMessage(list, win::LVM_SETEXTENDEDLISTVIEWSTYLE, 0, win::LVS_EX_FULLROWSELECT | win::LVS_EX_GRIDLINES);
  const std::vector<std::string> names = Split(LoadUiString(columnsString), '|');
  // The widths arrays hold four entries, so further names in the string are ignored; fewer names
  // make fewer columns.
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    win::LVCOLUMN column;
    column.mask = win::LVCF_TEXT | win::LVCF_WIDTH | win::LVCF_SUBITEM;
    column.cx = widths[i];
    column.pszText = names[i].c_str();
    column.iSubItem = static_cast<int>(i);
    win::SendMessage(list, win::LVM_INSERTCOLUMN, i, reinterpret_cast<win::LPARAM>(&column));
  }
}

void CreateControls(Tools& t, win::HWND hwnd) {
  const win::HWND tabs = Control(hwnd, win::WC_TABCONTROL, "", win::WS_TABSTOP, kTabsId);
  const std::vector<std::string> tabNames = Split(LoadUiString(3050), '|');
  for (std::size_t i = 0; i < tabNames.size() && i < 3; ++i) {
    win::TCITEM item;
    item.mask = win::TCIF_TEXT;
    item.pszText = const_cast<char*>(tabNames[i].c_str());
    win::SendMessage(tabs, win::TCM_INSERTITEM, i, reinterpret_cast<win::LPARAM>(&item));
  }
  const int processWidths[] = {80, 300, 120, 80}, serviceWidths[] = {160, 330, 120, 110};
  MakeList(hwnd, kProcessesId, 3051, processWidths);
  MakeList(hwnd, kServicesId, 3052, serviceWidths);
  const win::HWND out = Control(hwnd, win::WC_EDIT, "",
                                win::ES_MULTILINE | win::ES_READONLY | win::WS_VSCROLL | win::WS_HSCROLL | win::ES_AUTOVSCROLL |
                                    win::ES_AUTOHSCROLL | win::WS_BORDER,
                                kOutputId);
  win::SendMessage(out, win::EM_LIMITTEXT, kMaxOutput, 0);
  win::SendMessage(out, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(FixedFont()), 0);
  const win::HWND line = Control(hwnd, win::WC_EDIT, "", win::ES_AUTOHSCROLL | win::WS_BORDER | win::WS_TABSTOP, kCommandId);
  win::SendMessage(line, win::EM_LIMITTEXT, kMaxCommand, 0);
  win::SendMessage(line, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(FixedFont()), 0);
  t.editProc = reinterpret_cast<win::WNDPROC>(
      win::SetWindowLongPtr(line, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&CommandLineProc)));
  Control(hwnd, win::WC_STATIC, LoadUiString(3058).c_str(), win::SS_LEFT, kHintId);
  Control(hwnd, win::WC_STATIC, "", win::SS_LEFT, kStatusId);
  // Relies on LoadTexts having run before the window is created and having left six captions.
  for (int id = kRefreshId; id <= kRunId; ++id)
    Control(hwnd, win::WC_BUTTON, t.captions[static_cast<std::size_t>(id - kRefreshId)].c_str(),
            win::BS_PUSHBUTTON | win::WS_TABSTOP, id);
}

win::LRESULT WindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
    // The state passed as the last argument of CreateWindowEx is stored with the first message
    // that carries it, so that it is there for WM_CREATE. Messages that come earlier find none and
    // get the default handling.
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
    return win::TRUE;
  }
  Tools* t = Of(hwnd);
  if (t == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  switch (message) {
    case win::WM_CREATE:
      t->window = hwnd;
      CreateControls(*t, hwnd);
      return 0;
    case win::WM_SIZE:
      Layout(*t, win::LOWORD(static_cast<win::DWORD_PTR>(lParam)), win::HIWORD(static_cast<win::DWORD_PTR>(lParam)));
      return 0;
    case win::WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<win::MINMAXINFO*>(lParam);
      if (info != nullptr) info->ptMinTrackSize = win::POINT{kMinWidth, kMinHeight};
      return 0;
    }
    case win::WM_SIZING: {
      auto* r = reinterpret_cast<win::RECT*>(lParam);
      if (r != nullptr) {
        if (r->right - r->left < kMinWidth) r->right = r->left + kMinWidth;
        if (r->bottom - r->top < kMinHeight) r->bottom = r->top + kMinHeight;
      }
      return win::TRUE;
    }
    case win::WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const win::NMHDR*>(lParam);
      if (nm != nullptr && nm->idFrom == static_cast<win::UINT_PTR>(kTabsId) && nm->code == win::TCN_SELCHANGE)
        ShowPage(*t, CurrentPage(*t));
      return 0;
    }
    case win::WM_COMMAND:
      if (win::HIWORD(wParam) == win::BN_CLICKED) Command(*t, win::LOWORD(wParam));
      return 0;
    case win::WM_DESTROY: {
      // A result that arrives from now on is ignored.
      std::lock_guard<std::mutex> lock(g_currentLock);
      // The pointer may already name another session's window, or nothing, when ShowToolsWindow on
      // another thread has taken over; then it must be left alone.
      if (g_current == t) g_current = nullptr;
      t->conn = nullptr;
      return 0;
    }
    case win::WM_NCDESTROY:
      win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, 0);
      // The window owns its state and frees it here, after the children are gone, because messages
      // may still arrive between WM_DESTROY and this one.
      delete t;
      return 0;
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void LoadTexts(Tools& t) {
  t.captions = Split(LoadUiString(3053), '|');
  // Padding keeps the index in ServiceButton and CreateControls in range when the localised string
  // has too few parts. Missing words become empty below, which ToolListRows takes as keeping the
  // English word.
  t.captions.resize(6, "?");
  for (std::string& c : t.captions)
    if (c.empty()) c = "?";
  t.words = Split(LoadUiString(3054), '|');
  t.words.resize(9);
}

// Results that wait for their session's window thread.
struct Reply {
  std::uint16_t kind;
  std::uint32_t status;
  std::string text;
};
std::mutex g_repliesLock;
std::map<ClientConnection*, std::deque<Reply>>& Replies() {
  // Never freed, so a reading thread still running while the process exits finds the map intact.
  // The key is the session's address, used for lookup only.
  static auto* replies = new std::map<ClientConnection*, std::deque<Reply>>;
  return *replies;
}

}  // namespace

std::vector<std::vector<std::string>> ToolListRows(const std::string& text, bool services,
                                                   const std::vector<std::string>& words) {
  static const char* const kWords[] = {"running", "stopped", "starting", "stopping", "paused",
                                       "other",   "auto",    "manual",   "disabled"};
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, '\t');
    // Lines with too few fields are skipped and do not count towards the row limit, which is
    // applied before sorting: the first rows of the text are kept, not the first by name.
    if (fields.size() <= 3) continue;
    if (rows.size() >= kMaxListRows) break;
    if (services) {
      // For "Spooler\tPrint Spooler\trunning\tauto" the third field becomes words[0] and the
      // fourth words[6].
      for (std::size_t f : {std::size_t{2}, std::size_t{3}}) {
        for (std::size_t w = 0; w < 9 && w < words.size(); ++w)
          if (fields[f] == kWords[w] && !words[w].empty()) fields[f] = words[w];
      }
    }
    rows.push_back(std::move(fields));
  }
  // The sort is stable, so rows with equal names, such as several processes of one program, keep
  // the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return Lower(a[1]) < Lower(b[1]); });
  return rows;
}

void ShowToolsWindow(ClientConnection& conn) {
  if (Tools* mine = CurrentOf(conn)) {
    win::ShowWindow(mine->window, win::SW_RESTORE);
    win::SetForegroundWindow(mine->window);
    return;
  }
  // Another session's window: destroyed here when it is this thread's, else closed by its own
  // thread (under the lock it cannot go meanwhile).
  win::HWND ownOther = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_currentLock);
    if (g_current != nullptr) {
      if (win::GetWindowThreadProcessId(g_current->window, nullptr) == win::GetCurrentThreadId()) {
        ownOther = g_current->window;
      } else {
        win::PostMessage(g_current->window, win::WM_CLOSE, 0, 0);
        // Cleared at once without waiting for the other thread, so the new window can take its
        // place; the old one closes when its own thread handles the posted message.
        g_current = nullptr;
      }
    }
  }
  // Done after the lock is released, because DestroyWindow runs WM_DESTROY on this thread and that
  // takes the same lock.
  if (ownOther != nullptr) win::DestroyWindow(ownOther);
  // Must precede the window's creation, as WM_CREATE already makes tab and list controls and needs
  // their classes registered.
  win::InitCommonControls();
  win::WNDCLASS cls;
  cls.lpfnWndProc = &WindowProc;
  cls.lpszClassName = kClassName;
  cls.hbrBackground = reinterpret_cast<win::HBRUSH>(static_cast<win::UINT_PTR>(win::COLOR_BTNFACE + 1));
  cls.hIcon = res::LoadIcon(res::kAppIcon);
  cls.hCursor = win::LoadCursor(nullptr, win::IDC_ARROW);
  win::RegisterClass(cls);  // a second registration fails harmlessly
  auto* t = new Tools;
  LoadTexts(*t);
  t->conn = &conn;
  // The customer as the session's title names it: a partner ID in its groups of digits.
  const std::string title =
      Fill(LoadUiString(3049), {ClientConnection::GroupIdDigits(conn.Host().substr(0, kMaxHostText))});
  const win::HWND hwnd = win::CreateWindowEx(0, kClassName, title.c_str(), win::WS_OVERLAPPEDWINDOW, win::CW_USEDEFAULT,
                                             win::CW_USEDEFAULT, kWidth, kHeight, nullptr, 0, t);
  if (hwnd == nullptr) {
    if (t->window == nullptr) delete t;  // a window that was made deleted it on its way out
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_currentLock);
    g_current = t;
  }
  win::RECT client{};
  win::GetClientRect(hwnd, &client);
  Layout(*t, static_cast<int>(client.right), static_cast<int>(client.bottom));
  win::ShowWindow(hwnd, win::SW_SHOW);
  // Selecting a tab by message sends no TCN_SELCHANGE, so ShowPage is called explicitly; it also
  // sends the first process request.
  win::SendMessage(Item(*t, kTabsId), win::TCM_SETCURSEL, kPageProcesses, 0);
  ShowPage(*t, kPageProcesses);
}

void CloseToolsWindow(ClientConnection& conn) {
  if (Tools* t = CurrentOf(conn)) win::DestroyWindow(t->window);
}

void ToolsWindowOnReply(ClientConnection& conn, std::uint16_t kind, std::uint32_t status, std::string text) {
  Tools* found = CurrentOf(conn);
  if (found == nullptr) return;
  Tools& t = *found;
  // Cleared before the result is handled, since the follow-up list requests below would otherwise
  // be refused as busy.
  t.busy = false;
  SetStatus(t, "");
  if (status == kStatusBusy) {
    SetStatus(t, LoadUiString(3057));
    return;
  }
  if (status != 0) {
    std::string reason = win::FormatMessageText(status).substr(0, kMaxErrorText);
    for (char& c : reason)
      if (c == '\r' || c == '\n') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();  // the text's own line end
    const std::string line = Fill(LoadUiString(3056), {std::to_string(status), reason});
    if (kind == kKindCommand) {
      AppendOutput(t, line + "\r\n");
    } else {
      bool gone = false;
      Ask(t, line, win::MB_OK | win::MB_ICONWARNING, gone);  // nothing of the window is used after it
    }
    return;
  }
  switch (kind) {
    case kKindProcesses:
    case kKindServices:
      FillList(Item(t, kind == kKindServices ? kServicesId : kProcessesId), ToolListRows(text, kind == kKindServices, t.words));
      return;
    // Ending a process or acting on a service returns no new rows, so a success is followed by a
    // request for the matching list.
    case kKindKill: SendRequest(t, kKindProcesses, ""); return;
    case kKindService: SendRequest(t, kKindServices, ""); return;
    case kKindCommand: AppendOutput(t, CrLf(text) + "\r\n"); return;
    default: return;
  }
}

void QueueToolReply(ClientConnection& conn, std::uint16_t kind, std::uint32_t status, std::string text) {
  if (conn.FrameWindow() == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_repliesLock);
    std::deque<Reply>& waiting = Replies()[&conn];
    // With four results waiting, a fifth pushes out the first, so a stalled window thread cannot
    // make the queue grow without end.
    if (waiting.size() >= kMaxWaitingReplies) waiting.pop_front();  // a peer that floods loses its oldest
    waiting.push_back(Reply{kind, status, std::move(text)});
  }
  // One message is posted per result, but the first one handled takes all that wait; the later
  // ones find no entry and do nothing.
  conn.Ui().PostFrameMessage(kMsgToolReply, 0);
}

void TakeToolReplies(ClientConnection& conn) {
  std::deque<Reply> waiting;
  {
    std::lock_guard<std::mutex> lock(g_repliesLock);
    auto it = Replies().find(&conn);
    if (it == Replies().end()) return;
    // The results are moved out and the entry erased before any is handled. Handling may open a
    // message box whose loop dispatches the next frame message and enters here again; with the
    // lock still held that would deadlock.
    waiting.swap(it->second);
    Replies().erase(it);
  }
  for (Reply& r : waiting) ToolsWindowOnReply(conn, r.kind, r.status, std::move(r.text));
}

void DropToolReplies(ClientConnection& conn) {
  std::lock_guard<std::mutex> lock(g_repliesLock);
  // Without this, results left behind could reach a later session created at the same address.
  Replies().erase(&conn);
}

win::HWND ToolsWindowHandle() {
  std::lock_guard<std::mutex> lock(g_currentLock);
  return g_current != nullptr ? g_current->window : nullptr;
}

bool ToolsWindowBusy() {
  std::lock_guard<std::mutex> lock(g_currentLock);
  return g_current != nullptr && g_current->busy;
}
