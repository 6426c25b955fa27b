// The known pictures peer tests put on a display: a flat test pattern (tiles, lines, checkers,
// stripes: runs for RRE-like encodings, detail for the rest), a photo-like noisy gradient, and a
// desktop (flat background, windows with title bars and lines of text, a task bar).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/peers/support/Image.h"

namespace peers {

enum class PictureKind { kPattern, kPhoto, kDesktop };

std::optional<PictureKind> PictureKindNamed(const std::string& name);  // "pattern", "photo", "desktop"

std::array<std::uint8_t, 3> PicturePixel(PictureKind kind, int x, int y, int width, int height);

RgbImage MakePicture(PictureKind kind, int width, int height);

}  // namespace peers
