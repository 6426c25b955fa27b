// The update thread and update sending against a screen double: a real client, its real update
// thread and a loopback peer that parses every message the served side wrote.
#include "morvex/vncClientUpdateThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>

#include "rfb/fileTransferConstants.h"
#include "server_test_support.h"
#include "update_test_support.h"

namespace {

using namespace updatetest;

// A check for silence passes only when the peer stays unreadable for this whole time, so a shorter
// value would make those checks weaker, not stricter.
constexpr auto kNothing = std::chrono::milliseconds(300);  // how long "nothing arrives" is watched

// Each test calls Open and then Enable. Between the two the protocol has not been resumed yet,
// which is the place to set flags that the thread's first pass must already see.
class UpdateThread : public ::testing::Test {
 protected:
  void Open(int w, int h) {
    s_ = std::make_unique<ClientOnScreen>(w, h);
    ASSERT_TRUE(s_->started && s_->attached);
    reader_ = std::make_unique<WireReader>(s_->peer.Get(), 4);
  }
  void Enable() { s_->client->ResumeProtocol(); }
  void TearDown() override { s_.reset(); }

  std::unique_ptr<ClientOnScreen> s_;
  // Reads from the descriptor of the peer held by s_, so once s_ is reset this reader must not be
  // used until Open has built a new one.
  std::unique_ptr<WireReader> reader_;
};

TEST_F(UpdateThread, CopiesAndEncodedRectanglesAreMappedByTheScale) {
  Open(320, 160);
  Enable();
  ASSERT_TRUE(s_->client->ApplyScale(2));
  // Requests are given in server pixels whatever the scale, so the whole screen is still 320 x 160
  // here although the viewer sees 160 x 80.
  s_->Request({0, 0, 320, 160});
  std::optional<Message> resize = reader_->Next();
  ASSERT_TRUE(resize);
  ASSERT_EQ(resize->type, rfb::ScreenSizeMsg);
  EXPECT_EQ(U16(resize->body, 1), 160);
  EXPECT_EQ(U16(resize->body, 3), 80);
  // Taking this update off the wire leaves nothing else owed, so the next one holds just the copy
  // added below.
  ASSERT_TRUE(reader_->NextUpdate()) << "the whole screen again at the new scale";

  {
    // The update thread works on the same tracker, so tests change it only under the update lock.
    // The inner scope gives the lock back before the request.
    vncLockGuard g(s_->Lock());
    s_->client->Tracker().EnableCopyRect(true);
    s_->client->Tracker().AddCopied(rfb::UpdateRegion({100, 40, 300, 140}), rfb::UpdateOffset(10, 0));
  }
  s_->Request({0, 0, 320, 160});

  std::optional<Message> copy = reader_->NextUpdate();
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->count, 1);
  const Rect& c = copy->rects[0];
  EXPECT_EQ(c.encoding, rfb::CopyRectEncoding);
  // The area 100,40 to 300,140 halves to position 50,20 and size 100 x 50. The last two numbers
  // are the copy's source: the offset of 10 applies to x only, so it is (100 - 10) / 2 = 45 and 40
  // / 2 = 20.
  EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h, U16(c.data, 0), U16(c.data, 2)}),
            (std::vector<int>{50, 20, 100, 50, 45, 20}));

  // The same area again, now as a change: it must land on the same viewer rectangle as the copy
  // did, but with pixels instead of a source position.
  s_->Change({100, 40, 300, 140});
  s_->Request({0, 0, 320, 160});
  std::optional<Message> raw = reader_->NextUpdate();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->count, 1);
  const Rect& r = raw->rects[0];
  EXPECT_EQ(r.encoding, rfb::RawEncoding);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{50, 20, 100, 50}));
}

TEST_F(UpdateThread, ResizeMessagesTellTheServedAreasSizesWhereverItStarts) {
  // The second monitor of a 320-wide screen, served at scale 2: 160 x 160 server pixels, 80 x 80
  // in the viewer, whatever its offset.
  Open(320, 160);
  s_->desktop.capture = {160, 0, 320, 160};
  Enable();
  struct Case {
    bool longForm;
    std::uint8_t type;
    std::vector<int> fields;
  };
  // The short message holds only the viewer's size, 160 / 2 = 80 each way. The long one puts the
  // server's 160 x 160 in front of it.
  const Case cases[] = {{false, rfb::ScreenSizeMsg, {80, 80}}, {true, rfb::ScreenSizeExMsg, {160, 160, 80, 80}}};
  for (const Case& c : cases) {
    {
      vncLockGuard g(s_->Lock());
      s_->client->Marks().longResize = c.longForm;
    }
    // In the second round the scale is already 2, and a resize message is expected all the same.
    ASSERT_TRUE(s_->client->ApplyScale(2));
    s_->Request({160, 0, 320, 160});
    std::optional<Message> m = reader_->Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type, c.type);
    std::vector<int> got;
    // The fields are 16-bit numbers from body offset 1 on, so field 0 is read at 1, field 1 at 3
    // and so on.
    for (std::size_t i = 0; i < c.fields.size(); ++i) got.push_back(U16(m->body, 1 + 2 * i));
    EXPECT_EQ(got, c.fields) << (c.longForm ? "long form" : "short form");
    // The screen update after the resize has to be read here, or the next round's Next would
    // return it instead of the resize message.
    ASSERT_TRUE(reader_->NextUpdate());
  }
}

TEST_F(UpdateThread, ANewScaleSendsTheWholeScreenAgainUnchanged) {
  Open(320, 160);
  Enable();
  // This first round delivers the whole screen and clears what is pending. Whatever arrives after
  // ApplyScale is then owed to the new scale alone.
  s_->Change({0, 0, 320, 160});
  s_->Request({0, 0, 320, 160});
  ASSERT_TRUE(reader_->NextUpdate());
  ASSERT_TRUE(s_->client->ApplyScale(2));
  s_->Request({0, 0, 320, 160});
  std::optional<Message> resize = reader_->Next();
  ASSERT_TRUE(resize);
  ASSERT_EQ(resize->type, rfb::ScreenSizeMsg);
  std::optional<Message> m = reader_->NextUpdate();
  ASSERT_TRUE(m);
  rfb::UpdateRegion covered;
  // The screen may come in several rectangles, so their union is compared and not a fixed list.
  for (const Rect& r : m->rects) covered = covered.Union(rfb::UpdateRegion(rfb::UpdateRect(r.x, r.y, r.x + r.w, r.y + r.h)));
  // At scale 2 the screen is 160 x 80 for the viewer. Subtracting what was received must leave
  // nothing, which proves there is no gap.
  EXPECT_TRUE(rfb::UpdateRegion(rfb::UpdateRect(0, 0, 160, 80)).Subtract(covered).IsEmpty())
      << "the whole scaled screen, though nothing on it changed";
}

TEST_F(UpdateThread, FullUpdateCarriesTheScreenAndOnlyWhatWasAskedFor) {
  Open(64, 32);
  Enable();
  s_->Change({0, 0, 64, 32});
  // Rectangles are given by their corners: 8,4 to 24,12 is a 16 x 8 area at 8,4.
  s_->Request({8, 4, 24, 12});
  std::optional<Message> m = reader_->NextUpdate();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->count, 1);
  const Rect& r = m->rects[0];
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{8, 4, 16, 8}));
  EXPECT_EQ(r.data, ScreenPixels(s_->desktop, {8, 4, 24, 12}));
  // The rest stays pending until the viewer asks for it.
  EXPECT_FALSE(socktest::Readable(s_->peer.Get(), int(kNothing.count())));
  s_->Request({0, 0, 64, 32});
  std::optional<Message> rest = reader_->NextUpdate();
  ASSERT_TRUE(rest);
  // What is left is the screen with a hole in it, which takes more than one rectangle. Only the
  // total is checked, 2048 - 128 = 1920 pixels, so the way it is split stays free.
  std::size_t pixels = 0;
  for (const Rect& x : rest->rects) pixels += std::size_t(x.w) * x.h;
  EXPECT_EQ(pixels, 64u * 32 - 16 * 8);
}

TEST_F(UpdateThread, NewFBSizeGoesAloneAndTheChangesTakenWithItFollowLater) {
  Open(64, 32);
  Enable();
  // Before the first update a pending size alone does not wake the thread.
  ASSERT_TRUE(s_->client->NewScreenSize(48, 24, false));
  EXPECT_FALSE(socktest::Readable(s_->peer.Get(), int(kNothing.count())));
  {
    // Takes the pending size back, so that the first update carries the screen and the size can be
    // announced afresh once that update is out.
    vncLockGuard g(s_->Lock());
    s_->client->Marks().newFBSize = false;
  }
  s_->Change({0, 0, 64, 32});
  s_->Request({0, 0, 64, 32});
  ASSERT_TRUE(reader_->NextUpdate());

  ASSERT_TRUE(s_->client->NewScreenSize(48, 24, false));
  // The change is pending together with the new size, so the next update has to choose between
  // them.
  s_->Change({0, 0, 16, 16});
  s_->Request({0, 0, 64, 32});
  std::optional<Message> size = reader_->NextUpdate();
  ASSERT_TRUE(size);
  // A count of one shows that the size did not share its update with the 16 x 16 change.
  ASSERT_EQ(size->count, 1);
  const Rect& r = size->rects[0];
  EXPECT_EQ(r.encoding, rfb::NewFBSizePseudoEncoding);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{0, 0, 48, 24}));

  // No new change is added before this request, so the 16 x 16 rectangle that follows can only be
  // the one held back from the size update.
  s_->Request({0, 0, 64, 32});
  std::optional<Message> after = reader_->NextUpdate();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->count, 1);
  EXPECT_EQ(after->rects[0].encoding, rfb::RawEncoding);
  EXPECT_EQ((std::vector<int>{after->rects[0].w, after->rects[0].h}), (std::vector<int>{16, 16}));
}

TEST_F(UpdateThread, NewFBSizeTellsTheSizeInTheViewersPixelsAtTheServerScale) {
  Open(320, 160);
  Enable();
  ASSERT_TRUE(s_->client->ApplyScale(2));
  s_->Request({0, 0, 320, 160});
  // NextUpdate passes over the resize message that comes first and keeps such messages in the
  // reader's others list.
  ASSERT_TRUE(reader_->NextUpdate());  // the screen again at the new scale
  ASSERT_TRUE(s_->client->NewScreenSize(300, 120, false));
  s_->Request({0, 0, 320, 160});
  std::optional<Message> size = reader_->NextUpdate();
  ASSERT_TRUE(size);
  ASSERT_EQ(size->count, 1);
  const Rect& r = size->rects[0];
  EXPECT_EQ(r.encoding, rfb::NewFBSizePseudoEncoding);
  // The new size of 300 x 120 server pixels is 150 x 60 at scale 2.
  EXPECT_EQ((std::vector<int>{r.w, r.h}), (std::vector<int>{150, 60}));
}

// Cached rectangles in one band, each 10 x 10 and 20 apart.
rfb::UpdateRegion CachedBand(int n) {
  rfb::UpdateRegion region;
  // The gaps keep the region from merging neighbours, so n stays the number of rectangles. For n =
  // 2 they span x 0 to 10 and 20 to 30, both at y 10 to 20.
  for (int i = 0; i < n; ++i) region = region.Union(rfb::UpdateRegion({i * 20, 10, i * 20 + 10, 20}));
  return region;
}

TEST_F(UpdateThread, UpToFiveCachedRectanglesGoOneByOneMoreAsOneCacheZip) {
  Open(160, 40);
  Enable();
  s_->client->SetCacheEnabled(true);
  // Both sides of the limit are tried on one connection: five is the last count sent singly, six
  // the first that is packed.
  for (int n : {5, 6}) {
    SCOPED_TRACE(n);
    {
      vncLockGuard g(s_->Lock());
      s_->client->Tracker().AddCached(CachedBand(n));
    }
    s_->Request({0, 0, 160, 40});
    std::optional<Message> m = reader_->NextUpdate();
    ASSERT_TRUE(m);
    if (n == 5) {
      ASSERT_EQ(m->count, 5);
      for (int i = 0; i < 5; ++i) {
        const Rect& r = m->rects[i];
        EXPECT_EQ(r.encoding, rfb::CacheEncoding);
        EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h, U16(r.data, 0)}),
                  (std::vector<int>{i * 20, 10, 10, 10, 9999}));
      }
      continue;
    }
    ASSERT_EQ(m->count, 1);
    const Rect& z = m->rects[0];
    EXPECT_EQ(z.encoding, rfb::CacheZipEncoding);
    // A CacheZip rectangle has no position of its own: x carries the number of packed rectangles
    // and the other three fields are zero.
    EXPECT_EQ((std::vector<int>{z.x, z.y, z.w, z.h}), (std::vector<int>{6, 0, 0, 0}));
    ASSERT_GE(z.data.size(), 4u);
    // The payload is a four-byte length followed by a zlib stream of exactly that many bytes.
    ASSERT_EQ(U32(z.data, 0), z.data.size() - 4);
    // Six rectangles of four 16-bit numbers (x, y, width, height) make 6 * 8 = 48 bytes. The
    // buffer has just that size, so a longer list would make uncompress fail, and the length check
    // catches a shorter one.
    Bytes list(48);
    uLongf length = list.size();
    ASSERT_EQ(uncompress(list.data(), &length, z.data.data() + 4, uLong(z.data.size() - 4)), Z_OK);
    ASSERT_EQ(length, 48u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ((std::vector<int>{U16(list, i * 8), U16(list, i * 8 + 2), U16(list, i * 8 + 4), U16(list, i * 8 + 6)}),
                (std::vector<int>{i * 20, 10, 10, 10}));
    }
  }
}

// Six rectangles would be packed into one CacheZip with the cache on. Here each comes singly as
// Raw, and its bytes must match the screen.
TEST_F(UpdateThread, WithTheCacheOffCachedAreasAreEncoded) {
  Open(160, 40);
  Enable();
  {
    vncLockGuard g(s_->Lock());
    s_->client->Tracker().AddCached(CachedBand(6));
  }
  s_->Request({0, 0, 160, 40});
  std::optional<Message> m = reader_->NextUpdate();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->count, 6);
  for (const Rect& r : m->rects) {
    EXPECT_EQ(r.encoding, rfb::RawEncoding);
    EXPECT_EQ(r.data, ScreenPixels(s_->desktop, {r.x, r.y, r.x + r.w, r.y + r.h}));
  }
}

// What each kind of viewer gets, in order, for clipboard text and the four notices.
TEST_F(UpdateThread, NoticesGoOnlyToViewersThatSpeakSessionInfo) {
  struct Case {
    bool sessionInfo;
    std::vector<std::pair<int, int>> expected;  // type, content (notices only)
  };
  const Case cases[] = {
      {false, {{rfb::ServerCutTextMsg, 0}}},
      {true,
       {{rfb::ServerCutTextMsg, 0},
        {rfb::FileTransferMsg, rfb::FtClipboardHasFiles},
        {rfb::FileTransferMsg, rfb::FtMonitorInfo},
        {rfb::FileTransferMsg, rfb::FtToolResult},
        {rfb::FileTransferMsg, rfb::FtPrivacyState}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionInfo);
    Open(64, 32);
    // Set before Enable because the monitor notice belongs to the thread's first pass, which would
    // otherwise run without the flag.
    s_->client->SetSessionInfoFlag(c.sessionInfo);
    Enable();
    {
      // All under one hold of the (re-entrant) update lock, so the thread sees them in one pass.
      vncLockGuard g(s_->Lock());
      s_->client->Marks().clipFilesPending = true;
      s_->client->Marks().privacyPending = true;
      s_->client->QueueToolResult(3, 7, "done");
      s_->client->QueueClipText("hola");
      // An update ends the pass, so everything of the pass has arrived before it.
      s_->Change({0, 0, 8, 8});
      s_->Request({0, 0, 64, 32});
    }
    ASSERT_TRUE(reader_->NextUpdate());
    std::vector<std::pair<int, int>> got;
    // These are the messages that came before the update, in order of arrival, so the comparison
    // checks their order as well as their presence.
    for (const Message& m : reader_->others)
      got.emplace_back(m.type, m.type == rfb::FileTransferMsg ? m.body[0] : 0);
    EXPECT_EQ(got, c.expected);
    ASSERT_FALSE(reader_->others.empty());
    EXPECT_EQ(std::string(reader_->others[0].body.begin(), reader_->others[0].body.end()), "hola");
    if (c.sessionInfo) {
      // The text starts at offset 11: one byte of content, two of parameter, four of size and four
      // of length come before it.
      const Bytes& tool = reader_->others[3].body;  // content, parameter, size, length, text
      EXPECT_EQ(U16(tool, 1), 3);
      EXPECT_EQ(U32(tool, 3), 7u);
      EXPECT_EQ(std::string(tool.begin() + 11, tool.end()), "done");
      const Bytes& monitor = reader_->others[2].body;
      // The low byte of the monitor choice goes into the high byte and the monitor count into the
      // low one: choice 1 of 2 monitors would give 1 * 256 + 2 = 258.
      EXPECT_EQ(U16(monitor, 1), (s_->desktop.MonitorChoice() & 0xFF) * 256 + s_->desktop.MonitorCount());
    }
    // Open builds the new client before its assignment drops the old one. The reset here makes
    // sure the old client is gone before the next case starts.
    s_.reset();
  }
}

TEST_F(UpdateThread, TheMonitorNoticeGoesOutInTheFirstPassOnly) {
  Open(64, 32);
  s_->client->SetSessionInfoFlag(true);
  Enable();
  for (int pass = 0; pass < 2; ++pass) {
    s_->Change({0, 0, 8, 8});
    s_->Request({0, 0, 64, 32});
    ASSERT_TRUE(reader_->NextUpdate());
  }
  // The reader's list grows over both passes, so a single entry means that the second pass added
  // no notice.
  ASSERT_EQ(reader_->others.size(), 1u);
  EXPECT_EQ(reader_->others[0].type, rfb::FileTransferMsg);
  EXPECT_EQ(reader_->others[0].body[0], rfb::FtMonitorInfo);
}

// Isolated pixels on a grid: one rectangle each.
rfb::UpdateRegion PixelGrid(int columns, int rows) {
  // One row is built and then shifted down for each further row, so a 300 x 230 grid takes 300 +
  // 230 unions and not 69000. Pixels lie on even coordinates only, so no two touch and merge.
  rfb::UpdateRegion row;
  for (int x = 0; x < columns; ++x) row = row.Union(rfb::UpdateRegion({2 * x, 0, 2 * x + 1, 1}));
  rfb::UpdateRegion grid;
  for (int y = 0; y < rows; ++y) {
    rfb::UpdateRegion r = row;
    r.Translate(rfb::UpdateOffset(0, 2 * y));
    grid = grid.Union(r);
  }
  return grid;
}

TEST_F(UpdateThread, MoreRectanglesThanTheCountHoldsAreSentOpenOrSplit) {
  // An update's rectangle count has 16 bits and ends at 65535, so 69000 rectangles cannot be
  // announced as a plain number.
  constexpr int kColumns = 300, kRows = 230;  // 69000 rectangles
  for (bool lastRect : {true, false}) {
    SCOPED_TRACE(lastRect);
    Open(2 * kColumns, 2 * kRows);
    Enable();
    {
      vncLockGuard g(s_->Lock());
      s_->client->EncodeMgr().EnableLastRect(lastRect);
      s_->client->Tracker().AddChanged(PixelGrid(kColumns, kRows));
    }
    s_->Request({0, 0, 2 * kColumns, 2 * kRows});
    std::optional<Message> first = reader_->NextUpdate(std::chrono::seconds(30));
    ASSERT_TRUE(first);
    std::size_t raw = 0;
    for (const Rect& r : first->rects) raw += r.encoding == rfb::RawEncoding;
    if (lastRect) {
      EXPECT_EQ(first->count, rfb::RectCountOpen);
      EXPECT_EQ(first->rects.back().encoding, rfb::LastRectPseudoEncoding);
      // With the open marker everything fits in one update. Counting Raw rectangles leaves out the
      // closing LastRect entry.
      EXPECT_EQ(raw, std::size_t(kColumns) * kRows);
    } else {
      // Without LastRect the count must stay below the marker, because a count equal to it would
      // mean an open-ended update.
      EXPECT_LT(first->count, rfb::RectCountOpen);
      EXPECT_EQ(first->rects.size(), first->count);
      s_->Request({0, 0, 2 * kColumns, 2 * kRows});
      std::optional<Message> second = reader_->NextUpdate(std::chrono::seconds(30));
      ASSERT_TRUE(second);
      // The two counts must add up exactly, so nothing is lost or sent twice at the split. If the
      // first held 65534, the second would bring the other 3466.
      EXPECT_EQ(std::size_t(first->count) + second->count, std::size_t(kColumns) * kRows);
    }
    s_.reset();
  }
}

// The count never reaches the open marker without LastRect, nor passes it, whatever takes the
// reserved slots: a pending cursor shape, cache rectangles, or both beside more copies than fit.
TEST_F(UpdateThread, ReservedSlotsKeepTheCountBelowTheOpenMarker) {
  constexpr int kColumns = 300, kRows = 230;  // 69000 rectangles
  constexpr std::size_t kAreas = std::size_t(kColumns) * kRows;
  struct Case {
    const char* name;
    bool cursor;   // a cursor shape goes with the big update
    bool copies;   // the grid arrives as copies instead of changes
    int cached;    // cache rectangles with the cache on
  };
  const Case cases[] = {
      {"cursor shape and changes", true, false, 0},
      {"copies and five cache rectangles", false, true, 5},
      {"cursor shape, copies and one CacheZip", true, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One column more and one row more: every copy's source (one pixel up-left) is on the screen.
    Open(2 * kColumns + 1, 2 * kRows + 1);
    Enable();
    const rfb::UpdateRect all(0, 0, 2 * kColumns + 1, 2 * kRows + 1);
    {
      vncLockGuard g(s_->Lock());
      s_->client->EncodeMgr().EnableRichCursor(c.cursor);
      if (c.cached > 0) s_->client->SetCacheEnabled(true);
    }
    // The cursor shape is pending with the second update.
    s_->Change({0, 0, 1, 1});
    s_->Request(all);
    ASSERT_TRUE(reader_->NextUpdate());
    {
      vncLockGuard g(s_->Lock());
      rfb::UpdateRegion grid = PixelGrid(kColumns, kRows);
      // The shift moves the pixels to odd coordinates. The first copy then goes from 0,0 to 1,1,
      // and the last column lies at x = 2 * 299 + 1 = 599.
      grid.Translate(rfb::UpdateOffset(1, 1));
      s_->client->Tracker().EnableCopyRect(c.copies);
      if (c.copies) s_->client->Tracker().AddCopied(grid, rfb::UpdateOffset(1, 1));
      else s_->client->Tracker().AddChanged(grid);
      // The band lies over some grid pixels, 1,11 for one, yet the total below still expects every
      // pixel of the grid.
      if (c.cached > 0) s_->client->Tracker().AddCached(CachedBand(c.cached));
    }
    std::size_t areas = 0, cursors = 0, cacheRects = 0;
    // 69000 areas need at least two updates. The limit of three ends the loop if areas go missing,
    // and the sums after it then fail.
    for (int update = 0; update < 3 && areas < kAreas; ++update) {
      s_->Request(all);
      std::optional<Message> m = reader_->NextUpdate(std::chrono::seconds(30));
      ASSERT_TRUE(m);
      EXPECT_LT(m->count, rfb::RectCountOpen);
      ASSERT_EQ(m->rects.size(), m->count);
      for (const Rect& r : m->rects) {
        // Cursor and cache entries are told apart by encoding before the size is looked at, so a 1
        // x 1 rectangle is counted as an area only if it is neither.
        if (r.encoding == rfb::RichCursorPseudoEncoding) ++cursors;
        else if (r.encoding == rfb::CacheEncoding || r.encoding == rfb::CacheZipEncoding) ++cacheRects;
        else if (r.w == 1 && r.h == 1) ++areas;
      }
    }
    EXPECT_EQ(areas, kAreas);
    EXPECT_EQ(cursors, c.cursor ? 1u : 0u);
    // Five cached areas give five rectangles, seven give a single CacheZip, and with none there
    // must be no cache rectangle at all.
    EXPECT_EQ(cacheRects, c.cached == 0 ? 0u : c.cached <= 5 ? std::size_t(c.cached) : 1u);
    s_.reset();
  }
}

TEST_F(UpdateThread, TheCursorShapeGoesWithTheSecondUpdate) {
  Open(64, 32);
  Enable();
  {
    vncLockGuard g(s_->Lock());
    s_->client->EncodeMgr().EnableRichCursor(true);
  }
  std::vector<std::vector<std::int32_t>> encodings;
  for (int pass = 0; pass < 2; ++pass) {
    s_->Change({0, 0, 8, 8});
    s_->Request({0, 0, 64, 32});
    std::optional<Message> m = reader_->NextUpdate();
    ASSERT_TRUE(m);
    // The count in the header has to include the cursor shape, which travels as a rectangle of its
    // own ahead of the pixels.
    EXPECT_EQ(m->count, m->rects.size());
    encodings.emplace_back();
    for (const Rect& r : m->rects) encodings.back().push_back(r.encoding);
  }
  // The screen double has no cursor, so the shape sent is the empty one.
  EXPECT_EQ(encodings, (std::vector<std::vector<std::int32_t>>{
                           {rfb::RawEncoding}, {rfb::RichCursorPseudoEncoding, rfb::RawEncoding}}));
}

// A second client on the same screen double, the same framebuffer copy and the same server.
struct SecondClient {
  // Uses the first client's server and desktop without owning them, so this object must be
  // destroyed before the ClientOnScreen it was built from.
  explicit SecondClient(ClientOnScreen& first) {
    socktest::TcpPair pair = socktest::MakeTcpPair();
    peer = std::move(pair.peer);
    // The steps run in order and stop at the first that fails. The result is left in ok for the
    // test to assert, as a constructor cannot return it.
    ok = pair.socket && client->Start(&first.server, std::move(pair.socket), false, 2) &&
         client->AttachBuffer(first.desktop);
    client->SetClientFramebufferRect({0, 0, first.desktop.w_, first.desktop.h_});
  }
  // The initialiser here runs before the constructor's body, so the client already exists when
  // Start is called on it.
  std::unique_ptr<vncClient> client = std::make_unique<vncClient>();
  socktest::UniqueFd peer;
  bool ok = false;
};

TEST_F(UpdateThread, EveryViewerTakingCursorShapesGetsEveryChange) {
  Open(64, 32);
  auto second = std::make_unique<SecondClient>(*s_);
  ASSERT_TRUE(second->ok);
  WireReader secondReader(second->peer.Get(), 4);
  struct Viewer {
    vncClient* client;
    WireReader* reader;
  };
  const Viewer viewers[] = {{s_->client.get(), reader_.get()}, {second->client.get(), &secondReader}};
  // Adds to the region already requested instead of replacing it, then wakes that client's thread,
  // all under the same lock for both viewers.
  const auto request = [&](vncClient& c) {
    vncLockGuard g(s_->Lock());
    c.RequestedRegion() = c.RequestedRegion().Union(rfb::UpdateRegion({0, 0, 64, 32}));
    c.WakeUpdateThread();
  };
  const auto shapes = [](const Message& m) {
    return std::count_if(m.rects.begin(), m.rects.end(),
                         [](const Rect& r) { return r.encoding == rfb::RichCursorPseudoEncoding; });
  };
  for (const Viewer& v : viewers) {
    v.client->ResumeProtocol();
    {
      vncLockGuard g(s_->Lock());
      v.client->EncodeMgr().EnableRichCursor(true);
    }
    // The second update carries the first shape.
    for (int pass = 0; pass < 2; ++pass) {
      {
        vncLockGuard g(s_->Lock());
        v.client->Tracker().AddChanged(rfb::UpdateRegion({0, 0, 8, 8}));
      }
      request(*v.client);
      ASSERT_TRUE(v.reader->NextUpdate());
    }
  }
  // When this loop starts each viewer has had the first shape. Two rounds show that taking one
  // change does not keep a viewer from getting the next.
  for (int change = 0; change < 2; ++change) {
    SCOPED_TRACE(change);
    {
      vncLockGuard g(s_->Lock());
      // The change is noted once, in the buffer both clients share. If serving the first viewer
      // used it up, the second would wait in vain below.
      s_->desktop.Buffer().NoteCursorShapeChanged();
    }
    for (const Viewer& v : viewers) {
      // No area was marked as changed in this round, so the new shape alone has to bring about the
      // update.
      request(*v.client);
      std::optional<Message> m = v.reader->NextUpdate(std::chrono::seconds(3));
      ASSERT_TRUE(m) << "no update with the new shape";
      EXPECT_EQ(shapes(*m), 1);
    }
  }
  second.reset();  // before the desktop it is attached to
}

TEST_F(UpdateThread, AFailedUpdateKeepsItsAreas) {
  Open(64, 32);
  Enable();
  s_->Change({0, 0, 64, 32});
  s_->Request({0, 0, 64, 32});
  ASSERT_TRUE(reader_->NextUpdate());

  s_->client->Socket()->Shutdown();  // every later write fails
  const rfb::UpdateRect area(4, 4, 20, 12);
  s_->Change(area);
  s_->Request({0, 0, 64, 32});
  const rfb::UpdateRegion want(area);
  // The closed handle shows that the failed write has already been dealt with; without that
  // condition the areas might be found before the thread had tried to send. The lock is taken anew
  // for each look, so the thread can work in between.
  EXPECT_TRUE(servertest::WaitUntil([&] {
    vncLockGuard g(s_->Lock());
    vncClient& c = *s_->client;
    return c.Socket()->Handle() < 0 && want.Subtract(c.Tracker().GetChangedRegion()).IsEmpty() &&
           want.Subtract(c.RequestedRegion()).IsEmpty();
  }));
}

TEST_F(UpdateThread, NothingIsWrittenDuringAFileTransfer) {
  Open(64, 32);
  s_->client->SetSessionInfoFlag(true);
  Enable();
  s_->client->SetFileTransferMark(true);
  s_->client->QueueClipText("x");
  s_->Change({0, 0, 8, 8});
  s_->Request({0, 0, 64, 32});
  EXPECT_FALSE(socktest::Readable(s_->peer.Get(), int(kNothing.count())));
  s_->client->SetFileTransferMark(false);
  // The text, the change and the request were all made during the transfer. The trigger makes the
  // thread look at them again now that the mark is gone.
  s_->client->TriggerUpdate();
  ASSERT_TRUE(reader_->NextUpdate());
  EXPECT_EQ(reader_->others.size(), 2u);  // the clipboard text and the monitor notice
}

TEST_F(UpdateThread, DisablingReturnsOnceTheThreadIsIdleAndKillEndsIt) {
  Open(64, 32);
  Enable();
  s_->Change({0, 0, 64, 32});
  s_->Request({0, 0, 64, 32});
  ASSERT_TRUE(reader_->NextUpdate());
  s_->client->SuspendProtocol();  // returns with the thread in its wait
  s_->Change({0, 0, 8, 8});
  s_->Request({0, 0, 64, 32});
  EXPECT_FALSE(socktest::Readable(s_->peer.Get(), int(kNothing.count())));
  s_->client->ResumeProtocol();
  // No new request is made after resuming: the change and the request recorded while suspended are
  // enough to bring the update.
  ASSERT_TRUE(reader_->NextUpdate());
  // Ownership of the thread object passes to the test, so destroying it below is what stops the
  // thread while the client lives on.
  std::unique_ptr<vncClient::UpdateThread> thread = s_->client->TakeUpdateThread();
  ASSERT_NE(thread, nullptr);
  thread.reset();  // stops the thread and waits for its end
  EXPECT_EQ(s_->client->GetUpdateThread(), nullptr);
}

// A size change suspends and resumes the protocol from the desktop's thread while the session's
// end stops the update thread: a caller waiting for the thread's sleep is let go before the
// thread and what it waits on are gone.
TEST_F(UpdateThread, AThreadStoppedWhileAnotherWaitsForItsSleepLetsTheWaiterGoFirst) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Open(64, 32);
    Enable();
    std::atomic<bool> stop{false};
    std::thread resizer([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        s_->client->SuspendProtocol();
        s_->client->ResumeProtocol();
      }
    });
    // Delays of 0 to 4 ms, each used in four of the twenty rounds, let the stop fall at different
    // points of the suspend and resume cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    std::unique_ptr<vncClient::UpdateThread> thread = s_->client->TakeUpdateThread();
    thread.reset();
    // Set only after the thread is destroyed, so the resizer may still be suspending and resuming
    // while the stop is under way. The loop's own limit keeps it finite in any case.
    stop = true;
    resizer.join();
    // Taken after the join, when no further resumption can start another thread. If there is none,
    // the pointer is null and the reset does nothing.
    thread = s_->client->TakeUpdateThread();  // one the resumption started again
    thread.reset();
    s_.reset();
  }
}

}  // namespace
