// RFB message type bytes, fixed sizes (type byte included) and field offsets, both directions.
// Every message begins with its type byte at offset 0; integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

// Viewer -> server.
constexpr std::uint8_t SetPixelFormatMsg = 0;
constexpr std::uint8_t SetEncodingsMsg = 2;
constexpr std::uint8_t FramebufferUpdateRequestMsg = 3;
constexpr std::uint8_t KeyEventMsg = 4;
constexpr std::uint8_t PointerEventMsg = 5;
constexpr std::uint8_t ClientCutTextMsg = 6;
constexpr std::uint8_t SetScaleMessage = 8;
constexpr std::uint8_t ServerInputMessage = 9;
constexpr std::uint8_t SetSingleWindowMsg = 10;
constexpr std::uint8_t SetScaleExMessage = 15;  // also asks for ScreenSizeExMsg on resizes

// Both directions.
constexpr std::uint8_t FileTransferMsg = 7;  // header and content types: fileTransferConstants.h
constexpr std::uint8_t TextChatMsg = 11;
constexpr std::uint8_t SessionKindMsg = 140;  // also the session-kind record of the handshake
constexpr std::uint8_t IgnoredMessage142 = 142;
constexpr std::uint8_t HalvekInfoMessage = 144;

// Server -> viewer.
constexpr std::uint8_t FramebufferUpdateMsg = 0;
constexpr std::uint8_t SetColourMapEntriesMsg = 1;
constexpr std::uint8_t BellMsg = 2;
constexpr std::uint8_t ServerCutTextMsg = 3;
constexpr std::uint8_t ScreenSizeMsg = 4;
constexpr std::uint8_t ScreenSizeExMsg = 15;
constexpr std::uint8_t RoleSwapMsg = 141;
constexpr std::uint8_t PauseNotice = 143;

// Fixed sizes; a trailing comment names what follows the fixed part.
constexpr std::size_t sz_SetPixelFormatMsg = 20;
constexpr std::size_t sz_SetEncodingsMsg = 4;  // + count x s32
constexpr std::size_t sz_EncodingEntry = 4;
constexpr std::size_t sz_FramebufferUpdateRequestMsg = 10;
constexpr std::size_t sz_KeyEventMsg = 8;
constexpr std::size_t sz_PointerEventMsg = 6;
constexpr std::size_t sz_CutTextMsg = 8;  // ClientCutText and ServerCutText; + length bytes
constexpr std::size_t sz_SetScaleMessage = 4;  // also SetScaleExMessage
constexpr std::size_t sz_ServerInputMessage = 4;
constexpr std::size_t sz_SetSingleWindowMsg = 6;
constexpr std::size_t sz_TextChatMsg = 8;  // + text, by the length field
constexpr std::size_t sz_SessionKindMsg = 4;  // also RoleSwapMsg
constexpr std::size_t sz_IgnoredMessage142FromViewer = 15;
constexpr std::size_t sz_IgnoredMessage142FromServer = 11;
constexpr std::size_t sz_HalvekInfoMessage = 8;  // + records, by the length field
constexpr std::size_t sz_FramebufferUpdateMsg = 4;  // + rectangles
constexpr std::size_t sz_RectHeader = 12;  // + the encoding's data
constexpr std::size_t sz_SetColourMapEntriesMsg = 6;  // + count x sz_ColourMapEntry
constexpr std::size_t sz_ColourMapEntry = 6;
constexpr std::size_t sz_BellMsg = 1;
constexpr std::size_t sz_ScreenSizeMsg = 6;
constexpr std::size_t sz_ScreenSizeExMsg = 12;  // four u16 fields, then 2 padding bytes
constexpr std::size_t sz_PauseNotice = 1;

namespace SetPixelFormatLayout {
constexpr std::size_t pixelFormat = 4;  // 16 bytes, PixelFormat.h
}
namespace SetEncodingsLayout {
constexpr std::size_t count = 2;      // u16
constexpr std::size_t encodings = 4;  // count x s32, in order of preference
}  // namespace SetEncodingsLayout
namespace FramebufferUpdateRequestLayout {
constexpr std::size_t incremental = 1;  // 0: send everything in the rectangle
constexpr std::size_t x = 2;
constexpr std::size_t y = 4;
constexpr std::size_t width = 6;
constexpr std::size_t height = 8;
}  // namespace FramebufferUpdateRequestLayout
namespace KeyEventLayout {
constexpr std::size_t down = 1;    // non-zero: pressed
constexpr std::size_t keysym = 4;  // u32
}  // namespace KeyEventLayout
namespace PointerEventLayout {
constexpr std::size_t buttonMask = 1;
constexpr std::size_t x = 2;
constexpr std::size_t y = 4;
}  // namespace PointerEventLayout
namespace CutTextLayout {
constexpr std::size_t length = 4;  // u32
constexpr std::size_t text = 8;
}  // namespace CutTextLayout
namespace SetScaleLayout {
constexpr std::size_t divisor = 1;
}
namespace ServerInputLayout {
constexpr std::size_t ServerControlCode = 1;
}
namespace SetSingleWindowLayout {
constexpr std::size_t x = 2;
constexpr std::size_t y = 4;
}  // namespace SetSingleWindowLayout
namespace TextChatLayout {
constexpr std::size_t length = 4;  // u32 length or control code
constexpr std::size_t text = 8;
}  // namespace TextChatLayout
namespace SessionKindLayout {  // SessionKindMsg, RoleSwapMsg and the handshake record
constexpr std::size_t kind = 1;
}
namespace HalvekInfoLayout {
constexpr std::size_t length = 4;  // u32, total size of the records
constexpr std::size_t records = 8;
}  // namespace HalvekInfoLayout
namespace FramebufferUpdateLayout {
constexpr std::size_t rectCount = 2;  // u16; RectCountOpen: the update ends with LastRect
constexpr std::size_t rects = 4;
}  // namespace FramebufferUpdateLayout
namespace RectHeaderLayout {
constexpr std::size_t x = 0;
constexpr std::size_t y = 2;
constexpr std::size_t width = 4;
constexpr std::size_t height = 6;
constexpr std::size_t encoding = 8;  // s32
}  // namespace RectHeaderLayout
namespace SetColourMapEntriesLayout {
constexpr std::size_t firstColour = 2;
constexpr std::size_t count = 4;
constexpr std::size_t entries = 6;
}  // namespace SetColourMapEntriesLayout
namespace ColourMapEntryLayout {  // each the 8-bit value in the high byte of a u16
constexpr std::size_t red = 0;
constexpr std::size_t green = 2;
constexpr std::size_t blue = 4;
}  // namespace ColourMapEntryLayout
namespace ScreenSizeLayout {
constexpr std::size_t width = 2;
constexpr std::size_t height = 4;
}  // namespace ScreenSizeLayout
namespace ScreenSizeExLayout {
constexpr std::size_t screenWidth = 2;
constexpr std::size_t screenHeight = 4;
constexpr std::size_t width = 6;  // framebuffer
constexpr std::size_t height = 8;
}  // namespace ScreenSizeExLayout

// Field values.
constexpr std::uint16_t RectCountOpen = 0xFFFF;
constexpr std::uint16_t ColourMapFirstColour = 0;
constexpr std::uint16_t ColourMapColours = 256;
constexpr std::uint8_t PointerButtonLeft = 1;
constexpr std::uint8_t PointerButtonMiddle = 2;
constexpr std::uint8_t PointerButtonRight = 4;
constexpr std::uint8_t PointerWheelUp = 8;
constexpr std::uint8_t PointerWheelDown = 16;
constexpr std::uint8_t ScaleDivisorMin = 1;
constexpr std::uint8_t ScaleDivisorMax = 9;
// SetSingleWindowMsg: a point with both coordinates at most this means the whole desktop,
// which viewers send as (SingleWindowDesktopPoint, SingleWindowDesktopPoint).
constexpr std::uint16_t SingleWindowDesktopMaxCoord = 4;
constexpr std::uint16_t SingleWindowDesktopPoint = 1;

}  // namespace rfb
