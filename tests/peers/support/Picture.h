// The known pictures peer tests put on a display: a flat test pattern (tiles, lines, checkers,
// stripes: runs for RRE-like encodings, detail for the rest) and a photo-like noisy gradient.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/peers/support/Image.h"

namespace peers {

enum class PictureKind { kPattern, kPhoto };

std::optional<PictureKind> PictureKindNamed(const std::string& name);  // "pattern", "photo"

std::array<std::uint8_t, 3> PicturePixel(PictureKind kind, int x, int y, int width, int height);

RgbImage MakePicture(PictureKind kind, int width, int height);

}  // namespace peers
