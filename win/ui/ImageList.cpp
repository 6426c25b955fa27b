// Image lists: each image kept as its pixels with the masked ones marked, drawn pixel by pixel
// (the lists' images are small icons).
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "win/gdi/Gdi.h"
#include "win/ui/CommonControls.h"

namespace win {

// Holds small pictures of one size and paints them by index. A handle is the pointer to a heap
// object that is entered in a locked set on creation and taken out on destruction; the other calls
// look it up there before they follow it. Adding cuts a bitmap into cells and copies the pixels
// out, so the list does not depend on the bitmap afterwards. The two vectors run in parallel and
// must grow together, since one index serves both.
struct ImageListTag {
  int cx = 0, cy = 0;
  std::vector<std::vector<COLORREF>> images;  // cx * cy each, row by row
  std::vector<std::vector<bool>> shown;       // false where the mask colour was
};

namespace {

// Keeps cx * cy at 65536 or less, so the int products used for sizes and offsets cannot overflow.
constexpr int kMaxSide = 256;
constexpr std::size_t kMaxImages = 4096;

// The lists alive, so that a stale handle is refused rather than followed.
std::mutex g_lock;
std::set<HIMAGELIST>& Lists() {
  static std::set<HIMAGELIST> lists;
  return lists;
}
bool Alive(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(g_lock);
  return list != nullptr && Lists().count(list) != 0;
}

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int) {
  if (cx <= 0 || cy <= 0 || cx > kMaxSide || cy > kMaxSide) return nullptr;
  auto* list = new ImageListTag{cx, cy, {}, {}};
  std::lock_guard<std::mutex> guard(g_lock);
  Lists().insert(list);
  return list;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  {
    // The erase decides who deletes: of two calls with the same handle, only the one that finds it
    // in the set goes on to free the object.
    std::lock_guard<std::mutex> guard(g_lock);
    if (Lists().erase(list) == 0) return FALSE;
  }
  delete list;
  return TRUE;
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP bitmap, COLORREF mask) {
  BITMAP info;
  if (!Alive(list) || bitmap == nullptr || GetObject(bitmap, info) == 0) return -1;
  // Whole cells only: a bitmap 50 wide with cx 16 gives 3 images, and its last 2 columns are
  // ignored, as are rows below cy.
  const int count = info.bmWidth / list->cx;
  if (count <= 0 || info.bmHeight < list->cy || list->images.size() + static_cast<std::size_t>(count) > kMaxImages)
    return -1;
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return -1;
  HGDIOBJ old = SelectObject(dc, bitmap);
  const int first = static_cast<int>(list->images.size());
  for (int i = 0; i < count; ++i) {
    std::vector<COLORREF> pixels(static_cast<std::size_t>(list->cx * list->cy));
    std::vector<bool> shown(pixels.size());
    for (int y = 0; y < list->cy; ++y)
      for (int x = 0; x < list->cx; ++x) {
        const std::size_t at = static_cast<std::size_t>(y * list->cx + x);
        pixels[at] = GetPixel(dc, i * list->cx + x, y);
        shown[at] = pixels[at] != mask;
      }
    list->images.push_back(std::move(pixels));
    list->shown.push_back(std::move(shown));
  }
  // The bitmap must leave the DC before the DC is deleted, so the previous object is selected back
  // first.
  SelectObject(dc, old);
  DeleteDC(dc);
  return first;
}

int ImageList_GetImageCount(HIMAGELIST list) { return Alive(list) ? static_cast<int>(list->images.size()) : 0; }

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  if (!Alive(list) || cx == nullptr || cy == nullptr) return FALSE;
  *cx = list->cx;
  *cy = list->cy;
  return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT) {
  if (!Alive(list) || index < 0 || static_cast<std::size_t>(index) >= list->images.size()) return FALSE;
  const std::vector<COLORREF>& pixels = list->images[static_cast<std::size_t>(index)];
  const std::vector<bool>& shown = list->shown[static_cast<std::size_t>(index)];
  for (int row = 0; row < list->cy; ++row)
    for (int column = 0; column < list->cx; ++column) {
      const std::size_t at = static_cast<std::size_t>(row * list->cx + column);
      if (shown[at]) SetPixel(hdc, x + column, y + row, pixels[at]);
    }
  return TRUE;
}

}  // namespace win
