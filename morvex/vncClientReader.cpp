// One viewer message at a time: fixed parts by the protocol's size table, variable parts
// checked against their limits before anything is allocated.
#include "morvex/vncClientReader.h"

#include <algorithm>
#include <array>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "rfb/FileTransferMsg.h"
#include "rfb/rfbproto.h"

namespace {

using rfb::U16;
using rfb::U32;

// Takes one viewer message off the stream per ReadMessage call and passes it to the handler. The
// type byte gives the fixed size, the fixed part is read, and then any variable part follows after
// its length has been checked. The handler's BeginMessage comes before its call for the message
// itself. Each message must be consumed to its last byte, because the next call takes the
// following byte as a type; where that cannot be done, false is returned. File transfers hand
// their data over as a vncPayload, which keeps the handler within the message.
constexpr int kLogUnknownType = 3;

// These two content types travel as file-transfer messages, but BeginMessage is told they are not
// transfers.
bool CountsAsFileTransfer(std::uint8_t contentType) {
  return contentType != rfb::FtClipboardFilesQuery && contentType != rfb::FtToolRequest;
}

// Chat lengths that are control codes carry no text.
constexpr std::uint32_t kChatOpen = 0xFFFFFFFF;
constexpr std::uint32_t kChatClose = 0xFFFFFFFE;
constexpr std::uint32_t kChatFinished = 0xFFFFFFFD;

}  // namespace

bool vncPayload::Read(void* data, std::size_t n) {
  // Asking for more than is left fails without touching the stream, so a handler cannot read into
  // the next message. The count goes down only after a successful read.
  if (n > remaining_) return false;
  if (n > 0 && !source_.ReadBytes(data, n)) return false;
  remaining_ -= n;
  return true;
}

bool vncPayload::DropRest() {
  std::uint8_t piece[kDropPieceSize];
  while (remaining_ > 0) {
    // The minimum is taken in 64 bits and is at most the piece size, so narrowing it to size_t
    // loses nothing.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(remaining_, sizeof piece));
    if (!source_.ReadBytes(piece, n)) return false;
    remaining_ -= n;
  }
  return true;
}

bool vncClientReader::Drop(std::uint64_t n) {
  vncPayload rest(source_, n);
  return rest.DropRest();
}

bool vncClientReader::ReadMessage() {
  std::array<std::uint8_t, 32> msg{};
  if (!source_.ReadBytes(msg.data(), 1)) return false;
  const std::uint8_t type = msg[0];
  const std::optional<std::size_t> fixed = rfb::ViewerMessageFixedSize(type);
  if (!fixed) {
    vnclog.Print(kLogUnknownType, VNCLOG("Unknown rfb type x%02x"), type);
    return false;
  }
  if (type == rfb::FileTransferMsg) {
    // The content type is read ahead of the rest because BeginMessage needs it to tell a transfer
    // from the other kinds.
    if (!source_.ReadBytes(msg.data() + 1, 1)) return false;
    handler_.BeginMessage(type, CountsAsFileTransfer(msg[1]));
    return ReadFileTransfer(msg[1]);
  }
  handler_.BeginMessage(type, false);
  // The fixed size includes the type byte already read: a key event of 8 bytes has 7 left to read.
  if (*fixed > 1 && !source_.ReadBytes(msg.data() + 1, *fixed - 1)) return false;
  const std::uint8_t* m = msg.data();

  switch (type) {
    case rfb::SetPixelFormatMsg: {
      const std::uint8_t* pf = m + rfb::SetPixelFormatLayout::pixelFormat;
      return handler_.OnSetPixelFormat(
          rfb::PixelFormat::ReadFrom(std::span<const std::uint8_t, rfb::sz_PixelFormat>(pf, rfb::sz_PixelFormat)),
          pf[rfb::PixelFormatLayout::greyLevels] == rfb::GreyLevelsRequest);
    }
    case rfb::SetEncodingsMsg: {
      const std::uint16_t count = U16(m + rfb::SetEncodingsLayout::count);
      std::vector<std::int32_t> encodings;  // grows only with entries that arrived
      for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t e[rfb::sz_EncodingEntry];
        if (!source_.ReadBytes(e, sizeof e)) return false;
        // The cast restores the sign, since pseudo-encodings are negative numbers: 0xFFFFFF21
        // becomes -223.
        encodings.push_back(std::int32_t(U32(e)));
      }
      return handler_.OnSetEncodings(encodings);
    }
    case rfb::FramebufferUpdateRequestMsg: {
      namespace L = rfb::FramebufferUpdateRequestLayout;
      const std::uint16_t w = U16(m + L::width);
      const std::uint16_t h = U16(m + L::height);
      // An empty request ends the session instead of being skipped.
      if (w == 0 || h == 0) {
        vnclog.Print(LL_ERROR, VNCLOG("FATAL! client update region is empty!"));
        return false;
      }
      return handler_.OnUpdateRequest(m[L::incremental] != 0, U16(m + L::x), U16(m + L::y), w, h);
    }
    case rfb::KeyEventMsg:
      handler_.OnKeyEvent(U32(m + rfb::KeyEventLayout::keysym), m[rfb::KeyEventLayout::down] != 0);
      return true;
    case rfb::PointerEventMsg:
      return ReadPointerEvent(m);
    case rfb::ClientCutTextMsg: {
      const std::uint32_t length = U32(m + rfb::CutTextLayout::length);
      // Checked before the string is allocated, so the length a viewer claims cannot ask for more
      // memory than the limit. Unlike long chat text, this ends the session.
      if (length > kMaxClientCutTextLength) {
        vnclog.Print(LL_ERROR, VNCLOG("cut text of %u bytes is over the limit - client disconnected"), length);
        return false;
      }
      std::string text(length, '\0');
      if (length > 0 && !source_.ReadBytes(text.data(), length)) return false;
      return handler_.OnClientCutText(std::move(text));
    }
    case rfb::SetScaleMessage:
    case rfb::SetScaleExMessage:
      handler_.OnSetScale(m[rfb::SetScaleLayout::divisor], type == rfb::SetScaleExMessage);
      return true;
    case rfb::ServerInputMessage:
      return handler_.OnServerInput(m[rfb::ServerInputLayout::ServerControlCode]);
    case rfb::SetSingleWindowMsg:
      handler_.OnSetSingleWindow(U16(m + rfb::SetSingleWindowLayout::x), U16(m + rfb::SetSingleWindowLayout::y));
      return true;
    case rfb::TextChatMsg: {
      const std::uint32_t length = U32(m + rfb::TextChatLayout::length);
      // The control codes are huge as numbers, so they must be picked out before the limit check.
      // Otherwise 0xFFFFFFFF would count as over-long text, and Drop would wait for some 4 GB that
      // never come.
      if (length == kChatOpen || length == kChatClose || length == kChatFinished || length == 0)
        return handler_.OnTextChat(length, std::string());
      // The text is read and thrown away without telling the handler, and the session goes on with
      // the next message.
      if (length > kMaxChatTextLength) return Drop(length);
      std::string text(length, '\0');
      if (!source_.ReadBytes(text.data(), length)) return false;
      return handler_.OnTextChat(length, text);
    }
    case rfb::SessionKindMsg:
      return handler_.OnSessionKind(m[rfb::SessionKindLayout::kind]);
    case rfb::IgnoredMessage142:
      return true;  // read whole, dropped
    case rfb::HalvekInfoMessage:
      return handler_.OnSessionInfo(m);
    // Reached by a type that has an entry in the size table but no case here.
    default:
      vnclog.Print(kLogUnknownType, VNCLOG("Unknown rfb type x%02x"), type);
      return false;
  }
}

// A move that already has a newer one with the same buttons behind it is only a step on the way:
// the newer one stands for it, so the injected pointer keeps up with the viewer. Button changes
// and wheel clicks are never merged: they keep their order and their own positions.
bool vncClientReader::ReadPointerEvent(const std::uint8_t* m) {
  namespace L = rfb::PointerEventLayout;
  constexpr std::uint8_t kWheel = rfb::PointerWheelUp | rfb::PointerWheelDown;
  const std::uint8_t mask = m[L::buttonMask];
  std::uint16_t x = U16(m + L::x), y = U16(m + L::y);
  // Only an event with the same buttons as the one before it and no wheel bit may be replaced by a
  // later one.
  const bool move = mask == lastPointerMask_ && (mask & kWheel) == 0;
  lastPointerMask_ = mask;
  std::uint8_t next[rfb::sz_PointerEventMsg];
  // Peeking takes only what has already arrived, so a lone move is not held back. With no buttons
  // down, moves to (10,10) and (20,20) followed by a press reach the handler as one move to
  // (20,20), then the press.
  while (move && source_.PeekArrived(next, sizeof next) == sizeof next && next[0] == rfb::PointerEventMsg &&
         next[L::buttonMask] == mask) {
    if (!source_.ReadBytes(next, sizeof next)) return false;
    x = U16(next + L::x);
    y = U16(next + L::y);
  }
  handler_.OnPointerEvent(mask, x, y);
  return true;
}

bool vncClientReader::ReadFileTransfer(std::uint8_t contentType) {
  std::uint8_t h[rfb::sz_FileTransferMsg];
  // The first two bytes were taken by ReadMessage, so reading resumes at offset 2 and the first
  // two bytes of h stay unset.
  if (!source_.ReadBytes(h + 2, sizeof h - 2)) return false;
  namespace L = rfb::FileTransferLayout;
  vncFileTransferHeader header;
  header.contentType = contentType;
  header.param[0] = h[L::contentParam];
  header.param[1] = h[L::contentParam + 1];
  header.size = std::int32_t(U32(h + L::size));
  header.length = U32(h + L::length);

  if (contentType == rfb::FtToolRequest) {
    // A tool request is read whole into memory before it is handed over, hence its own limit.
    // Other content is left in the stream for the handler to take piece by piece.
    if (header.length > kMaxToolRequestLength) {
      vnclog.Print(LL_ERROR, VNCLOG("tool request of %u bytes is over the limit - client disconnected"),
                   header.length);
      return false;
    }
    std::string text(header.length, '\0');
    if (header.length > 0 && !source_.ReadBytes(text.data(), header.length)) return false;
    return handler_.OnToolRequest(header.Param16(), std::move(text));
  }
  // An unchanged block's length is a count, with no data; an upload offer has its high size
  // word after the data.
  const std::uint64_t data = contentType == rfb::FtFilePacket && header.size == rfb::ft::kBlockUnchanged
                                 ? 0
                                 : std::uint64_t{header.length};
  const std::uint64_t trailing = contentType == rfb::FtUploadOffer ? 4 : 0;
  // The sum is made in 64 bits: a length of 0xFFFFFFFF plus 4 gives 4294967299, where 32 bits
  // would wrap to 3.
  vncPayload payload(source_, data + trailing);
  // The answer is kept until the rest has been dropped, so the stream is brought to the message's
  // end even when the handler returns false.
  const bool go_on = handler_.OnFileTransfer(header, payload);
  // What the handler did not take is dropped, so that the next message is read from its start.
  return payload.DropRest() && go_on;
}
