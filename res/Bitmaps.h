// The program's bitmaps, drawn at first use: the toolbar's background (287), its handle while the
// bar is shown (288) or hidden (289), and its button images, hot (290) and normal (292), 26 pixels
// wide each.
#pragma once

#include <cstdint>
#include <vector>

#include "win/gdi/GdiTypes.h"

namespace res {

constexpr win::UINT kToolbarBackgroundBitmap = 287, kToolbarHandleShownBitmap = 288,
                    kToolbarHandleHiddenBitmap = 289, kToolbarHotImagesBitmap = 290, kToolbarImagesBitmap = 292;
constexpr int kToolbarImageWidth = 26, kToolbarImageCount = 20;
// The file-transfer lists' icons, 16 x 16 on kTransparent: a folder (222), a drive (223), a file (224).
constexpr win::UINT kFolderIconBitmap = 222, kDriveIconBitmap = 223, kFileIconBitmap = 224;
constexpr int kListIconSize = 16;
// The session panel's close (209) and collapse (212) glyphs, 16 x 14 each.
constexpr win::UINT kPanelCloseBitmap = 209, kPanelCollapseBitmap = 212;
constexpr int kPanelGlyphWidth = 16, kPanelGlyphHeight = 14;

// 0x00RRGGBB per pixel, rows top-down; pixels of kTransparent are not drawn.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
};
constexpr std::uint32_t kTransparent = 0xFF00FF;

// Empty for an id that is not one of the program's bitmaps.
const Pixels& BitmapPixels(win::UINT id);
// A new 32-bit top-down DIB section of the bitmap (the caller deletes it); null for an unknown id.
win::HBITMAP LoadBitmap(win::UINT id);

}  // namespace res
