// Screen rectangles (left/top inclusive, right/bottom exclusive) and the offsets that move them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rfb {

struct UpdateRect {
  std::int32_t x1 = 0;  // left
  std::int32_t y1 = 0;  // top
  std::int32_t x2 = 0;  // right, not included
  std::int32_t y2 = 0;  // bottom, not included

  constexpr UpdateRect() = default;
  constexpr UpdateRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom)
      : x1(left), y1(top), x2(right), y2(bottom) {}

  constexpr bool IsEmpty() const { return !(x1 < x2 && y1 < y2); }
  // Not normalised: disjoint rectangles give one that IsEmpty reports as empty.
  constexpr UpdateRect Intersect(const UpdateRect& o) const {
    return {std::max(x1, o.x1), std::max(y1, o.y1), std::min(x2, o.x2), std::min(y2, o.y2)};
  }
  // 64-bit so that no pair of 32-bit edges can overflow.
  constexpr std::uint64_t Area() const {
    if (IsEmpty()) return 0;
    return std::uint64_t(std::int64_t(x2) - x1) * std::uint64_t(std::int64_t(y2) - y1);
  }

  friend constexpr bool operator==(const UpdateRect&, const UpdateRect&) = default;
};

// From a copy's source to its destination (destination = source + offset).
struct UpdateOffset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;

  constexpr UpdateOffset() = default;
  constexpr UpdateOffset(std::int32_t x, std::int32_t y) : dx(x), dy(y) {}

  // Saturating, so that no offset a caller passes can overflow.
  constexpr UpdateOffset operator-() const { return {Sat(-std::int64_t(dx)), Sat(-std::int64_t(dy))}; }
  constexpr UpdateOffset operator+(const UpdateOffset& o) const {
    return {Sat(std::int64_t(dx) + o.dx), Sat(std::int64_t(dy) + o.dy)};
  }
  constexpr UpdateOffset& operator+=(const UpdateOffset& o) { return *this = *this + o; }

  friend constexpr bool operator==(const UpdateOffset&, const UpdateOffset&) = default;

 private:
  static constexpr std::int32_t Sat(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
};

using UpdateRectList = std::vector<UpdateRect>;

}  // namespace rfb
