// Cairo over DC bitmaps: 32-bit bitmaps with the usual masks are drawn on in place (bottom-up ones
// through a flipped matrix, which maps pixel rows exactly); other formats through an RGB copy.
#include "win/gdi/CairoTarget.h"

#include "win/gdi/DcAttributes.h"
#include "win/gdi/DeviceContext.h"

namespace win {
namespace {

// Lets cairo draw on the bitmap of a DC. Snapshot copies the drawing state and shared references
// out under the table's lock, so drawing can proceed after the lock is released. A CairoTarget
// then wraps the bitmap's pixels, and its destructor finishes the job: for a converted copy, the
// bitmap shows nothing of the drawing until the target is destroyed.
bool Direct(const Bitmap& bitmap) {
  const DibFormat& f = bitmap.Format();
  return f.BitCount() == 32 && f.Masks() == std::array<DWORD, 3>{0xFF0000, 0x00FF00, 0x0000FF};
}

template <class T>
std::shared_ptr<T> Stocked(const GdiTable::Guard& guard, const std::shared_ptr<GdiObject>& chosen, int stock) {
  // The cast below is unchecked: it relies on each slot holding its own kind, which
  // SelectDrawingObject ensures by switching on Kind, and on stock naming an object of type T.
  std::shared_ptr<GdiObject> object = chosen ? chosen : StockObject(guard, stock);
  return std::static_pointer_cast<T>(object);
}

}  // namespace

bool Snapshot(HDC hdc, DcSnapshot& out) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto dc = table.Find<DeviceContext>(guard, hdc);
  if (!dc) return false;
  out.target = dc->Target() && dc->Target()->IsDib() ? dc->Target() : nullptr;
  out.pen = Stocked<Pen>(guard, dc->pen, BLACK_PEN);
  out.brush = Stocked<Brush>(guard, dc->brush, WHITE_BRUSH);
  out.font = Stocked<Font>(guard, dc->font, DEFAULT_GUI_FONT);
  out.textColour = dc->textColour;
  out.bkColour = dc->bkColour;
  out.bkMode = dc->bkMode;
  out.position = dc->position;
  return true;
}

void SetPosition(HDC hdc, POINT position) { MoveToEx(hdc, position.x, position.y, nullptr); }

void SetSource(cairo_t* cr, COLORREF colour) {
  cairo_set_source_rgb(cr, GetRValue(colour) / 255.0, GetGValue(colour) / 255.0, GetBValue(colour) / 255.0);
}

CairoTarget::CairoTarget(const std::shared_ptr<Bitmap>& bitmap) : bitmap_(bitmap) {
  // cr_ stays null here, so Valid reports false and the destructor has nothing to release.
  if (!bitmap_ || !bitmap_->IsDib()) return;
  const int width = bitmap_->Width(), height = bitmap_->Height();
  if (Direct(*bitmap_)) {
    surface_ = cairo_image_surface_create_for_data(bitmap_->Bits(), CAIRO_FORMAT_RGB24, width, height,
                                                   static_cast<int>(bitmap_->Stride()));
  } else {
    copy_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const COLORREF c = bitmap_->GetPixel(x, y);
        // COLORREF keeps red in the low byte, cairo's RGB24 in bits 16 to 23, so pure red 0x0000FF
        // becomes 0xFF0000.
        copy_[static_cast<std::size_t>(y) * width + x] =
            std::uint32_t{GetRValue(c)} << 16 | std::uint32_t{GetGValue(c)} << 8 | GetBValue(c);
      }
    original_ = copy_;
    surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(copy_.data()),
                                                   CAIRO_FORMAT_RGB24, width, height, width * 4);
  }
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    // On failure cairo returns an error object instead of null, which still has to be released.
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    return;
  }
  cr_ = cairo_create(surface_);
  if (Direct(*bitmap_) && !bitmap_->TopDown()) {
    // Memory row 0 is the bottom row: y → height − y maps picture row y onto memory row height − 1 − y.
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
    cairo_set_matrix(cr_, &flip);
  }
}

CairoTarget::~CairoTarget() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) {
    cairo_surface_flush(surface_);
    cairo_surface_destroy(surface_);
  }
  // Empty when drawing was direct or there was no bitmap, so bitmap_ is not dereferenced below
  // without one.
  if (copy_.empty()) return;
  const int width = bitmap_->Width();
  for (std::size_t i = 0; i < copy_.size(); ++i) {
    // RGB24 leaves the top byte unused, so it is masked out. Skipping untouched pixels keeps their
    // stored values from being altered by a second conversion.
    if ((copy_[i] & 0xFFFFFF) == (original_[i] & 0xFFFFFF)) continue;
    const std::uint32_t v = copy_[i];
    // With a width of 10, index 25 is column 5 of row 2.
    bitmap_->SetPixel(static_cast<LONG>(i % width), static_cast<LONG>(i / width),
                      RGB(static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)));
  }
}

}  // namespace win
