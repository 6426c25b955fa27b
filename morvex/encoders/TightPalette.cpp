// Palette insertion keeps entries ordered by count; equal counts keep their order of arrival.
#include "morvex/encoders/TightPalette.h"

#include <algorithm>

void TightPalette::Reset(int maxColours, int bitsPerPixel) {
  size_ = 0;
  max_ = std::clamp(maxColours, 0, kMaxColours);
  wide_ = bitsPerPixel != 16;
  chains_.fill(-1);
}

unsigned TightPalette::Hash(std::uint32_t c) const {
  return wide_ ? ((c >> 16) + (c >> 8)) & 0xFF : ((c >> 8) + c) & 0xFF;
}

int TightPalette::IndexOf(std::uint32_t colour) const {
  if (size_ == 0) return -1;
  for (int n = chains_[Hash(colour)]; n >= 0; n = nodes_[std::size_t(n)].next)
    if (nodes_[std::size_t(n)].colour == colour) return nodes_[std::size_t(n)].index;
  return -1;
}

void TightPalette::Place(int index, const Entry& e) {
  entries_[std::size_t(index)] = e;
  nodes_[std::size_t(e.node)].index = index;
}

int TightPalette::Insert(std::uint32_t colour, int count) {
  int i = IndexOf(colour);
  if (i >= 0) {
    Entry e = entries_[std::size_t(i)];
    e.count += count;
    // Move towards the front past every entry with a smaller count.
    for (; i > 0 && entries_[std::size_t(i - 1)].count < e.count; --i) Place(i, entries_[std::size_t(i - 1)]);
    Place(i, e);
    return size_;
  }
  if (size_ >= kMaxColours || size_ >= max_) {
    size_ = 0;
    chains_.fill(-1);
    return 0;
  }
  const unsigned h = Hash(colour);
  const int node = size_;
  nodes_[std::size_t(node)] = {colour, 0, chains_[h]};
  chains_[h] = node;
  // After all entries whose count is not smaller.
  for (i = size_; i > 0 && entries_[std::size_t(i - 1)].count < count; --i) Place(i, entries_[std::size_t(i - 1)]);
  Place(i, {colour, count, node});
  return ++size_;
}
