// Palette insertion counts in arrival order; the order by count, with equal counts in the order
// they were reached, is one sort when the palette is read.
#include "morvex/encoders/TightPalette.h"

#include <algorithm>

void TightPalette::Reset(int maxColours, int bitsPerPixel) {
  size_ = 0;
  max_ = std::clamp(maxColours, 0, kMaxColours);
  wide_ = bitsPerPixel != 16;
  chains_.fill(-1);
  ordered_ = true;
  clock_ = 0;
  last_ = -1;
}

int TightPalette::IndexOf(std::uint32_t colour) const {
  const int s = Find(colour);
  if (s < 0) return -1;
  if (!ordered_) Order();
  return rank_[std::size_t(s)];
}

void TightPalette::Order() const {
  for (int i = 0; i < size_; ++i) order_[std::size_t(i)] = std::uint16_t(i);
  std::sort(order_.begin(), order_.begin() + size_, [this](std::uint16_t a, std::uint16_t b) {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    return x.count != y.count ? x.count > y.count : x.stamp < y.stamp;
  });
  for (int i = 0; i < size_; ++i) rank_[order_[std::size_t(i)]] = std::uint16_t(i);
  ordered_ = true;
}

int TightPalette::InsertNew(std::uint32_t colour, int count) {
  if (size_ >= kMaxColours || size_ >= max_) {
    size_ = 0;
    chains_.fill(-1);
    ordered_ = true;
    return 0;
  }
  const unsigned h = Hash(colour);
  slots_[std::size_t(size_)] = {colour, count, ++clock_, chains_[h]};
  chains_[h] = size_;
  ordered_ = false;
  last_ = size_;
  return ++size_;
}
