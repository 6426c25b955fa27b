// Internal to combo boxes: the open list, a popup window of its own (class "ComboLBox") below or
// above the field, which the display shows above everything holding pointer and keyboard, as it
// does a popup menu's.
#pragma once

#include <functional>

#include "win/gdi/DrawTypes.h"
#include "win/ui/ItemList.h"
#include "win/ui/ListScroll.h"

namespace win::detail {

inline constexpr const char* kComboListClass = "ComboLBox";
// The most rows shown at once; the others scroll.
inline constexpr int kComboListRows = 12;

class ComboList {
 public:
  // items belong to the combo box and outlive the list. end runs on a person's pick (the row) or
  // dismissal (-1: a press outside); the list may be destroyed inside it.
  ComboList(HWND combo, const ItemList& items, HFONT font, std::function<void(int)> end);
  ~ComboList();
  ComboList(const ComboList&) = delete;
  static void Register();  // the window class, once
  ComboList& operator=(const ComboList&) = delete;

  // Makes and shows the window at the combo box, the current item highlighted; false when it
  // could not be made.
  bool Open();
  // Null once the window is gone (also when its owner took it with it).
  HWND Window() const { return hwnd_; }
  int Hot() const { return hot_; }
  int Top() const { return scroll_.top; }
  // A navigation key (arrows, Page Up/Down, Home, End) moves the highlight into view; false for
  // another key.
  bool Key(WPARAM key);
  // The highlight on row, brought into view.
  void Highlight(int row);
  // After a change of the items: the highlight and the first row kept within them.
  void Refresh();

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Finish(int row);
  void Paint();
  int RowAt(POINT p) const;  // -1 off the rows
  void SetHot(int hot);
  void Update();

  HWND combo_;
  const ItemList& items_;
  HFONT font_;
  std::function<void(int)> end_;
  HWND hwnd_ = nullptr;
  int rows_ = 1;  // the rows shown at once
  int hot_ = -1;
  ListScroll scroll_;
};

}  // namespace win::detail
