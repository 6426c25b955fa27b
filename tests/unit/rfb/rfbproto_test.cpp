// RFB vocabulary against messages written out byte by byte as standard peers send them, and
// against the numbers of the published RFB protocol.
#include "rfb/rfbproto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace rfb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFB sends integers high byte first, so {0x01, 0x2C} reads as 300. at() throws past the end, so a
// layout constant that points outside the message fails the test instead of reading stray memory.
std::uint16_t U16(const Bytes& b, std::size_t off) { return std::uint16_t(b.at(off) << 8 | b.at(off + 1)); }
// The upper bytes are widened to unsigned before shifting. As a plain int, a byte of 0x80 or more
// shifted left by 24 would run into the sign bit.
std::uint32_t U32(const Bytes& b, std::size_t off) {
  return std::uint32_t(b.at(off)) << 24 | std::uint32_t(b.at(off + 1)) << 16 |
         std::uint32_t(b.at(off + 2)) << 8 | b.at(off + 3);
}
// Encoding numbers are signed on the wire. The same 32 bits are reinterpreted as two's complement,
// so FF FF FF 20 gives -224, the LastRect number.
std::int32_t S32(const Bytes& b, std::size_t off) { return std::int32_t(U32(b, off)); }

// A standard client's 32-bit true-colour format (little-endian, 8 bits a channel), as in ServerInit
// and SetPixelFormat.
const Bytes kRgb888 = {32, 24, 0, 1, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 16, 8, 0, 0, 0, 0};

// Joins the parts in the order given, with nothing between them. This lets a message embed kRgb888
// between its own fields: four bytes of SetPixelFormat header and the 16 of the format make 20.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Numbers of the published protocol (RFC 6143 and the registered extensions), written as the
// decimal values the standard gives rather than the patterns the headers use.
TEST(RfbProto, NumbersAgreeWithTheStandard) {
  // 64 bits hold message types and negative encodings alike without changing their value. An
  // encoding kept as unsigned 0xFFFFFF00 would arrive here as 4294967040 and not match -256.
  struct Case { const char* name; std::int64_t ours, standard; };
  const Case cases[] = {
      {"Raw", RawEncoding, 0}, {"CopyRect", CopyRectEncoding, 1}, {"RRE", RREEncoding, 2},
      {"CoRRE", CoRREEncoding, 4}, {"Hextile", HextileEncoding, 5}, {"Zlib", ZlibEncoding, 6},
      {"Tight", TightEncoding, 7}, {"ZlibHex", ZlibHexEncoding, 8}, {"Ultra", UltraEncoding, 9},
      {"ZRLE", ZRLEEncoding, 16},
      {"CompressLevel0", CompressLevelPseudoEncoding, -256},
      {"CompressLevel9", CompressLevelPseudoEncoding + PseudoLevelMax, -247},
      {"QualityLevel0", QualityLevelPseudoEncoding, -32},
      {"QualityLevel9", QualityLevelPseudoEncoding + PseudoLevelMax, -23},
      {"XCursor", XCursorPseudoEncoding, -240}, {"RichCursor", RichCursorPseudoEncoding, -239},
      {"LastRect", LastRectPseudoEncoding, -224}, {"NewFBSize", NewFBSizePseudoEncoding, -223},
      {"Cache", CacheEncoding, -65536}, {"CacheEnable", CacheEnablePseudoEncoding, -65535},
      {"XorZlib", XorZlibEncoding, -65534}, {"TwoColourZlib", TwoColourZlibEncoding, -65533},
      {"BackgroundMaskZlib", BackgroundMaskZlibEncoding, -65532},
      {"SolidColour", SolidColourEncoding, -65531}, {"XorEnable", XorEnablePseudoEncoding, -65530},
      {"CacheZip", CacheZipEncoding, -65529}, {"ZlibQueue", ZlibQueueEncoding, -65528},
      {"UltraQueue", UltraQueueEncoding, -65527},
      {"SetPixelFormat", SetPixelFormatMsg, 0}, {"SetEncodings", SetEncodingsMsg, 2},
      {"FramebufferUpdateRequest", FramebufferUpdateRequestMsg, 3}, {"KeyEvent", KeyEventMsg, 4},
      {"PointerEvent", PointerEventMsg, 5}, {"ClientCutText", ClientCutTextMsg, 6},
      {"FramebufferUpdate", FramebufferUpdateMsg, 0}, {"SetColourMapEntries", SetColourMapEntriesMsg, 1},
      {"Bell", BellMsg, 2}, {"ServerCutText", ServerCutTextMsg, 3},
      {"SecTypeInvalid", SecTypeConnFailed, 0}, {"SecTypeNone", SecTypeNone, 1},
      {"SecTypeVncAuth", SecTypeVncAuth, 2}, {"SecResultOK", SecResultOK, 0},
      {"SecResultFailed", SecResultFailed, 1},
  };
  // EXPECT rather than ASSERT lets one run report all the rows that disagree, each by its name.
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.standard) << c.name;

  // The extra byte is for the terminating null, which sz_VersionMsg does not count: the greeting
  // is 12 characters including the newline. snprintf returns the length the full text needs, so a
  // greeting that was too long would stop the test here rather than be compared truncated.
  char greeting[sz_VersionMsg + 1];
  ASSERT_EQ(std::snprintf(greeting, sizeof greeting, VersionFormat, VersionMajor, ServerVersionMinor),
            int(sz_VersionMsg));
  EXPECT_STREQ(greeting, "RFB 003.236\n");
}

// Each category is one numbering space: a duplicate would make a dispatcher take one for another.
TEST(RfbProto, NoTwoConstantsOfOneCategoryAreEqual) {
  // insert() reports false in its second member when the value is already in the set, so the
  // message names the repeated number. Widening to 64 bits lets constants of different types be
  // compared with one another.
  auto expectDistinct = [](const char* category, std::initializer_list<std::int64_t> values) {
    std::set<std::int64_t> seen;
    for (auto v : values) EXPECT_TRUE(seen.insert(v).second) << category << ": " << v << " twice";
  };
  // The two directions are separate numbering spaces and get separate lists. Type 3, for instance,
  // is FramebufferUpdateRequest from a viewer and ServerCutText from a server, while types such as
  // FileTransferMsg stand in both lists because either side may send them.
  expectDistinct("viewer messages",
                 {SetPixelFormatMsg, SetEncodingsMsg, FramebufferUpdateRequestMsg, KeyEventMsg,
                  PointerEventMsg, ClientCutTextMsg, FileTransferMsg, SetScaleMessage,
                  ServerInputMessage, SetSingleWindowMsg, TextChatMsg, SetScaleExMessage,
                  SessionKindMsg, IgnoredMessage142, HalvekInfoMessage});
  expectDistinct("server messages",
                 {FramebufferUpdateMsg, SetColourMapEntriesMsg, BellMsg, ServerCutTextMsg,
                  ScreenSizeMsg, FileTransferMsg, TextChatMsg, ScreenSizeExMsg, SessionKindMsg,
                  RoleSwapMsg, IgnoredMessage142, PauseNotice, HalvekInfoMessage});
  // This is a vector instead of a call to expectDistinct because the level encodings are appended
  // in a loop, which an initializer_list does not allow.
  std::vector<std::int64_t> encodings = {
      RawEncoding, CopyRectEncoding, RREEncoding, CoRREEncoding, HextileEncoding, ZlibEncoding,
      TightEncoding, ZlibHexEncoding, UltraEncoding, ZRLEEncoding, XCursorPseudoEncoding,
      RichCursorPseudoEncoding, LastRectPseudoEncoding, NewFBSizePseudoEncoding, CacheEncoding,
      CacheEnablePseudoEncoding, XorZlibEncoding, TwoColourZlibEncoding,
      BackgroundMaskZlibEncoding, SolidColourEncoding, XorEnablePseudoEncoding, CacheZipEncoding,
      ZlibQueueEncoding, UltraQueueEncoding};
  // The bound is inclusive: levels 0 to 9 take ten numbers in each family, -256 to -247 for
  // compression and -32 to -23 for quality. Adding each one shows that neither range runs into a
  // neighbour such as XCursor at -240 or NewFBSize at -223.
  for (int level = 0; level <= PseudoLevelMax; ++level) {
    encodings.push_back(CompressLevelPseudoEncoding + level);
    encodings.push_back(QualityLevelPseudoEncoding + level);
  }
  std::set<std::int64_t> seen;
  for (auto e : encodings) EXPECT_TRUE(seen.insert(e).second) << "encoding " << e << " twice";
  // Codes for single monitors are formed by adding the monitor's number to ServerInputAllMonitors.
  // The base and both ends of that range are listed, so a fixed code equal to one of them would be
  // caught.
  expectDistinct("server input codes",
                 {ServerInputUnblock, ServerInputBlock, ServerInputBlankOff, ServerInputBlankOn,
                  ServerInputRestart, ServerInputRestartSafeMode, ServerInputAllMonitors,
                  ServerInputAllMonitors + 1, ServerInputAllMonitors + ServerInputMonitorsMax});
  expectDistinct("session kinds", {SessionKindTeamwork, SessionKindPresentation,
                                   SessionKindRemoteControl, SessionKindFileTransferOnly});
  // These share the one content type byte of a FileTransfer message, whichever side sends it, so
  // requests and replies must differ from each other too.
  expectDistinct("file-transfer content types",
                 {FtDirRequest, FtDirPacket, FtFileRequest, FtFileHeader, FtFilePacket, FtEndOfFile,
                  FtAbort, FtUploadOffer, FtAcceptHeader, FtCommand, FtCommandResult, FtChecksums,
                  FtAccess, FtPasteFolderRequest, FtPasteFolderReply, FtPasteList,
                  FtClipboardHasFiles, FtClipboardFilesQuery, FtClipboardFilesList, FtPrivacyState,
                  FtRebootResult, FtMonitorInfo, FtToolRequest, FtToolResult});
  // A pointer event ORs these values into a single mask byte, so two equal ones could not be told
  // apart by the receiver.
  expectDistinct("pointer bits", {PointerButtonLeft, PointerButtonMiddle, PointerButtonRight,
                                  PointerWheelUp, PointerWheelDown});
}

// Whole messages as peers put them on the wire: the type byte and the fixed size must agree
// with what a reader of that direction expects.
TEST(RfbProto, FixedSizesMatchMessagesWrittenByHand) {
  // bytes is a complete message and fixed the named size constant that should describe it.
  // fromViewer picks the size function, because the same type byte can have another length in the
  // other direction.
  struct Case { const char* name; bool fromViewer; Bytes bytes; std::size_t fixed; };
  // Messages with a variable tail are written with an empty one, so that the whole message is
  // exactly its fixed part. Type 142 has a different size each way, 1 + 14 = 15 bytes from a
  // viewer and 1 + 10 = 11 from a server. Bytes(14, 0) needs its parentheses: with braces it would
  // be the two bytes 14 and 0.
  const Case cases[] = {
      {"SetPixelFormat", true, Cat({{0, 0, 0, 0}, kRgb888}), sz_SetPixelFormatMsg},
      {"SetEncodings(0)", true, {2, 0, 0, 0}, sz_SetEncodingsMsg},
      {"FramebufferUpdateRequest", true, {3, 1, 0, 16, 0, 32, 1, 0, 0, 200}, sz_FramebufferUpdateRequestMsg},
      {"KeyEvent", true, {4, 1, 0, 0, 0x00, 0x00, 0xFF, 0x0D}, sz_KeyEventMsg},
      {"PointerEvent", true, {5, 4, 0x01, 0x2C, 0x00, 0x64}, sz_PointerEventMsg},
      {"ClientCutText(empty)", true, {6, 0, 0, 0, 0, 0, 0, 0}, sz_CutTextMsg},
      {"FileTransfer(access)", true, {7, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sz_FileTransferMsg},
      {"SetScale", true, {8, 2, 0, 0}, sz_SetScaleMessage},
      {"ServerInput", true, {9, 1, 0, 0}, sz_ServerInputMessage},
      {"SetSingleWindow", true, {10, 0, 0, 1, 0, 1}, sz_SetSingleWindowMsg},
      {"TextChat(open)", true, {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, sz_TextChatMsg},
      {"SetScaleEx", true, {15, 3, 0, 0}, sz_SetScaleMessage},
      {"SessionKind", true, {140, 0x83, 0, 0}, sz_SessionKindMsg},
      {"Ignored142", true, Cat({{142}, Bytes(14, 0)}), sz_IgnoredMessage142FromViewer},
      {"HalvekInfo(empty)", true, {144, 0, 0, 0, 0, 0, 0, 0}, sz_HalvekInfoMessage},
      {"FramebufferUpdate(0 rects)", false, {0, 0, 0, 0}, sz_FramebufferUpdateMsg},
      {"SetColourMapEntries(0)", false, {1, 0, 0, 0, 0, 0}, sz_SetColourMapEntriesMsg},
      {"Bell", false, {2}, sz_BellMsg},
      {"ServerCutText(empty)", false, {3, 0, 0, 0, 0, 0, 0, 0}, sz_CutTextMsg},
      {"ScreenSize", false, {4, 0, 0x05, 0x00, 0x03, 0x20}, sz_ScreenSizeMsg},
      {"FileTransfer(privacy)", false, {7, 26, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, sz_FileTransferMsg},
      {"TextChat(close)", false, {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}, sz_TextChatMsg},
      {"ScreenSizeEx", false, {15, 0, 0x0F, 0x00, 0x04, 0x38, 0x07, 0x80, 0x04, 0x38, 0, 0}, sz_ScreenSizeExMsg},
      {"SessionKind", false, {140, 0x81, 0, 0}, sz_SessionKindMsg},
      {"RoleSwap", false, {141, 0x82, 0, 0}, sz_SessionKindMsg},
      {"Ignored142", false, Cat({{142}, Bytes(10, 0)}), sz_IgnoredMessage142FromServer},
      {"PauseNotice", false, {143}, sz_PauseNotice},
      {"HalvekInfo(empty)", false, {144, 0, 0, 0, 0, 0, 0, 0}, sz_HalvekInfoMessage},
  };
  for (const auto& c : cases) {
    const Bytes& b = c.bytes;
    // Direction matters as much as the type byte: 15 is a 4-byte SetScaleEx from a viewer but a
    // 12-byte ScreenSizeEx from a server.
    auto fixed = c.fromViewer ? ViewerMessageFixedSize(b[0]) : ServerMessageFixedSize(b[0]);
    // This has to be an ASSERT, since the next check dereferences the optional and that is
    // undefined when it is empty.
    ASSERT_TRUE(fixed.has_value()) << c.name;
    // The size function and the named constant are each held against the literal bytes, not
    // against each other, so a wrong value shared by both would still be found.
    EXPECT_EQ(*fixed, b.size()) << c.name;
    EXPECT_EQ(c.fixed, b.size()) << c.name;
  }
}

TEST(RfbProto, FieldOffsetsReadViewerMessages) {
  // The four 16-bit fields all have different values, so an offset that points at the wrong field
  // shows up. The width bytes 1, 0 must read as 256; taken low byte first they would give 1.
  const Bytes fbur = {3, 1, 0, 16, 0, 32, 1, 0, 0, 200};
  EXPECT_EQ(fbur[0], FramebufferUpdateRequestMsg);
  EXPECT_EQ(fbur[FramebufferUpdateRequestLayout::incremental], 1);
  EXPECT_EQ(U16(fbur, FramebufferUpdateRequestLayout::x), 16);
  EXPECT_EQ(U16(fbur, FramebufferUpdateRequestLayout::y), 32);
  EXPECT_EQ(U16(fbur, FramebufferUpdateRequestLayout::width), 256);
  EXPECT_EQ(U16(fbur, FramebufferUpdateRequestLayout::height), 200);

  const Bytes key = {4, 1, 0, 0, 0x00, 0x00, 0xFF, 0x0D};  // Return pressed
  EXPECT_EQ(key[KeyEventLayout::down], 1);
  EXPECT_EQ(U32(key, KeyEventLayout::keysym), 0xFF0Du);

  // Buttons and wheel steps may be set together: right is 4 and wheel down is 16, so the mask byte
  // is 20. The position bytes 0x01, 0x2C give x = 300.
  const Bytes ptr = {5, PointerButtonRight | PointerWheelDown, 0x01, 0x2C, 0x00, 0x64};
  EXPECT_EQ(ptr[PointerEventLayout::buttonMask], 4 + 16);
  EXPECT_EQ(U16(ptr, PointerEventLayout::x), 300);
  EXPECT_EQ(U16(ptr, PointerEventLayout::y), 100);

  // The length field counts the text alone, not the header: 8 fixed bytes plus 2 of text make the
  // 10 bytes of this message.
  const Bytes cut = {6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'};
  EXPECT_EQ(U32(cut, CutTextLayout::length), 2u);
  EXPECT_EQ(cut.size(), sz_CutTextMsg + U32(cut, CutTextLayout::length));
  EXPECT_EQ(cut[CutTextLayout::text], 'h');

  const Bytes window = {10, 0, 0x02, 0x00, 0x01, 0x80};
  EXPECT_EQ(U16(window, SetSingleWindowLayout::x), 512);
  EXPECT_EQ(U16(window, SetSingleWindowLayout::y), 384);
  // The extra parentheses are needed because the preprocessor ignores braces when it splits macro
  // arguments; without them the commas inside Bytes{...} would break up the EXPECT_EQ call.
  EXPECT_EQ((Bytes{9, 0x33, 0, 0}[ServerInputLayout::ServerControlCode]), 0x33);
  EXPECT_EQ((Bytes{15, 7, 0, 0}[SetScaleLayout::divisor]), 7);

  // The length here is in bytes after the header, not a number of records: 16 bytes in total less
  // the 8 before the records leaves 8.
  const Bytes info = {144, 0, 0, 0, 0, 0, 0, 8, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(U32(info, HalvekInfoLayout::length), info.size() - HalvekInfoLayout::records);
}

// The order of a SetEncodings list as a viewer builds it; the served side takes the first
// encoder number and notes the pseudo-encodings wherever they stand.
TEST(RfbProto, SetEncodingsListSelectsTheFirstEncoderAndItsLevels) {
  const Bytes msg = {2, 0, 0, 5,
                     0xFF, 0xFF, 0xFF, 0x06,   // compress level 6
                     0x00, 0x00, 0x00, 0x07,   // Tight
                     0x00, 0x00, 0x00, 0x10,   // ZRLE
                     0xFF, 0xFF, 0xFF, 0xE3,   // quality 3
                     0xFF, 0xFF, 0xFF, 0x20};  // LastRect
  const std::uint16_t n = U16(msg, SetEncodingsLayout::count);
  // The entry count comes from the message itself, so it is checked against the real size before
  // the loop relies on it: 4 + 5 * 4 = 24 bytes.
  ASSERT_EQ(msg.size(), sz_SetEncodingsMsg + n * sz_EncodingEntry);
  // Optionals keep "not sent" apart from a real value, since 0 is both a valid level and the
  // number of the Raw encoding.
  std::optional<std::int32_t> chosen;
  std::optional<int> compress, quality;
  bool zrleListed = false, lastRect = false;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::int32_t e = S32(msg, SetEncodingsLayout::encodings + i * sz_EncodingEntry);
    // The condition tests whether a level is present, not whether it is nonzero, so level 0 would
    // be recorded too. The first entry, 0xFFFFFF06, is -250, which is 6 above -256 and gives level
    // 6. A later entry of the same family would replace an earlier one.
    if (auto l = CompressLevelOf(e)) compress = l;
    if (auto q = QualityLevelOf(e)) quality = q;
    if (e == LastRectPseudoEncoding) lastRect = true;
    if (e == ZRLEEncoding) zrleListed = true;
    // The test on chosen makes the first encoder win. The compress level ahead of it is passed
    // over because it is no encoder, Tight is taken, and ZRLE after it changes nothing.
    if (!chosen && IsEncoderEncoding(e)) chosen = e;
  }
  // An optional compared with a plain value is unequal when empty, so these checks also fail if
  // nothing was chosen or no level was found.
  EXPECT_EQ(chosen, TightEncoding);
  EXPECT_TRUE(zrleListed);
  EXPECT_EQ(compress, 6);
  EXPECT_EQ(quality, 3);
  EXPECT_TRUE(lastRect);

  struct Level { std::int32_t e; std::optional<int> compress, quality; };
  // Both ends of each level range are paired with the number just outside it. -256 and -247 give
  // compress levels 0 and 9, while -257 and -246 give no level of either kind; -32 and -23 bound
  // the quality range in the same way.
  const Level levels[] = {{-257, {}, {}}, {-256, 0, {}}, {-247, 9, {}}, {-246, {}, {}},
                          {-33, {}, {}}, {-32, {}, 0}, {-23, {}, 9}, {-22, {}, {}}};
  for (const auto& l : levels) {
    EXPECT_EQ(CompressLevelOf(l.e), l.compress) << l.e;
    EXPECT_EQ(QualityLevelOf(l.e), l.quality) << l.e;
  }
  for (std::int32_t e : {RawEncoding, RREEncoding, CoRREEncoding, HextileEncoding, ZlibEncoding,
                         TightEncoding, ZlibHexEncoding, UltraEncoding, ZRLEEncoding})
    EXPECT_TRUE(IsEncoderEncoding(e)) << e;
  // The encoder numbers are not one unbroken range: 3 lies in a gap, 10 just past Ultra, and 15
  // and 17 on either side of ZRLE. CopyRect is a real encoding but must not be picked as the
  // encoder.
  for (std::int32_t e : {CopyRectEncoding, 3, 10, 15, 17, LastRectPseudoEncoding, CacheEncoding})
    EXPECT_FALSE(IsEncoderEncoding(e)) << e;
}

TEST(RfbProto, ServerMessagesAndRectanglesReadByOffset) {
  // ServerInit of a 1024x768 desktop named "hello".
  const Bytes init = Cat({{0x04, 0x00, 0x03, 0x00}, kRgb888, {0, 0, 0, 5}, {'h', 'e', 'l', 'l', 'o'}});
  EXPECT_EQ(U16(init, ServerInitLayout::width), 1024);
  EXPECT_EQ(U16(init, ServerInitLayout::height), 768);
  EXPECT_EQ(U32(init, ServerInitLayout::nameLength), 5u);
  EXPECT_EQ(init.size(), sz_ServerInit + 5);
  // A span of fixed extent must be given exactly that many elements; another count is undefined
  // behaviour. It only points into init, which therefore has to stay alive while ReadFrom reads
  // it.
  const auto pf = PixelFormat::ReadFrom(std::span<const std::uint8_t, sz_PixelFormat>(
      init.data() + ServerInitLayout::pixelFormat, sz_PixelFormat));
  EXPECT_EQ(pf.bitsPerPixel, 32);
  EXPECT_EQ(pf.redShift, 16);

  // An update with a CopyRect rectangle, then the LastRect marker of an open count.
  const Bytes update = {0, 0, 0xFF, 0xFF,
                        0, 10, 0, 20, 0, 30, 0, 40, 0, 0, 0, 1, 0, 1, 0, 2,
                        0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20};
  // A count of 0xFFFF says the number of rectangles is not known in advance, so a reader goes on
  // until it meets the LastRect rectangle.
  EXPECT_EQ(U16(update, FramebufferUpdateLayout::rectCount), RectCountOpen);
  const std::size_t r1 = FramebufferUpdateLayout::rects;
  EXPECT_EQ(U16(update, r1 + RectHeaderLayout::x), 10);
  EXPECT_EQ(U16(update, r1 + RectHeaderLayout::y), 20);
  EXPECT_EQ(U16(update, r1 + RectHeaderLayout::width), 30);
  EXPECT_EQ(U16(update, r1 + RectHeaderLayout::height), 40);
  EXPECT_EQ(S32(update, r1 + RectHeaderLayout::encoding), CopyRectEncoding);
  EXPECT_EQ(U16(update, r1 + sz_RectHeader + CopyRectLayout::srcX), 1);
  EXPECT_EQ(U16(update, r1 + sz_RectHeader + CopyRectLayout::srcY), 2);
  // A rectangle carries no length of its own, so the next one is found from the size its encoding
  // implies. Here that is 4 + 12 + 4 = 20 for the second header, and its 12 bytes end the message
  // at 32.
  const std::size_t r2 = r1 + sz_RectHeader + sz_CopyRectData;
  EXPECT_EQ(S32(update, r2 + RectHeaderLayout::encoding), LastRectPseudoEncoding);
  EXPECT_EQ(update.size(), r2 + sz_RectHeader);

  // A colour map of one entry, each 8-bit value in the high byte.
  const Bytes map = {1, 0, 0, 0, 0, 1, 0xFF, 0, 0x80, 0, 0x01, 0};
  EXPECT_EQ(U16(map, SetColourMapEntriesLayout::firstColour), ColourMapFirstColour);
  // The tail is counted in entries of three 16-bit channels, so one entry makes 6 + 1 * 6 = 12
  // bytes.
  EXPECT_EQ(map.size(), sz_SetColourMapEntriesMsg + U16(map, SetColourMapEntriesLayout::count) * sz_ColourMapEntry);
  const std::size_t e = SetColourMapEntriesLayout::entries;
  EXPECT_EQ(U16(map, e + ColourMapEntryLayout::red), 0xFF00);
  EXPECT_EQ(U16(map, e + ColourMapEntryLayout::green), 0x8000);
  EXPECT_EQ(U16(map, e + ColourMapEntryLayout::blue), 0x0100);

  const Bytes sizeEx = {15, 0, 0x0F, 0x00, 0x04, 0x38, 0x07, 0x80, 0x04, 0x38, 0, 0};
  EXPECT_EQ(U16(sizeEx, ScreenSizeExLayout::screenWidth), 3840);
  EXPECT_EQ(U16(sizeEx, ScreenSizeExLayout::screenHeight), 1080);
  EXPECT_EQ(U16(sizeEx, ScreenSizeExLayout::width), 1920);
  EXPECT_EQ(U16(sizeEx, ScreenSizeExLayout::height), 1080);
  EXPECT_EQ(U16((Bytes{4, 0, 0x05, 0x00, 0x03, 0x20}), ScreenSizeLayout::height), 800);
  EXPECT_EQ((Bytes{141, 0x82, 0, 0}[SessionKindLayout::kind]), SessionKindPresentation);
}

TEST(RfbProto, PixelFormatRoundTripsBigEndianMaxima) {
  // 32 bpp depth 30, big-endian, 10 bits a channel: maxima above one byte show the byte order.
  const std::array<std::uint8_t, sz_PixelFormat> wire = {32, 30, 1, 1, 0x03, 0xFF, 0x03, 0xFF,
                                                         0x03, 0xFF, 20, 10, 0, 0, 0, 0};
  // The big-endian flag describes the pixels that follow, not this structure. The maxima are sent
  // high byte first whatever the flag says: kRgb888 has the flag at 0 and still writes 255 as
  // 0x00, 0xFF.
  const PixelFormat pf = PixelFormat::ReadFrom(wire);
  EXPECT_EQ(pf.bitsPerPixel, 32);
  EXPECT_EQ(pf.depth, 30);
  EXPECT_EQ(pf.bigEndian, 1);
  EXPECT_EQ(pf.trueColour, 1);
  EXPECT_EQ(pf.redMax, 1023);
  EXPECT_EQ(pf.greenMax, 1023);
  EXPECT_EQ(pf.blueMax, 1023);
  EXPECT_EQ(pf.redShift, 20);
  EXPECT_EQ(pf.greenShift, 10);
  EXPECT_EQ(pf.blueShift, 0);
  std::array<std::uint8_t, sz_PixelFormat> out;
  // The filler differs from the zero padding in wire, so a byte that WriteTo left untouched,
  // padding included, would make the comparison fail.
  out.fill(0xAA);
  pf.WriteTo(out);
  EXPECT_EQ(out, wire);

  // RGB565 from SetPixelFormat: padding (here the grey-levels request) is not part of the value
  // and is written back as zero.
  const Bytes msg = {0, 0, 0, 0, 16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, GreyLevelsRequest, 0, 0};
  EXPECT_EQ(msg[SetPixelFormatLayout::pixelFormat + PixelFormatLayout::greyLevels], GreyLevelsRequest);
  const PixelFormat rgb565 = PixelFormat::ReadFrom(
      std::span<const std::uint8_t, sz_PixelFormat>(msg.data() + SetPixelFormatLayout::pixelFormat, sz_PixelFormat));
  EXPECT_EQ(rgb565.greenMax, 63);
  EXPECT_EQ(rgb565.redShift, 11);
  rgb565.WriteTo(out);
  EXPECT_EQ(out[PixelFormatLayout::greyLevels], 0);
  // Reading back gives an equal value although the padding on the wire has changed from the
  // request to zero, because equality covers the format's fields alone.
  EXPECT_EQ(PixelFormat::ReadFrom(out), rgb565);
}

TEST(RfbProto, VersionMinorsOfViewers) {
  struct Case { int minor; bool extended, sessionInfo; };
  // In this table session info goes with 234 and 236 alone, while the extended minors include
  // others such as 434. The published minors 3, 7 and 8 are neither, and 35 and 235 show that
  // lying next to an extended minor is not enough.
  const Case cases[] = {
      {3, false, false},  {4, true, false},    {6, true, false},   {7, false, false},
      {8, false, false},  {14, true, false},   {16, true, false},  {34, true, false},
      {36, true, false},  {35, false, false},  {200, false, false}, {234, true, true},
      {235, false, false}, {236, true, true},  {434, true, false}, {436, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewerMinorIsExtended(c.minor), c.extended) << c.minor;
    EXPECT_EQ(MinorSpeaksSessionInfo(c.minor), c.sessionInfo) << c.minor;
  }
}

TEST(RfbProto, ViewerTypesOutsideTheTableEndTheSession) {
  const std::set<int> known = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 140, 142, 144};
  // The counter is an int because a std::uint8_t could never exceed 255 and the loop would not
  // end. An empty result means the length is unknown, which leaves a reader no way to find where
  // the next message starts.
  for (int t = 0; t <= 255; ++t)
    EXPECT_EQ(ViewerMessageFixedSize(std::uint8_t(t)).has_value(), known.count(t) == 1) << t;
  // Compared with the viewer's set, 1, 141 and 143 are added and 5, 6, 8, 9 and 10 are gone.
  const std::set<int> fromServer = {0, 1, 2, 3, 4, 7, 11, 15, 140, 141, 142, 143, 144};
  for (int t = 0; t <= 255; ++t)
    EXPECT_EQ(ServerMessageFixedSize(std::uint8_t(t)).has_value(), fromServer.count(t) == 1) << t;
}

TEST(RfbProto, ServerInputCodesAndSessionKinds) {
  EXPECT_EQ(ServerInputUnblock, 0x00);
  EXPECT_EQ(ServerInputBlock, 0x01);
  EXPECT_EQ(ServerInputBlankOff, 0x10);
  EXPECT_EQ(ServerInputBlankOn, 0x11);
  EXPECT_EQ(ServerInputRestart, 0x20);
  EXPECT_EQ(ServerInputRestartSafeMode, 0x21);
  // A result of 0 means all monitors, and an empty one means the code does not select monitors at
  // all. Code 0x33 gives monitor 3; 0x2F and 0x39 lie just outside the range of 0x30 to 0x38.
  struct Monitor { std::uint8_t code; std::optional<int> monitor; };
  const Monitor monitors[] = {{0x2F, {}}, {0x30, 0}, {0x31, 1}, {0x33, 3}, {0x38, 8},
                              {0x39, {}}, {0x00, {}}, {0x21, {}}, {0xFF, {}}};
  // The code is cast for printing because a stream would show a std::uint8_t as a character.
  for (const auto& m : monitors) EXPECT_EQ(MonitorOfServerInputCode(m.code), m.monitor) << int(m.code);

  EXPECT_EQ(SessionKindTeamwork, 0x81);
  EXPECT_EQ(SessionKindPresentation, 0x82);
  EXPECT_EQ(SessionKindRemoteControl, 0x83);
  EXPECT_EQ(SessionKindFileTransferOnly, 0x84);
  for (std::uint8_t k : {SessionKindTeamwork, SessionKindPresentation, SessionKindRemoteControl,
                         SessionKindFileTransferOnly})
    EXPECT_FALSE(SessionKindSwapsRoles(k)) << int(k);
  // Bit 7 marks a kind that keeps the roles as they are. The four named kinds have it set; a bare
  // 2 is the presentation kind without it and so asks for a swap.
  EXPECT_TRUE(SessionKindSwapsRoles(2));
  // The role-swap reply to kind 2 sets bit 7 again: [141, 0x82, 0, 0].
  EXPECT_EQ(std::uint8_t(2 | SessionKindNoSwap), 0x82);
}

TEST(RfbProto, FileTransferHeaderAndContentTypes) {
  // The numbers are written out because peers depend on them and they are not consecutive: 13 and
  // 15 to 19 are absent from this list, so counting up from 1 would not reproduce them.
  struct Case { const char* name; std::uint8_t ours, listed; };
  const Case cases[] = {
      {"DirRequest", FtDirRequest, 1}, {"DirPacket", FtDirPacket, 2}, {"FileRequest", FtFileRequest, 3},
      {"FileHeader", FtFileHeader, 4}, {"FilePacket", FtFilePacket, 5}, {"EndOfFile", FtEndOfFile, 6},
      {"Abort", FtAbort, 7}, {"UploadOffer", FtUploadOffer, 8}, {"AcceptHeader", FtAcceptHeader, 9},
      {"Command", FtCommand, 10}, {"CommandResult", FtCommandResult, 11}, {"Checksums", FtChecksums, 12},
      {"Access", FtAccess, 14}, {"PasteFolderRequest", FtPasteFolderRequest, 20},
      {"PasteFolderReply", FtPasteFolderReply, 21}, {"PasteList", FtPasteList, 22},
      {"ClipboardHasFiles", FtClipboardHasFiles, 23}, {"ClipboardFilesQuery", FtClipboardFilesQuery, 24},
      {"ClipboardFilesList", FtClipboardFilesList, 25}, {"PrivacyState", FtPrivacyState, 26},
      {"RebootResult", FtRebootResult, 27}, {"MonitorInfo", FtMonitorInfo, 28},
      {"ToolRequest", FtToolRequest, 29}, {"ToolResult", FtToolResult, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.listed) << c.name;

  // A tool request: 16-bit parameter (kind 5, command), size 0, then a 3-byte argument.
  const Bytes tool = {7, 29, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 3, 'd', 'i', 'r'};
  EXPECT_EQ(tool[0], FileTransferMsg);
  EXPECT_EQ(tool[FileTransferLayout::contentType], FtToolRequest);
  EXPECT_EQ(U16(tool, FileTransferLayout::contentParam), 5);
  EXPECT_EQ(S32(tool, FileTransferLayout::size), 0);
  EXPECT_EQ(tool.size(), sz_FileTransferMsg + U32(tool, FileTransferLayout::length));

  // A refused file header: size all bits set; the one-byte parameter form leaves byte 3 zero.
  const Bytes refused = {7, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // The field must be read as signed here: all bits set is then -1, where an unsigned read would
  // give 4294967295.
  EXPECT_EQ(S32(refused, FileTransferLayout::size), FtRefused);
  // In this form the parameter is the first of the two bytes. Read as a 16-bit number it would be
  // 256 instead of 1, so a reader has to know which form a content type uses.
  const Bytes paste = {7, 22, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(paste[FileTransferLayout::contentParam], 1);
  EXPECT_EQ(paste[FileTransferLayout::contentParam + 1], 0);
}

}  // namespace
}  // namespace rfb
