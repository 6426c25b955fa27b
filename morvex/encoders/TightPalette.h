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
  int Insert(std::uint32_t colour, int count);

  int Size() const { return size_; }
  std::uint32_t Colour(int i) const { return entries_[std::size_t(i)].colour; }
  int Count(int i) const { return entries_[std::size_t(i)].count; }
  // Index of a colour in the palette, or -1.
  int IndexOf(std::uint32_t colour) const;

 private:
  struct Entry {
    std::uint32_t colour = 0;
    int count = 0;
    int node = -1;  // its chain node
  };
  struct Node {
    std::uint32_t colour = 0;
    int index = 0;  // its entry
    int next = -1;
  };

  unsigned Hash(std::uint32_t c) const;
  void Place(int index, const Entry& e);

  std::array<Entry, kMaxColours> entries_{};
  std::array<Node, kMaxColours> nodes_{};
  std::array<int, 256> chains_{};
  int size_ = 0;
  int max_ = 0;
  bool wide_ = true;
};
