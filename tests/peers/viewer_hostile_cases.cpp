// The hostile-server table's bytes.
#include "tests/peers/viewer_hostile_cases.h"

#include "rfb/encodingConstants.h"

namespace viewertest {

// Builds malformed server messages as closures that capture the width by value, so each makes its
// bytes afresh when called, even after this function has returned. The oversized counts and
// lengths are not followed by the data they announce, so a viewer has to refuse on the number
// itself instead of waiting for the rest.
std::vector<HostileCase> HostileServerCases(int width) {
  return {

      {"RRE with 2^32-1 subrectangles",
       [=] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 16, 16, rfb::RREEncoding);
         U32(u, 0xFFFFFFFF);
         Pixel(u, 0);
         return u;
       }},
      {"CoRRE with more subrectangles than pixels",
       [=] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 16, 16, rfb::CoRREEncoding);
         // 16 x 16 is 256 pixels, so 257 is the smallest count above one subrectangle per pixel.
         U32(u, 257);
         Pixel(u, 0);
         return u;
       }},
      {"RRE of a zero-size rectangle with subrectangles",
       [=] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 0, 0, rfb::RREEncoding);
         U32(u, 1);
         Pixel(u, 0);
         return u;
       }},
      {"rectangle past the right edge",
       [=] {
         Bytes u = Update(1);
         // Spans x from width - 4 to width + 4, four pixels too far.
         Rect(u, width - 4, 0, 8, 8, rfb::RawEncoding);
         return u;
       }},
      {"rectangle whose end wraps 16 bits",
       [=] {
         Bytes u = Update(1);
         // 0xFFFF + 0xFFFF is 0x1FFFE, which cut to 16 bits is 0xFFFE, so the end has to be summed
         // in a wider type.
         Rect(u, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, rfb::HextileEncoding);
         return u;
       }},
      {"zero-size rectangle outside the framebuffer",
       [=] {
         Bytes u = Update(2);
         Rect(u, 0, 0, 0, 0, rfb::RawEncoding);
         // Empty like the one before it, so only its x can be refused.
         Rect(u, width + 1, 0, 0, 0, rfb::RawEncoding);
         return u;
       }},
      {"framebuffer size beyond the limit",
       [=] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 0xFFFF, 0xFFFF, rfb::NewFBSizePseudoEncoding);
         return u;
       }},
      {"unknown message type", [=] { return Bytes{200, 0, 0, 0}; }},
      {"clipboard text beyond the limit", [=] { return Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}; }},
  };
}

}  // namespace viewertest
