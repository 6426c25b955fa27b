// Logical fonts: the record as given, and the family that stands for the platform's faces.
#include "win/gdi/Font.h"

#include <algorithm>
#include <cstring>

#include "win/core/AsciiCase.h"

namespace win {
namespace {

// Keeps each requested font record unchanged in the object table and derives the drawing family
// and pixel size from it on demand. CreateFont packs its arguments into a record and passes it to
// CreateFontIndirect, where the object is made. Family tries the three face lists in turn, and a
// name found in none of them is returned as given.
constexpr const char* kSans[] = {"", "ms shell dlg", "ms shell dlg 2", "ms sans serif", "microsoft sans serif",
                                 "tahoma", "arial", "segoe ui", "verdana", "system"};
constexpr const char* kMono[] = {"courier new", "courier", "lucida console", "consolas", "fixedsys", "terminal"};
constexpr const char* kSerif[] = {"times new roman", "times", "georgia"};

// Taking the array by reference lets N be deduced, so a list can grow without a separate count.
template <std::size_t N>
bool OneOf(const char* face, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [face](const char* n) { return EqualsIgnoreCaseAscii(face, n); });
}

constexpr int kMaxPixelSize = 2048;

}  // namespace

std::string Font::Family() const {
  // One byte longer than the field and zeroed, so the copy below is terminated even when all 32
  // bytes are in use.
  char face[LF_FACESIZE + 1] = {};
  std::memcpy(face, logical_.lfFaceName, LF_FACESIZE);  // may lack its terminating zero
  if (OneOf(face, kSans)) return "DejaVu Sans";
  if (OneOf(face, kMono)) return "DejaVu Sans Mono";
  if (OneOf(face, kSerif)) return "DejaVu Serif";
  return face;
}

int Font::PixelSize() const {
  const LONG h = logical_.lfHeight;
  if (h == 0) return 11;
  // Widened before negating because the most negative LONG has no positive counterpart. A height
  // of -13 gives 13, and 5000 is cut to 2048.
  const std::int64_t size = h < 0 ? -std::int64_t{h} : h;
  return static_cast<int>(std::clamp<std::int64_t>(size, 1, kMaxPixelSize));
}

// Every call makes a new object, even for an equal record; the table holds it until DeleteObject.
HFONT CreateFontIndirect(const LOGFONT& logical) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HFONT>(table.Insert(guard, std::make_shared<Font>(logical)));
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                 DWORD pitchAndFamily, const char* face) {
  LOGFONT logical;
  logical.lfHeight = height;
  logical.lfWidth = width;
  logical.lfEscapement = escapement;
  logical.lfOrientation = orientation;
  logical.lfWeight = weight;
  // Compared with zero rather than just cast, since a true value such as 256 would become 0 in a
  // BYTE.
  logical.lfItalic = static_cast<BYTE>(italic != 0);
  logical.lfUnderline = static_cast<BYTE>(underline != 0);
  logical.lfStrikeOut = static_cast<BYTE>(strikeOut != 0);
  logical.lfCharSet = static_cast<BYTE>(charSet);
  logical.lfOutPrecision = static_cast<BYTE>(outPrecision);
  logical.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  logical.lfQuality = static_cast<BYTE>(quality);
  logical.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
  if (face != nullptr) {
    // Copies at most 31 characters, so the last byte of the zeroed field still ends the string. A
    // null face leaves the name empty.
    const std::size_t n = std::min<std::size_t>(std::strlen(face), LF_FACESIZE - 1);
    std::memcpy(logical.lfFaceName, face, n);
  }
  return CreateFontIndirect(logical);
}

int GetObject(HFONT font, LOGFONT& out) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  auto found = table.Find<Font>(guard, font);
  if (!found) return 0;
  // The record comes back as requested: a height of 0 stays 0, although PixelSize answers 11.
  out = found->Logical();
  return sizeof(LOGFONT);
}

}  // namespace win
