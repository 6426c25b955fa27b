// Window pictures as bitmaps and PNG files (cairo's PNG writer), written to a temporary name first.
#include "win/gdi/WindowPicture.h"

#include <cairo.h>

#include <cstdio>
#include <vector>

#include "win/gdi/Bitmap.h"
#include "win/ui/WindowFrame.h"

namespace win {
namespace {

// Captures a window as a bitmap handle or a PNG file, and saves existing bitmaps as PNG too. The
// window calls get their picture from ComposeWindow and fail when it returns none. WritePng copies
// the pixels into a buffer for cairo, writes a temporary file next to the target and renames it,
// so a failed write leaves no partial file under the final name.
bool WritePng(Bitmap& bitmap, const std::string& path) {
  const int width = bitmap.Width(), height = bitmap.Height();
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const COLORREF c = bitmap.GetPixel(x, y);
      unsigned char* p = pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
      p[3] = 0xFF;
    }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, width, height, stride);
  const std::string temporary = path + ".tmp";
  const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                       cairo_surface_write_to_png(surface, temporary.c_str()) == CAIRO_STATUS_SUCCESS;
  // The surface draws on the memory of pixels without owning it, so it goes before the vector
  // does.
  cairo_surface_destroy(surface);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

HBITMAP CreateWindowPicture(HWND hwnd) {
  std::shared_ptr<Bitmap> picture = detail::ComposeWindow(hwnd);
  if (!picture) return nullptr;
  GdiTable& table = GdiTable::Instance();
  // The lock is taken after the window has been composed and covers just the insertion.
  auto guard = table.Lock();
  return static_cast<HBITMAP>(table.Insert(guard, std::move(picture)));
}

bool SaveWindowPicture(HWND hwnd, const std::string& path) {
  std::shared_ptr<Bitmap> picture = detail::ComposeWindow(hwnd);
  return picture && WritePng(*picture, path);
}

bool SaveBitmapPng(HBITMAP handle, const std::string& path) {
  std::shared_ptr<Bitmap> bitmap;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    // The shared pointer keeps the bitmap alive once the lock is released, so the slow file
    // writing does not hold up the table.
    bitmap = table.Find<Bitmap>(guard, handle);
  }
  return bitmap && bitmap->IsDib() && WritePng(*bitmap, path);
}

}  // namespace win
