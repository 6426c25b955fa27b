// The rich-edit control: an edit whose text is a list of runs, each with its own colour and
// weight; chat histories append coloured lines with EM_SETCHARFORMAT on the selection. It shows
// them as a log: rows wrapped at its width (EM_GETLINECOUNT counts them), the first one shown
// (EM_GETFIRSTVISIBLELINE) kept on the newest row as text comes until the view is scrolled up.
#pragma once

#include <string>
#include <vector>

#include "win/ui/Controls.h"

namespace win {

inline constexpr const char* RICHEDIT_CLASS = "RichEdit20A";

constexpr UINT EM_EXLIMITTEXT = WM_USER + 53, EM_EXSETSEL = WM_USER + 55, EM_EXGETSEL = WM_USER + 52,
               EM_SETCHARFORMAT = WM_USER + 68, EM_GETCHARFORMAT = WM_USER + 58, EM_SETBKGNDCOLOR = WM_USER + 67;
constexpr WPARAM SCF_DEFAULT = 0x0, SCF_SELECTION = 0x1, SCF_ALL = 0x4;
constexpr DWORD CFM_BOLD = 0x1, CFM_ITALIC = 0x2, CFM_COLOR = 0x40000000, CFM_FACE = 0x20000000,
                CFM_SIZE = 0x80000000;
constexpr DWORD CFE_BOLD = 0x1, CFE_ITALIC = 0x2, CFE_AUTOCOLOR = 0x40000000;

struct CHARFORMAT {
  UINT cbSize = sizeof(CHARFORMAT);
  DWORD dwMask = 0;
  DWORD dwEffects = 0;
  LONG yHeight = 0;  // twips
  LONG yOffset = 0;
  COLORREF crTextColor = 0;
  BYTE bCharSet = 0;
  BYTE bPitchAndFamily = 0;
  char szFaceName[32] = {};
};
struct CHARRANGE {
  LONG cpMin = 0;
  LONG cpMax = 0;
};

// A piece of the control's text with one format.
struct RichTextRun {
  std::string text;
  COLORREF colour;
  bool bold;
};
// The runs of a rich edit, merged where formats agree; empty for another kind of window. Call it on
// the control's thread (automation asks there).
std::vector<RichTextRun> GetRichEditRuns(HWND richEdit);

}  // namespace win
