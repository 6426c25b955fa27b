// The soft cursor's state: the shape the server sent, the screen saved under it, where it is and
// the area decoders are drawing into. Guarded by the connection's cursor lock.
#pragma once

#include <cstdint>
#include <vector>

#include "win/gdi/GdiHandle.h"
#include "win/gdi/GdiTypes.h"

// The largest cursor shape taken (pixels); a larger one ends the session.
constexpr std::uint64_t kMaxCursorPixels = std::uint64_t{1} << 20;

struct CursorState {
  bool on = false;
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<win::COLORREF> image;  // width x height drawing colours
  std::vector<std::uint8_t> mask;    // width x height, 1 where the cursor covers the pixel
  // The save-under bitmap (the bitmap outlives its DC's selection: dc is freed first).
  win::UniqueBitmap saveBitmap;
  win::UniqueDC saveDC;
  win::RECT saved{};  // the framebuffer area held in the save-under bitmap
  int x = 0, y = 0;   // the local pointer in framebuffer coordinates (the hotspot's place)
  bool hidden = false;
  bool lockValid = false;
  int lockX = 0, lockY = 0, lockW = 0, lockH = 0;
};

// What a test reads of the soft cursor.
struct SoftCursorInfo {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  int x = 0, y = 0;
  bool hidden = false;
  std::vector<win::COLORREF> image;
  std::vector<std::uint8_t> mask;
};
