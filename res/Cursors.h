// The program's cursors (111 and 2011, the view's by local cursor style; 2013, the picking cursor)
// and its icon 100, drawn at first use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "win/display/Cursor.h"

namespace res {

constexpr win::UINT kDotCursor = 111, kSmallDotCursor = 2011, kPickCursor = 2013;
constexpr win::UINT kAppIcon = 100;

// Rows top-down of 0xAARRGGBB (alpha not premultiplied); empty for an unknown id.
struct CursorArt {
  int width = 0, height = 0;
  win::POINT hotSpot{};
  std::vector<std::uint32_t> argb;
};
const CursorArt& CursorPixels(win::UINT id);  // the cursors and the icon

// One shared handle per id for the process (never destroyed); null for an unknown id. Icons are
// cursor objects without a hot spot.
inline win::HCURSOR LoadCursor(win::UINT id) {
  static std::mutex lock;
  static std::map<win::UINT, win::HCURSOR> loaded;
  std::lock_guard<std::mutex> guard(lock);
  auto it = loaded.find(id);
  if (it != loaded.end()) return it->second;
  const CursorArt& art = CursorPixels(id);
  win::HCURSOR cursor = art.width == 0 ? nullptr
                                       : win::CreateCursorFromImage(win::CursorFromArgb(
                                             art.width, art.height, art.hotSpot,
                                             std::vector<win::DWORD>(art.argb.begin(), art.argb.end())));
  loaded.emplace(id, cursor);
  return cursor;
}
inline win::HICON LoadIcon(win::UINT id) { return LoadCursor(id); }

}  // namespace res
