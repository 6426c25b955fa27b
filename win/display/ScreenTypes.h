// Records shared by the screen backends: the native pixel format, monitors, cursor images and the
// change-hint sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/gdi/GdiTypes.h"

namespace win {

using SHORT = std::int16_t;

struct ScreenFormat {
  LONG width = 0;
  LONG height = 0;
  WORD bitsPerPixel = 32;  // 8, 16 or 32; pixels are little-endian
  WORD depth = 24;
  bool palette = false;          // 8 bits: values index the colour table
  std::array<DWORD, 3> masks{};  // red, green, blue of a true-colour format
};

struct MonitorDesc {
  std::string device;  // "\\.\DISPLAY1", ...
  RECT rect;           // virtual-screen coordinates
  RECT work;
  bool primary = false;
};

// A cursor image. Monochrome: andMask and xorMask hold one byte (0 or 1) per pixel, rows top down
// (AND 1 keeps the screen, XOR 1 inverts or whitens it). Colour: argb holds 0xAARRGGBB per pixel,
// not premultiplied. serial changes whenever the shape does.
struct CursorImage {
  std::uint64_t serial = 0;
  LONG width = 0;
  LONG height = 0;
  POINT hotSpot;
  bool monochrome = true;
  std::vector<BYTE> andMask;
  std::vector<BYTE> xorMask;
  std::vector<DWORD> argb;
};

struct HintSink {
  std::function<void(const RECT&)> changed;  // a screen area changed (virtual-screen coordinates)
  std::function<void()> cursor;             // the pointer moved or its shape changed
  std::function<void(BYTE vk)> key;         // a key pressed on the machine's own keyboard (may be empty)
};

}  // namespace win
