// Update areas and WM_PAINT, window DCs on each window's own backing surface, window regions.
#include "win/ui/Paint.h"

#include <algorithm>
#include <optional>

#include "win/gdi/DeviceContext.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Region.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/ScrollBarParts.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace win {

using detail::State;
using detail::UiState;
using detail::Window;

namespace {

// Gathers what has to be repainted, hands out DCs that draw on each window's own bitmap, and
// composes a window tree into one picture. InvalidateRect grows a bounding rectangle in the
// window's frame and wakes its queue; BeginPaint takes that rectangle and a DC on the frame's
// surface, and EndPaint deletes the DC and copies the surface into the frame's shown bitmap.
// ComposeWindow reads the shown copies, so it does not meet a half-drawn surface. Frame fields are
// guarded by the state lock, DCs and regions by the GDI table's lock, and messages are sent here
// with neither held.
bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// An empty operand is left out rather than merged, because its corner would still stretch the
// bounds: {0,0,0,0} with {50,50,60,60} must give {50,50,60,60}, not {0,0,60,60}.
RECT Union(const RECT& a, const RECT& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Rectangles that do not meet give inverted edges here; they are turned into all zeros so that
  // callers can store or compare the result.
  return Empty(r) ? RECT{} : r;
}

// The client area is the whole frame rectangle moved to the origin: a frame of {30,40,230,140}
// gives {0,0,200,100}.
RECT ClientOf(const Window& w) {
  return RECT{0, 0, w.frame.rect.right - w.frame.rect.left, w.frame.rect.bottom - w.frame.rect.top};
}

// The state lock must be held. The walk succeeds only on reaching a window without a parent, so
// one hidden or dying ancestor hides the whole branch, and so does a parent handle that is no
// longer in the table.
bool VisibleLocked(UiState& state, const Window* w) {
  for (; w != nullptr; w = state.Find(w->parent)) {
    if ((w->style & WS_VISIBLE) == 0 || w->destroying) return false;
    if (w->parent == nullptr) return true;
  }
  return false;
}

HDC EnterWindowDC(const GdiTable::Guard&, std::shared_ptr<Bitmap> surface, HWND hwnd);
void PublishSurface(HWND hwnd, const std::shared_ptr<Bitmap>& surface);

}  // namespace

namespace detail {

// Called with the state lock held, since it may replace the frame's surface. The bitmap is made on
// first use and again when the frame's size has changed; a frame without area gives null.
std::shared_ptr<Bitmap> SurfaceOf(WindowFrame& frame) {
  const LONG width = frame.rect.right - frame.rect.left, height = frame.rect.bottom - frame.rect.top;
  if (width < 1 || height < 1) return nullptr;
  // Pointer identity matters: as long as the size stays the same the same bitmap comes back, and
  // PublishSurface relies on that to tell whether its surface is still current.
  if (frame.surface && frame.surface->Width() == width && frame.surface->Height() == height) return frame.surface;
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  // A negative height asks for a top-down bitmap, so row 0 is the top line and Row(y) matches
  // window coordinates.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = 32;
  std::shared_ptr<Bitmap> surface = Bitmap::CreateDib(info);
  if (!surface) return frame.surface;  // out of memory: keep drawing on the old one
  if (frame.surface) {
    // Only the common part is carried over. Going from 200x100 to 300x80 copies 80 rows of 200 * 4
    // = 800 bytes, four bytes for each 32-bit pixel.
    const LONG w = std::min(width, frame.surface->Width()), h = std::min(height, frame.surface->Height());
    for (LONG y = 0; y < h; ++y)
      std::copy_n(frame.surface->Row(y), static_cast<std::size_t>(w) * 4, surface->Row(y));
  }
  frame.surface = std::move(surface);
  return frame.surface;
}

// Gives the first window in table order that belongs to this queue, has an update area and is
// visible, or null. The update area is left alone, so the same window is found again until it is
// painted or validated. The state lock must be held.
HWND PendingPaint(UiState& state, const ThreadQueue& queue, HWND filter) {
  for (auto& [key, w] : state.windows) {
    if (w.queue.get() != &queue || Empty(w.frame.update) || !VisibleLocked(state, &w)) continue;
    if (filter != nullptr) {
      bool passes = false;
      // The walk starts at the window itself, so a filter accepts that window and its descendants
      // at any depth.
      for (Window* p = &w; p != nullptr && !passes; p = state.Find(p->parent)) passes = p->handle == filter;
      if (!passes) continue;
    }
    return w.handle;
  }
  return nullptr;
}

LRESULT DefaultPaint(HWND hwnd, UINT message, WPARAM wParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    // BeginPaint alone empties the update area, so an unhandled WM_PAINT does not stay pending;
    // EndPaint then publishes whatever the erase step drew.
    if (BeginPaint(hwnd, &paint)) EndPaint(hwnd, &paint);
    return 0;
  }
  // Anything but WM_PAINT is treated as a background erase with the DC in wParam. The result 1
  // tells BeginPaint that the background is done; 0 leaves fErase set for the painter.
  void* background = nullptr;
  RECT client;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.Find(hwnd);
    if (w == nullptr) return 0;
    background = w->windowClass->background;
    // Brush and client size are copied out under the lock, so that the fill itself runs without
    // it.
    client = ClientOf(*w);
  }
  if (background == nullptr) return 0;
  return FillRect(reinterpret_cast<HDC>(wParam), client, static_cast<HBRUSH>(background)) ? 1 : 0;
}

}  // namespace detail

namespace {

// On the drawing thread, after its DC is gone: the copy that other threads read. The copy is
// made outside the window lock; a surface replaced meanwhile (the window was sized) is not shown.
void PublishSurface(HWND hwnd, const std::shared_ptr<Bitmap>& surface) {
  // A window without area has a null surface, and then there is nothing to publish.
  if (!surface) return;
  BITMAPINFO info;
  info.bmiHeader.biWidth = surface->Width();
  info.bmiHeader.biHeight = -surface->Height();
  info.bmiHeader.biBitCount = 32;
  std::shared_ptr<Bitmap> copy = Bitmap::CreateDib(info);
  if (!copy) return;
  for (LONG y = 0; y < surface->Height(); ++y)
    std::copy_n(surface->Row(y), static_cast<std::size_t>(surface->Width()) * 4, copy->Row(y));
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  // The shown pointer is swapped instead of its pixels being overwritten, so a ComposeWindow that
  // already holds the previous copy goes on reading a complete picture.
  if (w != nullptr && w->frame.surface == surface) w->frame.shown = std::move(copy);
}

// The guard parameter shows that the caller already holds the table's lock. The window stored in
// the DC is what ReleaseWindowSurfaceDC later checks to recognise it.
HDC EnterWindowDC(const GdiTable::Guard& guard, std::shared_ptr<Bitmap> surface, HWND hwnd) {
  auto dc = std::make_shared<DeviceContext>(DeviceContext::Type::Surface, std::move(surface));
  dc->window = hwnd;
  return static_cast<HDC>(GdiTable::Instance().Insert(guard, std::move(dc)));
}

// A window DC for hwnd; the window's surface is looked up under the window lock, then the DC is
// entered under the table's lock (never both at once).
HDC MakeWindowDC(HWND hwnd, RECT* paintArea, bool* erase) {
  std::shared_ptr<Bitmap> surface;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return nullptr;
    surface = detail::SurfaceOf(w->frame);
    // Only BeginPaint passes paintArea, and erase must then be given too. Area and erase flag are
    // read and cleared under one lock, so an invalidation that arrives during painting starts a
    // new update area and is not lost.
    if (paintArea != nullptr) {
      *paintArea = Intersect(w->frame.update, ClientOf(*w));
      *erase = w->frame.erase;
      w->frame.update = RECT{};
      w->frame.erase = false;
    }
  }
  auto guard = GdiTable::Instance().Lock();
  return EnterWindowDC(guard, std::move(surface), hwnd);
}

}  // namespace

// A null rect means the whole client area. A rectangle wholly outside it succeeds without marking
// anything or waking the queue.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.FindOrFail(hwnd);
  if (w == nullptr) return FALSE;
  const RECT area = Intersect(rect != nullptr ? *rect : ClientOf(*w), ClientOf(*w));
  if (Empty(area)) return TRUE;
  // One bounding rectangle is kept: {10,10,20,20} joined with {50,50,60,60} becomes {10,10,60,60},
  // including the space between them.
  w->frame.update = Union(w->frame.update, area);
  // The erase request is sticky: a later call with FALSE does not withdraw it, only painting or
  // validating does.
  w->frame.erase = w->frame.erase || erase != FALSE;
  // The flag is set before the wake, both under the state lock, so that a thread woken here finds
  // it set.
  w->queue->newInput = true;
  w->queue->wake.NotifyAll();
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.FindOrFail(hwnd);
  if (w == nullptr) return FALSE;
  // The update area is kept as its bounds: only a rectangle covering them validates it.
  const RECT& u = w->frame.update;
  // With an update area of {0,0,100,100}, validating {0,0,100,50} changes nothing, while
  // {-5,0,100,100} or null clears it together with the erase flag.
  if (rect == nullptr || (rect->left <= u.left && rect->top <= u.top && rect->right >= u.right && rect->bottom >= u.bottom)) {
    w->frame.update = RECT{};
    w->frame.erase = false;
  }
  return TRUE;
}

// Only looks: the update area stays pending. For a known window rect is filled even when the area
// is empty; for an unknown one it is left untouched.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr) return FALSE;
  if (rect != nullptr) *rect = w->frame.update;
  return Empty(w->frame.update) ? FALSE : TRUE;
}

// Sends WM_PAINT directly to the window and its descendants instead of waiting for the queue. Only
// the thread that owns the window may call it.
BOOL UpdateWindow(HWND hwnd) {
  std::vector<HWND> tree{hwnd};
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    if (w->queue->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Parents come before their children in table order.
    for (auto& [key, other] : state.windows) {
      // Climbing from every window to its ancestors finds descendants at any depth, not just
      // direct children.
      for (Window* p = state.Find(other.parent); p != nullptr; p = state.Find(p->parent)) {
        if (p->handle == hwnd) {
          tree.push_back(other.handle);
          break;
        }
      }
    }
  }
  for (HWND h : tree) {
    // Each window is looked up again just before its turn, because an earlier WM_PAINT handler may
    // have destroyed, hidden or validated it.
    bool due = false;
    {
      UiState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      Window* w = state.Find(h);
      due = w != nullptr && !Empty(w->frame.update) && VisibleLocked(state, w);
    }
    // The state lock has been released by now; the handler's BeginPaint takes the same mutex and
    // would deadlock otherwise.
    if (due) SendMessage(h, WM_PAINT, 0, 0);
  }
  return TRUE;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN, UINT flags) {
  if (!IsWindow(hwnd)) return FALSE;
  if ((flags & RDW_INVALIDATE) != 0) {
    InvalidateRect(hwnd, rect, (flags & RDW_ERASE) != 0);
    if ((flags & RDW_ALLCHILDREN) != 0) {
      // The rectangle applies to hwnd alone and children are invalidated whole. The lambda
      // captures nothing so that it converts to a plain callback, and the erase flag travels in
      // the LPARAM.
      EnumChildWindows(
          hwnd, [](HWND child, LPARAM erase) { return InvalidateRect(child, nullptr, static_cast<BOOL>(erase)); },
          (flags & RDW_ERASE) != 0);
    }
  }
  // Comes after the invalidation, so that the areas just added are painted in this call.
  if ((flags & RDW_UPDATENOW) != 0) UpdateWindow(hwnd);
  return TRUE;
}

// Takes over the update area, which is therefore empty once this returns. Each successful call
// needs an EndPaint, which removes the DC and makes the drawing visible to ComposeWindow.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  if (paint == nullptr) return nullptr;
  bool erase = false;
  *paint = PAINTSTRUCT{};
  HDC hdc = MakeWindowDC(hwnd, &paint->rcPaint, &erase);
  if (hdc == nullptr) return nullptr;
  paint->hdc = hdc;
  // WM_ERASEBKGND is sent only if an erase was requested. fErase ends up TRUE only when the
  // handler returned 0, meaning the painter still has to fill the background.
  paint->fErase = erase && SendMessage(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0 ? TRUE : FALSE;
  return hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return FALSE;
  return ReleaseWindowSurfaceDC(hwnd, paint->hdc) != 0 ? TRUE : FALSE;
}

// Without a paintArea the update area is not consumed, so drawing through this DC leaves a pending
// WM_PAINT pending.
HDC GetWindowSurfaceDC(HWND hwnd) { return MakeWindowDC(hwnd, nullptr, nullptr); }

// The last step of all drawing on a window DC: delete the DC, publish the surface, then announce
// the change. Returns 0 for a DC that has no window or belongs to a window other than hwnd; a null
// hwnd accepts the DC's own window.
int ReleaseWindowSurfaceDC(HWND hwnd, HDC hdc) {
  std::shared_ptr<Bitmap> surface;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    auto dc = table.Find<DeviceContext>(guard, hdc);
    if (!dc || dc->window == nullptr || (hwnd != nullptr && dc->window != hwnd)) return 0;
    hwnd = static_cast<HWND>(dc->window);
    // The bitmap is held here because it is still needed for publishing after the DC is deleted.
    surface = dc->Target();
  }
  DeleteDC(hdc);
  PublishSurface(hwnd, surface);
  detail::NotifyFrameChanged(hwnd);
  return 1;
}

// A null region removes the current one. On success the caller's handle is no longer in the table
// and must not be used again.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
  std::shared_ptr<Region> kept;
  if (region != nullptr) {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    kept = table.Find<Region>(guard, region);
    if (!kept) return 0;
    table.Erase(guard, region);  // the window owns it now
  }
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return 0;
    w->frame.region = std::move(kept);
  }
  // Runs after the block above has released the state lock, which InvalidateRect takes itself.
  if (redraw) InvalidateRect(hwnd, nullptr, TRUE);
  detail::NotifyFrameChanged(hwnd);
  return 1;
}

// Copies the boxes into the caller's region, so changing that region later does not affect the
// window. A window without a region gives ERROR.
int GetWindowRgn(HWND hwnd, HRGN region) {
  std::shared_ptr<Region> kept;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.Find(hwnd);
    if (w == nullptr) return ERROR;
    kept = w->frame.region;
  }
  if (!kept) return ERROR;
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto target = table.Find<Region>(guard, region);
  if (!target) return ERROR;
  std::vector<Region::Box> boxes = kept->Boxes();
  target->SetBoxes(boxes);
  return boxes.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace win

namespace win::detail {
namespace {

// A snapshot of one window, taken under the state lock so that the pixels can be copied after it
// is released. The shared pointers keep bitmap and region alive even if the window goes away
// meanwhile.
struct Layer {
  std::shared_ptr<Bitmap> surface;
  RECT clip;   // in the picture's coordinates
  POINT at;    // where the surface's top left goes
  std::shared_ptr<Region> shape;  // a child's window region (its own coordinates); null: none
  std::optional<WindowFrame> bars;  // a child's place and shown scroll bars, drawn over its pixels
};

// Under the lock: hwnd's visible children, each drawn after its parent, clipped to the parent.
void CollectLayers(UiState& state, HWND parent, POINT at, RECT clip, std::vector<Layer>& layers, int depth) {
  if (depth > 64) return;  // deeper nesting is not drawn
  for (auto& [key, w] : state.windows) {
    // A hidden or dying child is passed over before the recursion, which leaves out everything
    // below it as well.
    if (w.parent != parent || w.destroying || (w.style & WS_VISIBLE) == 0) continue;
    // Frame rectangles are relative to the parent, so offsets add up: a child at (10,20) holding a
    // grandchild at (5,5) puts that one at (15,25) in the picture.
    POINT childAt{at.x + w.frame.rect.left, at.y + w.frame.rect.top};
    RECT childClip = Intersect(clip, RECT{childAt.x, childAt.y, childAt.x + (w.frame.rect.right - w.frame.rect.left),
                                          childAt.y + (w.frame.rect.bottom - w.frame.rect.top)});
    // Descendants are clipped to this rectangle too, so an empty one ends the whole branch.
    if (Empty(childClip)) continue;
    // The surface may be null when nothing has been published yet; the layer is kept for its bars,
    // and its children are still visited.
    Layer layer{w.frame.shown, childClip, childAt, w.frame.region, std::nullopt};
    if (w.frame.bars[0].shown || w.frame.bars[1].shown) {
      layer.bars.emplace();
      layer.bars->rect = w.frame.rect;
      layer.bars->bars[0] = w.frame.bars[0];
      layer.bars->bars[1] = w.frame.bars[1];
    }
    layers.push_back(std::move(layer));
    CollectLayers(state, w.handle, childAt, childClip, layers, depth + 1);
  }
}

}  // namespace

// Works in two stages: a snapshot of the tree under the state lock, then drawing from parents to
// children without it. Gives null for a window that is unknown, being destroyed or without area.
// shape receives the region's boxes and stays empty when there is no region.
std::shared_ptr<Bitmap> ComposeWindow(HWND hwnd, std::vector<RECT>* shape) {
  if (shape != nullptr) shape->clear();
  std::vector<Layer> layers;
  std::shared_ptr<Region> region;
  WindowFrame bars;  // the place and the scroll bars, drawn over everything
  LONG width = 0, height = 0;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.Find(hwnd);
    if (w == nullptr || w->destroying) return nullptr;
    width = w->frame.rect.right - w->frame.rect.left;
    height = w->frame.rect.bottom - w->frame.rect.top;
    if (width < 1 || height < 1) return nullptr;
    // The window's own layer carries neither shape nor bars, because its bars and region apply to
    // the finished picture, children included.
    layers.push_back(Layer{w->frame.shown, RECT{0, 0, width, height}, POINT{}, nullptr, std::nullopt});
    CollectLayers(state, hwnd, POINT{}, RECT{0, 0, width, height}, layers, 0);
    region = w->frame.region;
    bars.rect = w->frame.rect;
    bars.bars[0] = w->frame.bars[0];
    bars.bars[1] = w->frame.bars[1];
  }
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = 32;
  std::shared_ptr<Bitmap> picture = Bitmap::CreateDib(info);
  if (!picture) return nullptr;
  for (const Layer& layer : layers) {
    if (layer.surface) {
      // The published copy can still have an earlier size than the frame, so the area is also
      // limited to the bitmap's real extent; otherwise rows would be read past its end.
      const RECT r = Intersect(layer.clip, RECT{layer.at.x, layer.at.y, layer.at.x + layer.surface->Width(),
                                                layer.at.y + layer.surface->Height()});
      if (layer.shape) {
        // Only the pixels inside a child's region are drawn; its parent shows through elsewhere.
        std::vector<Region::Box> boxes;
        {
          auto gdi = GdiTable::Instance().Lock();
          boxes = layer.shape->Boxes();
        }
        // Testing against a private copy of the boxes means the table's lock is not held through
        // the pixel loop. For a layer at (10,20), picture pixel (15,25) is tested and read as
        // (5,5).
        const Region inside(std::move(boxes));
        for (LONG y = r.top; y < r.bottom; ++y)
          for (LONG x = r.left; x < r.right; ++x)
            if (inside.Contains(x - layer.at.x, y - layer.at.y))
              std::copy_n(layer.surface->Row(y - layer.at.y) + static_cast<std::size_t>(x - layer.at.x) * 4, 4,
                          picture->Row(y) + static_cast<std::size_t>(x) * 4);
      } else {
        for (LONG y = r.top; y < r.bottom; ++y)
          std::copy_n(layer.surface->Row(y - layer.at.y) + static_cast<std::size_t>(r.left - layer.at.x) * 4,
                      static_cast<std::size_t>(r.right - r.left) * 4,
                      picture->Row(y) + static_cast<std::size_t>(r.left) * 4);
      }
    }
    // A child paints its client area only; its bars go over the rest of its surface.
    if (layer.bars) DrawScrollBars(*picture, *layer.bars, layer.at, &layer.clip);
  }
  // Drawn after all layers so that no child covers the window's own bars, but before the region
  // cuts the picture.
  DrawScrollBars(*picture, bars);
  if (region) {
    std::vector<Region::Box> boxes;
    {
      auto guard = GdiTable::Instance().Lock();
      boxes = region->Boxes();
    }
    if (shape != nullptr)
      for (const Region::Box& b : boxes) shape->push_back(RECT{b.left, b.top, b.right, b.bottom});
    Region inside(std::move(boxes));
    // Pixels outside the region are set to 0 last of all, so neither children nor scroll bars
    // remain visible there.
    for (LONG y = 0; y < height; ++y)
      for (LONG x = 0; x < width; ++x)
        if (!inside.Contains(x, y)) picture->SetValue(x, y, 0);
  }
  return picture;
}

}  // namespace win::detail
