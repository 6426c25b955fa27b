// The encoder manager of one client: the client buffer's size, encoder selection by number, kept
// encoders that survive switching, the settings it hands on, and formats it refuses.
#include "morvex/encoders/vncEncodeMgr.h"

#include <gtest/gtest.h>

#include "update_test_support.h"

namespace {

using namespace updatetest;

// A client attached to a small in-memory screen gives each test a live encoder manager, which is
// then driven directly, without a viewer's messages. Open has to come first, since Mgr and the
// lock are both reached through s_. The tests then hold that lock while they select encoders,
// change settings or encode, and read the result back from the manager and its current encoder.
// The guard is local to the test body, so it is released before the fixture destroys s_.
class EncodeMgr : public ::testing::Test {
 protected:
  void Open(int w, int h) {
    s_ = std::make_unique<ClientOnScreen>(w, h);
    ASSERT_TRUE(s_->started && s_->attached);
  }
  vncEncodeMgr& Mgr() { return s_->client->EncodeMgr(); }
  std::unique_ptr<ClientOnScreen> s_;
};

TEST_F(EncodeMgr, AttachingSelectsRawInTheServerFormatWithAFullScreenBuffer) {
  Open(1024, 768);
  vncLockGuard g(s_->Lock());
  ASSERT_NE(Mgr().CurrentEncoder(), nullptr);
  EXPECT_EQ(Mgr().GetEncoding(), rfb::RawEncoding);
  // 1024 * 768 pixels of 4 bytes are 3145728, and the buffer holds 12 bytes more.
  EXPECT_EQ(Mgr().ClientBufferSize(), 3145740u);
  EXPECT_TRUE(Mgr().GetClientFormat() == Format32());
}

TEST_F(EncodeMgr, EveryListedEncodingSelectsAndAnUnknownOneLeavesNoEncoder) {
  Open(64, 32);
  vncLockGuard g(s_->Lock());
  for (std::int32_t e : {rfb::RawEncoding, rfb::RREEncoding, rfb::CoRREEncoding, rfb::HextileEncoding,
                         rfb::ZlibEncoding, rfb::TightEncoding, rfb::ZlibHexEncoding, rfb::UltraEncoding,
                         rfb::ZRLEEncoding}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(vncEncodeMgr::IsAvailable(e));
    EXPECT_TRUE(Mgr().SelectEncoder(e));
    EXPECT_NE(Mgr().CurrentEncoder(), nullptr);
    EXPECT_EQ(Mgr().GetEncoding(), e);
    // At least, not exactly: the buffer may be larger than the current encoder needs, but never
    // smaller, or encoding a full screen would overrun it.
    EXPECT_GE(Mgr().ClientBufferSize(), Mgr().CurrentEncoder()->BufferSizeFor(64, 32));
  }
  EXPECT_FALSE(vncEncodeMgr::IsAvailable(3));
  EXPECT_FALSE(Mgr().SelectEncoder(3));
  // A failed selection does not fall back to the previous encoder, so callers must expect null
  // until another selection succeeds, as the raw one below does.
  EXPECT_EQ(Mgr().CurrentEncoder(), nullptr);
  EXPECT_TRUE(Mgr().SelectEncoder(rfb::RawEncoding));
}

// Zlib and ZRLE each keep one compression stream for the whole connection, and the viewer's
// decompressor carries its state along. A fresh encoder after a switch would start a new stream
// the viewer could not follow, so the same objects must come back.
TEST_F(EncodeMgr, CompressingEncodersSurviveSwitchingAway) {
  Open(64, 32);
  vncLockGuard g(s_->Lock());
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::ZRLEEncoding));
  vncEncoder* zrle = Mgr().CurrentEncoder();
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::ZlibEncoding));
  vncEncoder* zlib = Mgr().CurrentEncoder();
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::RawEncoding));
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::ZRLEEncoding));
  EXPECT_EQ(Mgr().CurrentEncoder(), zrle);
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::ZlibEncoding));
  EXPECT_EQ(Mgr().CurrentEncoder(), zlib);
}

TEST_F(EncodeMgr, UltraSwitchesCursorShapesAndTheCacheOff) {
  Open(64, 32);
  s_->client->SetCacheEnabled(true);
  vncLockGuard g(s_->Lock());
  // Switched on beforehand so that the checks below show Ultra clearing them, in the manager, in
  // the encoder and in the desktop's buffer.
  Mgr().EnableXCursor(true);
  Mgr().EnableRichCursor(true);
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::UltraEncoding));
  EXPECT_FALSE(Mgr().IsXCursorEnabled());
  EXPECT_FALSE(Mgr().IsRichCursorEnabled());
  EXPECT_FALSE(Mgr().IsCacheEnabled());
  EXPECT_FALSE(Mgr().CurrentEncoder()->XCursorEnabled() || Mgr().CurrentEncoder()->RichCursorEnabled());
  EXPECT_FALSE(s_->desktop.Buffer().GetCacheEnabled());
}

TEST_F(EncodeMgr, ReselectingHandsTheStoredSettingsToTheNewEncoder) {
  Open(64, 32);
  vncLockGuard g(s_->Lock());
  Mgr().SetCompressLevel(9);
  Mgr().SetQualityLevel(3);
  Mgr().EnableLastRect(true);
  Mgr().EnableXCursor(true);
  ASSERT_TRUE(Mgr().SelectEncoder(rfb::RawEncoding));  // a plain selection: a new encoder's defaults
  EXPECT_EQ(Mgr().CurrentEncoder()->CompressLevel(), vncEncoder::kDefaultCompressLevel);
  // With true as second argument the stored settings are applied to the encoder. The plain
  // selection above left them unused but did not lose them, so level 9 comes back.
  ASSERT_TRUE(Mgr().SelectEncoder(0, true));
  vncEncoder* e = Mgr().CurrentEncoder();
  EXPECT_EQ(e->CompressLevel(), 9);
  EXPECT_EQ(e->QualityLevel(), 3);
  EXPECT_TRUE(e->LastRectEnabled());
  EXPECT_TRUE(e->XCursorEnabled());
}

TEST_F(EncodeMgr, AFormatTheEncoderCannotTranslateIsRefused) {
  Open(64, 32);
  vncLockGuard g(s_->Lock());
  rfb::PixelFormat f = Format32();
  f.bitsPerPixel = 24;
  // RFB pixels are 8, 16 or 32 bits wide, so 24 is refused even though a depth of 24 is ordinary.
  EXPECT_FALSE(Mgr().SetClientFormat(f));
  rfb::PixelFormat f16 = Format32();
  f16.bitsPerPixel = 16;
  f16.depth = 16;
  f16.redMax = 31;
  f16.greenMax = 63;
  f16.blueMax = 31;
  f16.redShift = 11;
  f16.greenShift = 5;
  EXPECT_TRUE(Mgr().SetClientFormat(f16));
  // The accepted format resizes the buffer: 64 * 32 * 2 + 12 is 4108 bytes, where 4-byte pixels
  // took 8204.
  EXPECT_EQ(Mgr().ClientBufferSize(), 64u * 32 * 2 + 12);
}

TEST_F(EncodeMgr, EncodingWithoutABackBufferSendsNothing) {
  Open(64, 32);
  vncLockGuard g(s_->Lock());
  s_->desktop.Buffer().Free();
  // An encoder is still selected, so the zero comes from the freed buffer.
  EXPECT_EQ(Mgr().EncodeRect({0, 0, 8, 8}, *s_->client->Socket()), 0u);
}

}  // namespace
