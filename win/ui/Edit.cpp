// Edit controls: single and multi-line, read-only, password, digits only, a length limit; the caret
// and the selection moved by pointer and keys, the clipboard's cut, copy and paste, the text
// scrolled to keep the caret in view. The text is the window's text; user edits notify EN_CHANGE.
// As in X programs, a selection the user makes is offered as the PRIMARY selection, which the
// middle button pastes at the pointer.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "win/core/Clock.h"
#include "win/core/Utf8Cut.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/Text.h"
#include "win/ui/Clipboard.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/ScrollBars.h"

namespace win {
namespace {

using namespace detail;

constexpr DWORD kDoubleClickMs = 500;  // two presses this close in time and place select a word
// Pixels allowed on each axis, checked separately: a second press 4 right and 4 down still pairs
// with the first, while one 5 to the right does not.
constexpr int kDoubleClickRoom = 4;
constexpr int kWheelLines = 3;  // a notch of the wheel

using Line = std::pair<std::size_t, std::size_t>;  // byte range without the break

// What an edit keeps beside its text. The text belongs to the window and is read afresh through
// TextOf, so anchor and caret are byte offsets into that real text, even in a password whose stars
// are laid out differently. Code that stores a new text must also set both offsets, as Replace and
// WM_SETTEXT do, or they may point past its end.
struct EditState : ControlState {
  std::size_t anchor = 0;  // bytes; the selection runs from the anchor to the caret
  std::size_t caret = 0;
  std::size_t limit = kEditDefaultLimit;
  int scrollX = 0;           // pixels the lines are moved left
  std::size_t topLine = 0;   // the first line shown
  bool dragging = false;
  int wheel = 0;  // wheel turn short of a notch
  DWORD lastPress = 0;
  // Far outside the double-click room, so that the very first press cannot pair with the zero
  // lastPress while the tick count is still under 500.
  POINT lastPressAt{-100, -100};

  std::size_t Lo() const { return std::min(anchor, caret); }
  std::size_t Hi() const { return std::max(anchor, caret); }
};

// The limit counts characters, as the platform's does, never bytes of one.
std::size_t Chars(std::string_view text) {
  std::size_t chars = 0;
  // Steps over whole UTF-8 characters: "aé" is 3 bytes but counts as 2.
  for (std::size_t at = 0; at < text.size(); at += Utf8CharSize(text, at)) ++chars;
  return chars;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)); }
bool Multi(HWND hwnd) { return (StyleOf(hwnd) & ES_MULTILINE) != 0; }
// Multi-line wins over ES_PASSWORD: such an edit shows its text and can be copied from.
bool Password(HWND hwnd) { return (StyleOf(hwnd) & ES_PASSWORD) != 0 && !Multi(hwnd); }

// A line break CR LF is one step.
std::size_t NextChar(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') return at + 2;
  return at < text.size() ? at + Utf8CharSize(text, at) : text.size();
}
std::size_t PreviousChar(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  // Mirrors NextChar: in "a\r\n" the step back from 3 lands on 1, so Backspace removes both bytes
  // of the break. Otherwise the step passes over continuation bytes to the lead byte of the
  // character.
  if (at >= 2 && at <= text.size() && text[at - 2] == '\r' && text[at - 1] == '\n') return at - 2;
  --at;
  while (at > 0 && IsUtf8Continuation(text[at])) --at;
  return at;
}
bool WordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Every byte of a multi-byte character counts as a word byte, so the byte-wise scans of
  // WordAround, WordLeft and WordRight cannot stop inside one.
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '_';
}

// Lines end at LF; a CR before it belongs to the break.
std::vector<Line> LinesOf(const std::string& text, bool multi) {
  std::vector<Line> lines;
  if (!multi) return {Line{0, text.size()}};
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;
    // "ab\r\ncd" gives {0,2} and {4,6}. The test lf > start keeps an empty line from looking at
    // the byte before its own start, which at offset 0 would lie outside the text.
    lines.push_back({start, lf > start && text[lf - 1] == '\r' ? lf - 1 : lf});
    start = lf + 1;
  }
  // The rest after the last LF is a line even when empty: "a\n" gives {0,1} and {2,2}. The result
  // therefore has at least one line, which callers rely on when they index it with LineOf's
  // answer.
  lines.push_back({start, text.size()});
  return lines;
}
std::size_t LineOf(const std::vector<Line>& lines, std::size_t at) {
  std::size_t i = 0;
  while (i + 1 < lines.size() && at > lines[i].second) ++i;
  return i;
}

// What the edit shows: a password's characters as stars, one byte each; offsets map both ways.
struct Shown {
  std::string text;
  bool stars = false;
  // Real offset to shown offset. For the password "aéb", real offset 3 (after the é) becomes 2
  // stars, and To turns 2 back into 3. Layout and measuring work on shown offsets, the state and
  // edits on real ones; mixing them would cut characters apart.
  std::size_t From(const std::string& real, std::size_t at) const {
    return stars ? Chars(std::string_view(real).substr(0, std::min(at, real.size()))) : at;
  }
  std::size_t To(const std::string& real, std::size_t at) const {
    return stars ? Utf8PrefixChars(real, at).size() : std::min(at, real.size());
  }
};
Shown ShownOf(HWND hwnd, const std::string& real) {
  if (!Password(hwnd)) return Shown{real, false};
  return Shown{std::string(Chars(real), '*'), true};
}

// A DC with the edit's font, for measuring outside WM_PAINT.
class MeasureDc {
 public:
  // Owns the DC but not the font, which is just selected into it. Copying is deleted because two
  // owners would delete the same DC.
  explicit MeasureDc(HFONT font) : hdc_(CreateCompatibleDC(nullptr)) {
    if (hdc_ != nullptr && font != nullptr) SelectObject(hdc_, font);
  }
  ~MeasureDc() {
    if (hdc_ != nullptr) DeleteDC(hdc_);
  }
  MeasureDc(const MeasureDc&) = delete;
  MeasureDc& operator=(const MeasureDc&) = delete;
  HDC get() const { return hdc_; }

 private:
  HDC hdc_;
};

int XOf(HDC hdc, const std::string& shown, Line line, std::size_t at) {
  // The result counts from the start of the line's text, without the box inset or scrollX. The
  // clamp lets an offset inside a break or on another line measure as the nearer end of this one.
  return TextXFromIndex(hdc, shown.c_str() + line.first, static_cast<int>(line.second - line.first),
                        static_cast<int>(std::clamp(at, line.first, line.second) - line.first));
}
std::size_t IndexAtX(HDC hdc, const std::string& shown, Line line, int x) {
  return line.first + static_cast<std::size_t>(TextIndexFromX(hdc, shown.c_str() + line.first,
                                                              static_cast<int>(line.second - line.first), x));
}

int VisibleRows(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  // A row cut off at the bottom does not count. The minimum of 1 keeps the page keys moving and
  // the page of the bar above zero in a very low edit.
  return std::max(1, static_cast<int>(client.bottom - client.top - 2 * kBoxInset) / kRowHeight);
}

// A multi-line edit with WS_VSCROLL: its lines on the vertical bar, disabled while they all fit.
void UpdateBar(HWND hwnd, const EditState& s, std::size_t lines) {
  if (!Multi(hwnd) || (StyleOf(hwnd) & WS_VSCROLL) == 0) return;
  SCROLLINFO info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  // The range includes its end, so 10 lines give nMax 9. With a page of 4 rows the thumb then
  // stops at 9 - 4 + 1 = 6, the same last top line that ScrollLines allows.
  info.nMax = static_cast<int>(std::max<std::size_t>(lines, 1) - 1);
  info.nPage = static_cast<UINT>(VisibleRows(hwnd));
  info.nPos = static_cast<int>(s.topLine);
  SetScrollInfo(hwnd, SB_VERT, &info, TRUE);
  if (!ScrollBarShown(hwnd, SB_VERT)) ShowScrollBar(hwnd, SB_VERT, TRUE);  // the style's bar, always there
}

// The bar's and the wheel's scrolling of a multi-line edit; the caret stays where it is.
void ScrollLines(HWND hwnd, EditState& s, UINT message, WPARAM wParam) {
  if (!Multi(hwnd)) return;
  const auto lines = static_cast<long long>(LinesOf(TextOf(hwnd), true).size());
  const long long rows = VisibleRows(hwnd);
  long long top = static_cast<long long>(s.topLine);
  if (message == WM_MOUSEWHEEL) {
    // The high word is signed, and a turn away from the user is positive and moves up. With a
    // WHEEL_DELTA of 120, two turns of 80 give no notch and then one, leaving 40 for the next.
    // Division rounds toward zero, so the remainder keeps its sign in the other direction too.
    s.wheel += static_cast<short>(HIWORD(wParam));
    const int notches = s.wheel / WHEEL_DELTA;
    s.wheel -= notches * WHEEL_DELTA;
    top -= notches * kWheelLines;
  } else {
    switch (static_cast<int>(LOWORD(wParam))) {
      case SB_LINEUP: --top; break;
      case SB_LINEDOWN: ++top; break;
      case SB_PAGEUP: top -= rows; break;
      case SB_PAGEDOWN: top += rows; break;
      case SB_THUMBTRACK:
      case SB_THUMBPOSITION: top = static_cast<int>(HIWORD(wParam)); break;
      case SB_TOP: top = 0; break;
      // Beyond the last top line on purpose; the clamp below brings it to lines - rows.
      case SB_BOTTOM: top = lines; break;
      default: break;
    }
  }
  // Signed arithmetic lets top go below zero in the steps above; with the unsigned topLine it
  // would wrap to a huge line number.
  top = std::clamp<long long>(top, 0, std::max<long long>(0, lines - rows));
  if (top == static_cast<long long>(s.topLine)) return;
  s.topLine = static_cast<std::size_t>(top);
  UpdateBar(hwnd, s, static_cast<std::size_t>(lines));
  InvalidateControl(hwnd);
}

// Scrolls so that the caret is in view, and no further than the text needs.
void ShowCaret(HWND hwnd, EditState& s) {
  // Reads the text back from the window, so a changed text has to be stored, and the caret set,
  // before this is called.
  const std::string real = TextOf(hwnd);
  const Shown shown = ShownOf(hwnd, real);
  const std::vector<Line> lines = LinesOf(shown.text, Multi(hwnd));
  const std::size_t caret = shown.From(real, s.caret);
  const std::size_t row = LineOf(lines, caret);
  const auto rows = static_cast<std::size_t>(VisibleRows(hwnd));
  if (row < s.topLine) s.topLine = row;
  if (row >= s.topLine + rows) s.topLine = row + 1 - rows;
  s.topLine = std::min(s.topLine, lines.size() > rows ? lines.size() - rows : 0);
  RECT client;
  GetClientRect(hwnd, &client);
  const int width = std::max(1, static_cast<int>(client.right - client.left - 2 * kBoxInset));
  MeasureDc dc(s.font);
  const int x = XOf(dc.get(), shown.text, lines[row], caret);
  // A caret outside the view is brought in with a quarter of the width to spare, so that typing
  // does not scroll at each character. With width 100 and scrollX 0, a caret at 150 gives 150 -
  // 100 + 2 + 25 = 77, placing it at 73 in the view.
  if (x < s.scrollX) s.scrollX = std::max(0, x - width / 4);
  if (x > s.scrollX + width - 2) s.scrollX = x - width + 2 + width / 4;
  int widest = 0;
  // All lines share one scrollX, so the longest of them sets how far it may go, not the caret's
  // line. If the widest is 160 in a width of 100, the 77 above is held to 62.
  for (const Line& line : lines) widest = std::max(widest, XOf(dc.get(), shown.text, line, line.second));
  s.scrollX = std::clamp(s.scrollX, 0, std::max(0, widest - width + 2));
  UpdateBar(hwnd, s, lines.size());
  InvalidateControl(hwnd);
}

// The offset under a client point.
std::size_t IndexAt(HWND hwnd, const EditState& s, int x, int y) {
  const std::string real = TextOf(hwnd);
  const Shown shown = ShownOf(hwnd, real);
  const std::vector<Line> lines = LinesOf(shown.text, Multi(hwnd));
  std::size_t row = 0;
  if (lines.size() > 1) {
    const int r = RowAt(y);
    // A negative row, above the text, picks the line before the top one, and a row below the view
    // picks a line further down. A drag past either edge therefore scrolls, because ShowCaret
    // follows the caret there.
    row = r < 0 ? (s.topLine > 0 ? s.topLine - 1 : 0) : std::min(s.topLine + static_cast<std::size_t>(r), lines.size() - 1);
  }
  MeasureDc dc(s.font);
  return shown.To(real, IndexAtX(dc.get(), shown.text, lines[row], x - kBoxInset + s.scrollX));
}

void StoreText(HWND hwnd, const std::string& text) {
  // Goes to DefWindowProc directly: sending WM_SETTEXT would run EditProc's own case, which resets
  // caret and scrolling and sends EN_CHANGE.
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateControl(hwnd);
}

// Replaces the selection with what fits under the limit; false when nothing of it fitted.
bool Replace(HWND hwnd, EditState& s, std::string insert, bool notify) {
  std::string text = TextOf(hwnd);
  // The offsets are held to the text's present size, since replace and substr throw on a start
  // past the end.
  const std::size_t lo = std::min(s.Lo(), text.size()), hi = std::min(s.Hi(), text.size());
  if (!Multi(hwnd)) std::erase_if(insert, [](char c) { return c == '\r' || c == '\n'; });
  // Characters that stay once the selection is gone. With limit 10 and 8 characters of which 3 are
  // selected, 5 stay, so an insert of 7 is cut to 5.
  const std::size_t kept = Chars(text) - Chars(std::string_view(text).substr(lo, hi - lo));
  bool cut = false;
  if (kept + Chars(insert) > s.limit) {
    // EM_LIMITTEXT can set a limit below what the edit already holds; the test then gives 0 where
    // the unsigned subtraction would wrap. The selection is still removed when nothing of the
    // insert fits.
    insert = std::string(Utf8PrefixChars(insert, s.limit > kept ? s.limit - kept : 0));
    cut = true;
  }
  text.replace(lo, hi - lo, insert);
  s.anchor = s.caret = lo + insert.size();
  StoreText(hwnd, text);
  ShowCaret(hwnd, s);
  // The parent hears of the change after text, caret and scrolling are settled, so a handler that
  // reads the edit finds the new state.
  if (notify) {
    if (cut) NotifyCommand(hwnd, EN_MAXTEXT);
    NotifyCommand(hwnd, EN_UPDATE);
    NotifyCommand(hwnd, EN_CHANGE);
  }
  return !cut || !insert.empty();
}

bool ReadOnly(HWND hwnd) { return (StyleOf(hwnd) & ES_READONLY) != 0; }

// A password's text stays in the edit, as the platform keeps it.
void Copy(HWND hwnd, const EditState& s) {
  if (Password(hwnd) || s.Lo() == s.Hi()) return;
  const std::string text = TextOf(hwnd);
  if (s.Hi() > text.size() || !OpenClipboard(hwnd)) return;
  EmptyClipboard();
  std::string piece = text.substr(s.Lo(), s.Hi() - s.Lo());
  // Breaks are first brought to LF and then to the clipboard's form, so the text may mix LF and CR
  // LF.
  if (Multi(hwnd)) piece = LfTextToClipboard(ClipboardTextToLf(piece));
  SetClipboardData(CF_TEXT, piece);
  CloseClipboard();
}

// The user's selection as the PRIMARY selection (never a password's).
void OfferPrimary(HWND hwnd, const EditState& s) {
  // An empty selection returns early and leaves whatever was offered before, so a plain click does
  // not take it away.
  if (Password(hwnd) || s.Lo() == s.Hi()) return;
  const std::string text = TextOf(hwnd);
  if (s.Hi() > text.size()) return;
  SetPrimarySelection(ClipboardTextToLf(text.substr(s.Lo(), s.Hi() - s.Lo())));
}

void Insert(HWND hwnd, EditState& s, std::string text) {
  // Replace would merely drop the breaks and join the lines: pasting "ab\ncd" into a single-line
  // edit gives "ab", where EM_REPLACESEL gives "abcd".
  if (!Multi(hwnd)) text = text.substr(0, text.find_first_of("\r\n"));  // the first line only
  // All or nothing: "12a" pastes nothing, not "12". In a multi-line number edit a line break is
  // refused as well.
  if ((StyleOf(hwnd) & ES_NUMBER) != 0 && text.find_first_not_of("0123456789") != std::string::npos) return;
  Replace(hwnd, s, text, true);
}

void Paste(HWND hwnd, EditState& s) {
  std::string text;
  if (ReadOnly(hwnd) || !GetClipboardData(CF_TEXT, text)) return;
  // The window stores its text as a C string. Text after a NUL would be lost there but still
  // counted by Replace, leaving the caret past the end.
  Insert(hwnd, s, text.substr(0, text.find('\0')));
}

// The middle button: the PRIMARY text inserted at the pointer.
void PastePrimary(HWND hwnd, EditState& s, LPARAM lParam) {
  SetFocus(hwnd);
  const std::optional<std::string> primary = GetPrimarySelection();
  if (ReadOnly(hwnd) || !primary || primary->empty()) return;
  // Collapsing the selection to the pointer makes this an insertion; a selection left standing
  // would be replaced by Insert.
  s.anchor = s.caret = IndexAt(hwnd, s, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
  Insert(hwnd, s, Multi(hwnd) ? LfTextToClipboard(*primary) : *primary);
}


void Cut(HWND hwnd, EditState& s) {
  // The password test has to be here too: Copy refuses a password, and Replace would then delete
  // text that never reached the clipboard.
  if (ReadOnly(hwnd) || Password(hwnd) || s.Lo() == s.Hi()) return;
  Copy(hwnd, s);
  Replace(hwnd, s, "", true);
}

void SelectAll(HWND hwnd, EditState& s) {
  s.anchor = 0;
  s.caret = static_cast<std::size_t>(GetWindowTextLength(hwnd));
  ShowCaret(hwnd, s);
}

// The word (or run of separators) around at.
std::pair<std::size_t, std::size_t> WordAround(const std::string& text, std::size_t at) {
  if (text.empty()) return {0, 0};
  // A press after the last character counts as on it, so double-clicking beyond the end selects
  // the last word.
  at = std::min(at, text.size() - 1);
  const bool word = WordByte(text[at]);
  const bool space = text[at] == ' ';
  // Three kinds of run: spaces, word bytes, and other characters short of a break. In "foo, bar"
  // offset 5 gives {5,8}, offset 3 the comma alone as {3,4}, and offset 4 the space as {4,5}.
  auto same = [&](char c) { return space ? c == ' ' : word ? WordByte(c) : (!WordByte(c) && c != ' ' && c != '\n' && c != '\r'); };
  std::size_t lo = at, hi = at;
  while (lo > 0 && same(text[lo - 1])) --lo;
  while (hi < text.size() && same(text[hi])) ++hi;
  // A break character matches no run, not even its own, so hi would stay at its start; NextChar
  // takes in the whole break, {2,4} for offset 2 of "ab\r\ncd".
  if (!space && !word) hi = std::max(hi, NextChar(text, at));
  return {lo, hi};
}

// Ctrl+Left: to the start of the word before; Ctrl+Right: to the start of the next word.
std::size_t WordLeft(const std::string& text, std::size_t at) {
  while (at > 0 && !WordByte(text[at - 1])) --at;
  while (at > 0 && WordByte(text[at - 1])) --at;
  return at;
}
// Leaves the current word, then skips all separators, line breaks included: in "foo, bar" 0 goes
// to 5, and WordLeft from 5 returns to 0.
std::size_t WordRight(const std::string& text, std::size_t at) {
  while (at < text.size() && WordByte(text[at])) ++at;
  while (at < text.size() && !WordByte(text[at])) ++at;
  return at;
}

// A key of WM_KEYDOWN: moving keys move the caret (with Shift, its end of the selection).
bool Key(HWND hwnd, EditState& s, WPARAM key) {
  BYTE keys[256];
  GetKeyboardState(keys);
  // The high bit of a key's byte says that it is down.
  const bool shift = (keys[VK_SHIFT] & 0x80) != 0, control = (keys[VK_CONTROL] & 0x80) != 0;
  const std::string real = TextOf(hwnd);
  const Shown shown = ShownOf(hwnd, real);
  const bool multi = Multi(hwnd);
  const std::vector<Line> lines = LinesOf(shown.text, multi);
  const std::size_t caret = shown.From(real, std::min(s.caret, real.size()));
  const std::size_t row = LineOf(lines, caret);
  // The x is taken from the caret's present place on each call and no column is remembered, so
  // passing through a short line keeps that line's shorter x.
  auto toRow = [&](std::size_t target) {  // the same x on another line
    MeasureDc dc(s.font);
    return shown.To(real, IndexAtX(dc.get(), shown.text, lines[target], XOf(dc.get(), shown.text, lines[row], caret)));
  };
  std::size_t to = s.caret;
  switch (key) {
    case VK_LEFT:
      // Without Shift, Left and Right first collapse a selection to its near end and move no
      // further. With Ctrl a password jumps to its very start or end, so that the stops do not
      // give away where its words lie. At a line's edge the step crosses the whole break to the
      // neighbouring line.
      if (!shift && s.anchor != s.caret) to = s.Lo();
      else if (control) to = shown.stars ? 0 : WordLeft(real, s.caret);
      else if (multi && caret == lines[row].first && row > 0) to = shown.To(real, lines[row - 1].second);
      else to = PreviousChar(real, s.caret);
      break;
    case VK_RIGHT:
      if (!shift && s.anchor != s.caret) to = s.Hi();
      else if (control) to = shown.stars ? real.size() : WordRight(real, s.caret);
      else if (multi && caret == lines[row].second && row + 1 < lines.size()) to = shown.To(real, lines[row + 1].first);
      else to = NextChar(real, s.caret);
      break;
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT: {
      // On a single line these keys act as Left and Right. The nested call reads Shift and Ctrl
      // again, so they keep their effect, and it cannot recurse further because those two cases do
      // not come here.
      if (!multi) return Key(hwnd, s, key == VK_UP || key == VK_PRIOR ? VK_LEFT : VK_RIGHT);
      const std::size_t step = key == VK_UP || key == VK_DOWN ? 1 : static_cast<std::size_t>(VisibleRows(hwnd));
      const bool up = key == VK_UP || key == VK_PRIOR;
      // The comparison guards the unsigned subtraction: from row 2 with a step of 4 the target is
      // row 0.
      to = toRow(up ? (row > step ? row - step : 0) : std::min(row + step, lines.size() - 1));
      break;
    }
    case VK_HOME:
      to = control ? 0 : shown.To(real, lines[row].first);
      break;
    case VK_END:
      to = control ? real.size() : shown.To(real, lines[row].second);
      break;
    case VK_DELETE:
      if (shift) {
        Cut(hwnd, s);
      } else if (!ReadOnly(hwnd)) {
        // With nothing selected, the next character or whole break is selected first, so that
        // Replace has one way of deleting.
        if (s.anchor == s.caret) s.caret = NextChar(real, s.caret);
        Replace(hwnd, s, "", true);
      }
      return true;
    case VK_INSERT:
      if (control) Copy(hwnd, s);
      else if (shift) Paste(hwnd, s);
      return true;
    default:
      return false;
  }
  s.caret = to;
  // Leaving the anchor in place under Shift is what extends the selection; it may end up on either
  // side of the caret, which Lo and Hi sort out.
  if (!shift) s.anchor = to;
  ShowCaret(hwnd, s);
  if (shift) OfferPrimary(hwnd, s);
  return true;
}

// A character the user typed, as WM_CHAR gives it (a code point); Ctrl+A, C, X and V as their
// control characters.
void Type(HWND hwnd, EditState& s, unsigned code) {
  const DWORD style = StyleOf(hwnd);
  switch (code) {
    case 0x01:
      SelectAll(hwnd, s);
      OfferPrimary(hwnd, s);
      return;
    case 0x03: Copy(hwnd, s); return;
    case 0x16: Paste(hwnd, s); return;
    case 0x18: Cut(hwnd, s); return;
    default: break;
  }
  // Placed after the control characters because selecting and copying work in a read-only edit
  // too; Paste and Cut make this test themselves.
  if ((style & ES_READONLY) != 0) return;
  if (code == '\b') {
    // Moves the anchor back, not the caret; Replace deletes between the two whichever comes first.
    if (s.anchor == s.caret) s.anchor = PreviousChar(TextOf(hwnd), s.caret);
    Replace(hwnd, s, "", true);
    return;
  }
  if (code == '\r') {
    // ES_WANTRETURN is not asked here: it decides, in WM_GETDLGCODE, whether a dialog lets Enter
    // reach the edit at all.
    if ((style & ES_MULTILINE) != 0) Replace(hwnd, s, "\r\n", true);
    return;
  }
  // Tab is the one control character let through as text. Surrogates and values above 0x10FFFF are
  // refused because they have no valid UTF-8 form.
  if ((code < 0x20 && code != '\t') || code == 0x7F || (code >= 0x80 && code < 0xA0) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return;
  if ((style & ES_NUMBER) != 0 && (code < '0' || code > '9')) return;
  std::string utf8;
  if (code < 0x80) {
    utf8 = std::string(1, static_cast<char>(code));
  } else if (code < 0x800) {
    // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9, and
    // 0x20AC in the next branch becomes E2 82 AC.
    utf8 = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
  } else if (code < 0x10000) {
    utf8 = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
            static_cast<char>(0x80 | (code & 0x3F))};
  } else {
    utf8 = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
  }
  Replace(hwnd, s, utf8, true);
}

void Press(HWND hwnd, EditState& s, WPARAM keys, LPARAM lParam, bool twice) {
  SetFocus(hwnd);
  const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  const DWORD now = GetTickCount();
  // The unsigned difference stays right when the tick count wraps to zero between two presses.
  twice = twice || (now - s.lastPress <= kDoubleClickMs && std::abs(at.x - s.lastPressAt.x) <= kDoubleClickRoom &&
                    std::abs(at.y - s.lastPressAt.y) <= kDoubleClickRoom);
  // Dating the press 501 ms back puts it just out of reach: after a pair at 10000 it reads 9499,
  // so a third press at once is already 501 ms away, over the 500 allowed.
  s.lastPress = twice ? now - kDoubleClickMs - 1 : now;  // a third press starts anew
  s.lastPressAt = at;
  const std::size_t index = IndexAt(hwnd, s, at.x, at.y);
  // A password takes a double-click as a plain press, since selecting a word would show where it
  // begins and ends.
  if (twice && !Password(hwnd)) {
    std::tie(s.anchor, s.caret) = WordAround(TextOf(hwnd), index);
    s.dragging = false;
  } else {
    s.caret = index;
    if ((keys & MK_SHIFT) == 0) s.anchor = index;
    s.dragging = true;
  }
  ShowCaret(hwnd, s);
}

// The label of a field: the static just before it among its siblings, drawn as the field is.
void RepaintLabel(HWND hwnd) {
  HWND previous = nullptr;
  // Siblings are walked from the first child, so previous ends as the one directly before the
  // edit, or null when the edit comes first.
  for (HWND h = GetWindow(GetParent(hwnd), GW_CHILD); h != nullptr && h != hwnd; h = GetWindow(h, GW_HWNDNEXT))
    previous = h;
  if (previous != nullptr && ClassOf(previous) == WC_STATIC) InvalidateControl(previous);
}

// A combo box's field: its parent.
HWND ComboOf(HWND hwnd) {
  const HWND parent = GetParent(hwnd);
  if (parent == nullptr || GetDlgCtrlID(hwnd) != kComboFieldId || ClassOf(parent) != WC_COMBOBOX) return nullptr;
  return parent;
}

// A combo box's field hands the keys of the list to the box first.
bool ComboTakes(HWND hwnd, UINT message, WPARAM key) {
  const HWND combo = ComboOf(hwnd);
  // The message goes along as lParam so that the box can tell WM_KEYDOWN from WM_SYSKEYDOWN; a
  // nonzero answer means it used the key.
  return combo != nullptr && SendMessage(combo, kComboFieldKey, key, static_cast<LPARAM>(message)) != 0;
}

// Turns window messages into calls on the helpers above. The state is made in WM_NCCREATE and
// freed in WM_NCDESTROY, and the cases between use it without a null test, so they depend on that
// order. Edits end in Replace, caret moves in ShowCaret, and painting waits for WM_PAINT after an
// invalidation.
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      CreateState<EditState>(hwnd);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      FreeState(hwnd);
      return 0;
    case WM_SETTEXT: {
      EditState* s = StateOf<EditState>(hwnd);
      std::string text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      // Cuts by characters, so the limit cannot split a multi-byte one; unlike Replace, no
      // EN_MAXTEXT is sent.
      text = std::string(Utf8PrefixChars(text, s->limit));
      StoreText(hwnd, text);
      s->anchor = s->caret = 0;
      s->scrollX = 0;
      s->topLine = 0;
      UpdateBar(hwnd, *s, LinesOf(text, Multi(hwnd)).size());
      NotifyCommand(hwnd, EN_CHANGE);
      return TRUE;
    }
    case WM_CHAR:
      Type(hwnd, *StateOf<EditState>(hwnd), static_cast<unsigned>(wParam));
      return 0;
    case WM_SETFONT:
      StateOf<EditState>(hwnd)->font = reinterpret_cast<HFONT>(wParam);
      if (lParam != 0) InvalidateControl(hwnd);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(StateOf<EditState>(hwnd)->font);
    case kAutoType: {
      EditState* s = StateOf<EditState>(hwnd);
      const std::string_view typed = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      for (std::size_t at = 0; at < typed.size(); at += Utf8CharSize(typed, at)) {
        if (typed[at] == '\n' || typed[at] == '\r' || typed[at] == '\b' || typed[at] == '\t' ||
            Utf8CharSize(typed, at) == 1) {
          // Single bytes take the path of typed keys, with its tests and commands; LF becomes CR
          // because Type knows Enter as CR.
          Type(hwnd, *s, typed[at] == '\n' ? '\r' : static_cast<unsigned char>(typed[at]));
        } else if (!ReadOnly(hwnd) && (StyleOf(hwnd) & ES_NUMBER) == 0) {
          // Type wants a code point, and these bytes are UTF-8 already, so they go straight to
          // Replace. The read-only and digits tests that Type would have made are therefore
          // repeated above.
          Replace(hwnd, *s, std::string(typed.substr(at, Utf8CharSize(typed, at))), true);
        }
      }
      return TRUE;
    }
    case WM_KEYDOWN:
      // The box is asked before Key, which would otherwise turn Up and Down into caret moves in
      // this single-line field.
      if (ComboTakes(hwnd, message, wParam)) return 0;
      if (!Key(hwnd, *StateOf<EditState>(hwnd), wParam)) return DefWindowProc(hwnd, message, wParam, lParam);
      return 0;
    case WM_SYSKEYDOWN:
      if (ComboTakes(hwnd, message, wParam)) return 0;
      return DefWindowProc(hwnd, message, wParam, lParam);
    case EM_GETSEL: {
      EditState* s = StateOf<EditState>(hwnd);
      if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(s->Lo());
      if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(s->Hi());
      // The packed result has 16 bits for each offset; the DWORDs behind the pointers carry larger
      // ones.
      return static_cast<LRESULT>(MAKELPARAM(static_cast<int>(s->Lo()), static_cast<int>(s->Hi())));
    }
    case EM_SETSEL: {
      // -1 as start removes the selection; an end of -1 (or past the text) means the end.
      EditState* s = StateOf<EditState>(hwnd);
      const std::size_t size = static_cast<std::size_t>(GetWindowTextLength(hwnd));
      // Narrowing to int first makes -1 negative whether the caller passed it as 32 or 64 bits
      // wide.
      const auto start = static_cast<LONG_PTR>(static_cast<int>(wParam));
      const auto end = static_cast<LONG_PTR>(static_cast<int>(lParam));
      if (start < 0) {
        s->anchor = s->caret;
      } else {
        // A start after the end is kept as given: 5 and 2 select bytes 2 to 5 with the caret at 2.
        s->anchor = std::min(static_cast<std::size_t>(start), size);
        s->caret = end < 0 ? size : std::min(static_cast<std::size_t>(end), size);
      }
      ShowCaret(hwnd, *s);
      return 0;
    }
    case EM_REPLACESEL:
      // Calls Replace without Insert's or Type's tests, so a program can change a read-only edit
      // this way; the limit still holds.
      Replace(hwnd, *StateOf<EditState>(hwnd), lParam != 0 ? reinterpret_cast<const char*>(lParam) : "", true);
      return 0;
    case EM_LIMITTEXT: {
      EditState* s = StateOf<EditState>(hwnd);
      s->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<std::size_t>(wParam);
      return 0;
    }
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(StateOf<EditState>(hwnd)->limit);
    case EM_SETREADONLY: {
      const DWORD style = StyleOf(hwnd);
      // The style bit is the sole record of this, read again by each edit action, so no state
      // needs updating.
      SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam != 0 ? style | ES_READONLY : style & ~ES_READONLY));
      return TRUE;
    }
    case EM_GETLINECOUNT: {
      const std::string text = TextOf(hwnd);
      return 1 + std::count(text.begin(), text.end(), '\n');
    }
    case WM_SETFOCUS:
      InvalidateControl(hwnd);
      NotifyCommand(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      StateOf<EditState>(hwnd)->dragging = false;
      InvalidateControl(hwnd);
      NotifyCommand(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_ENABLE:
      RepaintLabel(hwnd);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      Press(hwnd, *StateOf<EditState>(hwnd), wParam, lParam, message == WM_LBUTTONDBLCLK);
      return 0;
    case WM_MOUSEMOVE: {
      EditState* s = StateOf<EditState>(hwnd);
      // A button released where the edit did not see it is noticed here by the missing MK_LBUTTON,
      // and the drag ends.
      if (!s->dragging || (wParam & MK_LBUTTON) == 0) {
        s->dragging = false;
        return 0;
      }
      const std::size_t index = IndexAt(hwnd, *s, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      if (index != s->caret) {
        s->caret = index;
        ShowCaret(hwnd, *s);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      EditState* s = StateOf<EditState>(hwnd);
      s->dragging = false;
      OfferPrimary(hwnd, *s);  // a drag's, a double-click's or a Shift+click's selection
      return 0;
    }
    case WM_MBUTTONDOWN:
      PastePrimary(hwnd, *StateOf<EditState>(hwnd), lParam);
      return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      if (!Multi(hwnd)) return DefWindowProc(hwnd, message, wParam, lParam);
      ScrollLines(hwnd, *StateOf<EditState>(hwnd), message, wParam);
      return 0;
    case WM_SIZE: {
      EditState* s = StateOf<EditState>(hwnd);
      // The number of visible rows follows the height, so the bar's page must be worked out again.
      UpdateBar(hwnd, *s, LinesOf(TextOf(hwnd), Multi(hwnd)).size());
      return DefWindowProc(hwnd, message, wParam, lParam);
    }
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      const DWORD style = StyleOf(hwnd);
      // Return is the edit's own only when it wants it; Tab always moves on.
      const auto* msg = reinterpret_cast<const MSG*>(lParam);
      // The query may come without a message, so msg is tested before it is read.
      if ((style & ES_MULTILINE) != 0 && (style & ES_WANTRETURN) != 0 && msg != nullptr &&
          (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && (msg->wParam == VK_RETURN || msg->wParam == '\r')) {
        code |= DLGC_WANTALLKEYS;
      }
      // A combo box's open list takes Enter and Escape from the dialog.
      if (const HWND combo = ComboOf(hwnd)) code |= SendMessage(combo, WM_GETDLGCODE, wParam, lParam) & DLGC_WANTALLKEYS;
      return code;
    }
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      const DWORD style = StyleOf(hwnd);
      EditState* s = StateOf<EditState>(hwnd);
      out["kind"] = "edit";
      out["multiline"] = (style & ES_MULTILINE) != 0;
      out["readonly"] = (style & ES_READONLY) != 0;
      out["limit"] = s->limit;
      out["selection"] = {s->Lo(), s->Hi()};
      out["caret"] = s->caret;
      out["top"] = s->topLine;
      if ((style & ES_PASSWORD) != 0) {
        out["password"] = true;  // the text itself never leaves the process
        out["length"] = GetWindowTextLength(hwnd);
      }
      return TRUE;
    }
    case WM_PAINT: {
      EditState* s = StateOf<EditState>(hwnd);
      const std::string real = TextOf(hwnd);
      const Shown shown = ShownOf(hwnd, real);
      // Selection and caret are converted to shown offsets, as the lines are. The paint data
      // points into shown.text, so shown has to live until PaintEdit returns.
      EditPaint paint{&shown.text, LinesOf(shown.text, Multi(hwnd)), s->topLine, shown.From(real, s->Lo()),
                      shown.From(real, s->Hi()), shown.From(real, s->caret), s->scrollX, GetFocus() == hwnd,
                      IsWindowEnabled(hwnd) != FALSE};
      PaintEdit(hwnd, paint);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterEditClass() { RegisterControlClass(WC_EDIT, EditProc); }
}  // namespace detail

}  // namespace win
