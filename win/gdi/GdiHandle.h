// Move-only owners of drawing-layer handles, freeing them with the call the platform pairs with
// each kind.
#pragma once

#include <utility>

#include "win/gdi/DrawTypes.h"
#include "win/gdi/Gdi.h"

namespace win {

// Owns one handle and frees it exactly once, through the function given as the Free parameter.
// Ownership moves by emptying the source, so two owners never hold the same handle after a move,
// and a null handle is never passed to Free. The result of Free is dropped, and DeleteObject
// refuses a bitmap still selected into a DC, so the DC must go, or select another bitmap, before
// the bitmap's owner does.
template <class H, BOOL (*Free)(H)>
class GdiHandle {
 public:
  GdiHandle() = default;
  explicit GdiHandle(H handle) : handle_(handle) {}
  ~GdiHandle() { reset(); }
  GdiHandle(GdiHandle&& other) noexcept : handle_(other.release()) {}
  GdiHandle& operator=(GdiHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GdiHandle(const GdiHandle&) = delete;
  GdiHandle& operator=(const GdiHandle&) = delete;

  H get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  H release() { return std::exchange(handle_, nullptr); }
  void reset(H handle = nullptr) {
    if (handle_) Free(handle_);
    handle_ = handle;
  }

 private:
  H handle_ = nullptr;
};

namespace detail {
// DeleteObject takes an untyped HGDIOBJ, which does not match the Free parameter's signature; this
// wrapper supplies one function per handle type.
template <class H>
BOOL DeleteTyped(H handle) { return DeleteObject(handle); }
}  // namespace detail

using UniqueDC = GdiHandle<HDC, &DeleteDC>;
using UniqueBitmap = GdiHandle<HBITMAP, &detail::DeleteTyped<HBITMAP>>;
using UniquePalette = GdiHandle<HPALETTE, &detail::DeleteTyped<HPALETTE>>;
using UniqueRegion = GdiHandle<HRGN, &detail::DeleteTyped<HRGN>>;
using UniquePen = GdiHandle<HPEN, &detail::DeleteTyped<HPEN>>;
using UniqueBrush = GdiHandle<HBRUSH, &detail::DeleteTyped<HBRUSH>>;
using UniqueFont = GdiHandle<HFONT, &detail::DeleteTyped<HFONT>>;

}  // namespace win
