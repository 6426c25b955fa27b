// The colour palette of one Tight piece: up to 256 colours sorted by pixel count, highest first,
// found through 256 hash chains so that each run of equal pixels costs one chain walk.
#pragma once

#include <array>
#include <cstdint>

class TightPalette {
 public:
  static constexpr int kMaxColours = 256;

  // Empties the palette; at most maxColours colours (and never more than 256) may be inserted.
  // bitsPerPixel (16 or 32) chooses the hash.
  void Reset(int maxColours, int bitsPerPixel);
  // Adds count pixels of colour; the number of colours, or 0 (and the palette stays empty) once
  // a new colour would exceed the maximum.
  int Insert(std::uint32_t colour, int count) {  // inline: called per run of pixels
    const int s = Find(colour);
    return s < 0 ? InsertNew(colour, count) : InsertAt(s, count);
  }
  // The same for a colour already in the palette at slot (LastSlot after its insertion).
  int InsertAt(int slot, int count) {
    Slot& s = slots_[std::size_t(slot)];
    s.count += count;
    s.stamp = ++clock_;
    ordered_ = false;
    last_ = slot;
    return size_;
  }

  // Entries run by count, highest first; of equal counts, the one that reached its count first
  // comes first (as if each insertion moved its colour ahead of every smaller count).
  int Size() const { return size_; }
  std::uint32_t Colour(int i) const { return slots_[Ordered(i)].colour; }
  int Count(int i) const { return slots_[Ordered(i)].count; }
  // Index of a colour in the palette, or -1.
  int IndexOf(std::uint32_t colour) const;
  // The colour of the last successful Insert, as a slot that IndexOfSlot turns into its index.
  int LastSlot() const { return last_; }
  int IndexOfSlot(int slot) const {
    if (!ordered_) Order();
    return rank_[std::size_t(slot)];
  }

 private:
  // Colours in order of arrival; the order by count is made when it is first read.
  struct Slot {
    std::uint32_t colour = 0;
    int count = 0;
    std::uint32_t stamp = 0;  // when count last changed
    int next = -1;            // its hash chain
  };

  unsigned Hash(std::uint32_t c) const { return wide_ ? ((c >> 16) + (c >> 8)) & 0xFF : ((c >> 8) + c) & 0xFF; }
  int Find(std::uint32_t colour) const {  // the slot, or -1
    if (size_ == 0) return -1;
    for (int s = chains_[Hash(colour)]; s >= 0; s = slots_[std::size_t(s)].next)
      if (slots_[std::size_t(s)].colour == colour) return s;
    return -1;
  }
  int InsertNew(std::uint32_t colour, int count);
  std::size_t Ordered(int i) const {
    if (!ordered_) Order();
    return std::size_t(order_[std::size_t(i)]);
  }
  void Order() const;

  std::array<Slot, kMaxColours> slots_{};
  std::array<int, 256> chains_{};
  mutable std::array<std::uint16_t, kMaxColours> order_{};  // position → slot
  mutable std::array<std::uint16_t, kMaxColours> rank_{};   // slot → position
  mutable bool ordered_ = true;
  std::uint32_t clock_ = 0;
  int last_ = -1;
  int size_ = 0;
  int max_ = 0;
  bool wide_ = true;
};
