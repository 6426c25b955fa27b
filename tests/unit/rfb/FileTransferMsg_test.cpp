// Message 7's file-transfer payloads against bytes written out by hand, and against hostile input:
// names that leave their folder, lengths over the limits, dates out of range, broken streams.
#include "rfb/FileTransferMsg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace rfb::ft {
namespace {

// Joins the parts in order, so an expected message can be written as a literal 12-byte header
// followed by its text and any trailing word.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Reads the header from the first sz_FileTransferMsg bytes. The fixed-extent span is built from
// the bare pointer without looking at the size, so m must hold at least that many bytes.
Header HeaderOf(const Bytes& m) {
  return Header::Parse(std::span<const std::uint8_t, sz_FileTransferMsg>(m.data(), sz_FileTransferMsg));
}

// Every encoder's message against its bytes: type 7, content, two parameter bytes, size and length
// big-endian, data, and the trailing high size word where one belongs.
TEST(FileTransferMsg, EncodersWriteTheLayoutByteForByte) {
  // Every byte of the three times differs, so swapped fields or a wrong byte order show up in the
  // comparison. The size has a nonzero high word (5) and low word (0x10) for the same reason.
  DirEntry entry;
  entry.attributes = 0x10;
  entry.creationTime = 0x0102030405060708ull;
  entry.accessTime = 0x1112131415161718ull;
  entry.writeTime = 0x2122232425262728ull;
  entry.size = 0x0000000500000010ull;
  entry.name = "ab";
  // The record's integers are little-endian, unlike the message header. The size is the exception
  // to plain 64-bit order: its high word (5) comes before its low word (0x10). The fixed part is 4
  // + 3 * 8 + 4 + 4 + 8 = 44 bytes, then the name and two zero bytes, which makes 48 for "ab".
  const Bytes record = Cat({{0x10, 0, 0, 0},
                            {8, 7, 6, 5, 4, 3, 2, 1},
                            {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11},
                            {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21},
                            {5, 0, 0, 0},
                            {0x10, 0, 0, 0},
                            Bytes(8, 0),
                            {'a', 'b', 0, 0}});
  ASSERT_EQ(record.size(), 48u);
  const std::vector<Drive> drives = {{'C', 'l'}, {'D', 'c'}};
  // The first word has four different bytes, so the expected 44 33 22 11 proves that checksum data
  // is little-endian while the count in the header stays big-endian.
  const std::uint32_t words[] = {0x11223344, 1};
  const Bytes block = Text("hello");
  struct Case {
    const char* name;
    Bytes got, want;
  };
  // Encoders that can refuse their input return an optional and are dereferenced here, so these
  // inputs must be ones they accept. A 64-bit size is split: 5 GiB is 0x1'4000'0000, so 0x40000000
  // goes in the header and 1 in the four bytes after the text. A refusal puts FF FF FF FF in the
  // size field, and a refused file header has no trailing word. An unchanged block carries its
  // length, 5, but no data.
  const Case cases[] = {
      {"dir request", EncodeDirRequest("C:\\x\\"), Cat({{7, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5}, Text("C:\\x\\")})},
      {"drive request", EncodeDriveRequest(), {7, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"dir path", EncodeDirPath("C:\\"), Cat({{7, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3}, Text("C:\\")})},
      {"dir record", *EncodeDirRecord(entry), Cat({{7, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 48}, record})},
      {"dir end", EncodeDirEnd(), {7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"dir failed", EncodeDirFailed(), {7, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"drive list", EncodeDriveList(drives), {7, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 8, 'C', ':', 'l', 0, 'D', ':', 'c', 0}},
      {"file request zlib", EncodeFileRequest("a", true), {7, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 'a'}},
      {"file request plain", EncodeFileRequest("a", false), {7, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}},
      {"file header 5 GiB", *EncodeFileHeader("a,03/07/2024 14:05", 5ull << 30),
       Cat({{7, 4, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 18}, Text("a,03/07/2024 14:05"), {0, 0, 0, 1}})},
      {"file header refused", EncodeFileHeaderRefused("a"), {7, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 'a'}},
      {"file answer go", EncodeFileAnswer(true, 8192), {7, 4, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}},
      {"file answer refuse", EncodeFileAnswer(false, 8192), {7, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"block plain", *EncodeBlock(block, false, std::nullopt), Cat({{7, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, block})},
      {"block unchanged", *EncodeBlock(block, true, BlockChecksum(block)), {7, 5, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5}},
      {"block zero word never matches", *EncodeBlock(Bytes{}, false, 0u), {7, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"end of file", EncodeEndOfFile(), {7, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"abort", EncodeAbort(), {7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"access question", EncodeAbort(kAccessQuestion), {7, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"abort refused", EncodeAbort(0, FtRefused), {7, 7, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"upload offer", *EncodeUploadOffer("b", 0x1'0000'0002ull), {7, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'b', 0, 0, 0, 1}},
      {"accept ok", EncodeAcceptHeader(true, "b"), {7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'b'}},
      {"accept refused", EncodeAcceptHeader(false, "b"), {7, 9, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 'b'}},
      {"mkdir", EncodeCommand({kCmdMkdir, "d", ""}), {7, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'd'}},
      {"rename", EncodeCommand({kCmdRename, "o", "n"}), {7, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'o', '*', 'n'}},
      {"result", EncodeCommandResult(kResRename, true, Text("o*n")), {7, 11, 8, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'o', '*', 'n'}},
      {"result failed", EncodeCommandResult(kResDelete, false, Text("f")),
       {7, 11, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 'f'}},
      {"checksums", EncodeChecksums(words, 1032),
       {7, 12, 0, 0, 0, 0, 4, 8, 0, 0, 0, 8, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0}},
      {"access allowed", EncodeAccess(true), {7, 14, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"access refused", EncodeAccess(false), {7, 14, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A block of zeros shrinks and must go as zlib, with the header's length counting the packed
// bytes. Inflating exactly those bytes has to give the block back.
TEST(FileTransferMsg, ZlibBlockIsOneStreamAndOnlyWhenNotLarger) {
  const Bytes zeros(kBlockSize, 0);
  const Bytes m = *EncodeBlock(zeros, true, std::nullopt);
  const Header h = HeaderOf(m);
  EXPECT_EQ(h.size, kBlockZlib);
  ASSERT_EQ(h.length, m.size() - sz_FileTransferMsg);
  const auto back = InflateBlock({m.data() + sz_FileTransferMsg, h.length}, kBlockSize);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, zeros);
  // Bytes that do not compress go plain.
  Bytes noise(100);
  std::uint32_t x = 1;
  // A fixed starting value gives the same bytes on each run. Unsigned arithmetic wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat after
  // short periods.
  for (auto& b : noise) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
  // Packing these bytes would make them longer, so the encoder falls back to a plain block
  // although compression was asked for.
  EXPECT_EQ(HeaderOf(*EncodeBlock(noise, true, std::nullopt)).size, kBlockPlain);
  // One byte more than a block holds is refused outright; the encoder neither cuts nor splits its
  // input.
  EXPECT_FALSE(EncodeBlock(Bytes(kBlockSize + 1), false, std::nullopt));
}

TEST(FileTransferMsg, InflateRefusesBrokenOrOversizedStreams) {
  const Bytes big(kBlockSize + 1, 'x');
  // compressBound gives the worst-case size and compress then stores the real one in n. The buffer
  // must be cut to n, since leftover bytes would count as data after the stream and spoil the
  // checks below.
  Bytes packed(compressBound(uLong(big.size())));
  uLongf n = uLongf(packed.size());
  ASSERT_EQ(compress(packed.data(), &n, big.data(), uLong(big.size())), Z_OK);
  packed.resize(n);
  EXPECT_FALSE(InflateBlock(packed, kBlockSize)) << "a block that inflates beyond the buffer";
  // The limit is inclusive: the same stream passes when the limit equals its inflated size and
  // fails when it is one lower.
  EXPECT_TRUE(InflateBlock(packed, kBlockSize + 1));
  // A zlib stream ends with a four-byte checksum, so losing the last byte can leave the whole
  // output intact. InflateBlock must therefore insist on reaching the end of the stream, not just
  // on getting bytes out.
  EXPECT_FALSE(InflateBlock({packed.data(), packed.size() - 1}, kBlockSize + 1)) << "a cut stream";
  Bytes trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(InflateBlock(trailing, kBlockSize + 1)) << "bytes after the stream";
  EXPECT_FALSE(InflateBlock(Text("not zlib"), kBlockSize));
  // Empty input is not an empty block; it holds no stream at all and is refused.
  EXPECT_FALSE(InflateBlock({}, kBlockSize));
}

// The one-byte form reads the two parameter bytes as the first plus 256 times the second. Any
// nonzero second byte pushes the value past 255, so it cannot pass for a known one-byte code.
TEST(FileTransferMsg, ParametersAreReadInTheirForm) {
  Bytes m = EncodeCommand({kCmdMkdir, "d", ""});
  EXPECT_EQ(HeaderOf(m).OneByteParam(), 1);
  m[3] = 1;  // 01 01: not parameter 1
  EXPECT_EQ(HeaderOf(m).OneByteParam(), 0x101);
  EXPECT_FALSE(DecodeCommand(HeaderOf(m), Text("d")));
  m[2] = 0;  // 00 01, the big-endian form, is 256 in the one-byte form
  EXPECT_EQ(HeaderOf(m).OneByteParam(), 256);
  EXPECT_EQ(HeaderOf(m).Param16(), 1);
  Bytes out(sz_FileTransferMsg);
  // Writing a parsed header must give back the same 12 bytes even for an odd parameter, whichever
  // form a caller reads it in. The end iterator leaves out the data byte 'd'.
  HeaderOf(m).Write(std::span<std::uint8_t, sz_FileTransferMsg>(out.data(), sz_FileTransferMsg));
  EXPECT_EQ(out, Bytes(m.begin(), m.begin() + sz_FileTransferMsg));
}

// Three questions are kept apart: how much data a message may carry, how many bytes its header
// says follow, and whether a high size word comes after them. A limit of 0 means that no data is
// allowed, yet DataBytes still reports the announced length, as with command 3 or block kind 9.
// Direction matters because type 4 is a file header towards the viewer (limit 341) but an answer
// without data towards the served side (limit 0).
TEST(FileTransferMsg, LimitsAndTrailingBytesByTypeAndDirection) {
  struct Case {
    Bytes msg;
    Dir dir;
    std::uint32_t limit, dataBytes;
    std::size_t trailing;
  };
  // Some limits are sums. A rename may have 260 + 1 + 260 = 521 bytes for two paths and the star.
  // 341 is 324 plus 17, the length of a comma and a 16-character date. A record for "x" has 44 + 1
  // + 2 = 47 bytes.
  const Case cases[] = {
      {EncodeDirRequest("p"), Dir::ToServed, 260, 1, 0},
      {EncodeDriveRequest(), Dir::ToServed, 0, 0, 0},
      {EncodeFileRequest("p", false), Dir::ToServed, 324, 1, 0},
      {*EncodeUploadOffer("p", 1), Dir::ToServed, 324, 1, 4},
      {*EncodeFileHeader("p", 1), Dir::ToViewer, 341, 1, 4},
      {EncodeFileHeaderRefused("p"), Dir::ToViewer, 341, 1, 0},
      {EncodeFileAnswer(true, 1), Dir::ToServed, 0, 0, 0},
      {EncodeCommand({kCmdDelete, "p", ""}), Dir::ToServed, 260, 1, 0},
      {EncodeCommand({kCmdRename, "p", "q"}), Dir::ToServed, 521, 3, 0},
      {EncodeCommand({3, "p", ""}), Dir::ToServed, 0, 1, 0},
      {*EncodeBlock(Text("abc"), false, BlockChecksum(Text("abc"))), Dir::ToServed, 8192, 0, 0},
      {*EncodeBlock(Text("abc"), false, std::nullopt), Dir::ToViewer, 8192, 3, 0},
      {Encode(FtFilePacket, 0, 9, Text("abc")), Dir::ToServed, 0, 3, 0},
      {EncodeDriveList({}), Dir::ToViewer, 256, 0, 0},
      {EncodeDirRecord({0, 0, 0, 0, 0, "x"}).value(), Dir::ToViewer, 324, 47, 0},
      {EncodeDirRecord({0, 0, 0, 0, 0, "x"}).value(), Dir::ToServed, 0, 47, 0},
      {EncodeAbort(2), Dir::ToServed, 0, 0, 0},
      {EncodeChecksums(std::vector<std::uint32_t>(3), 0), Dir::ToServed, kMaxChecksumList, 12, 0},
      {EncodeAccess(true), Dir::ToViewer, 0, 0, 0},
      {Encode(FtToolRequest, 0, 0, Text("x")), Dir::ToServed, 0, 1, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const Header h = HeaderOf(c.msg);
    EXPECT_EQ(DataLimit(h, c.dir), c.limit) << "case " << i;
    EXPECT_EQ(DataBytes(h), c.dataBytes) << "case " << i;
    EXPECT_EQ(TrailingBytes(h, c.dir), c.trailing) << "case " << i;
    // With the third argument set there is no trailing word for any case, including the two that
    // otherwise have four bytes.
    EXPECT_EQ(TrailingBytes(h, c.dir, true), 0u) << "case " << i;
    // Ties the header queries to the encoders: header, data and trailing bytes must add up to the
    // whole message, or a reader would lose its place in the stream.
    EXPECT_EQ(c.msg.size(), sz_FileTransferMsg + c.dataBytes + c.trailing) << "case " << i;
    ++i;
  }
  // Lengths over the limit, and the highest length, are not within it; length + 1 never wraps.
  Header h = HeaderOf(EncodeDirRequest("p"));
  h.length = 261;
  EXPECT_FALSE(WithinLimit(h, Dir::ToServed));
  h.length = 0xFFFFFFFF;
  EXPECT_FALSE(WithinLimit(h, Dir::ToServed));
  h = HeaderOf(*EncodeBlock(Text("abc"), false, BlockChecksum(Text("abc"))));
  h.length = kBlockSize + 1;  // an unchanged count beyond a block
  EXPECT_FALSE(WithinLimit(h, Dir::ToServed));
  // An unchanged block's length counts bytes that are not sent, so DataBytes is 0 however large
  // the count is. That is why WithinLimit has to look at the count itself.
  EXPECT_EQ(DataBytes(h), 0u);
}

TEST(FileTransferMsg, NamesFromThePeerAreSinglePathElements) {
  // Only the whole names "." and ".." are refused, so "..." and "x..y" pass, as do bytes above
  // 0x7F. The literal with the two-byte characters is split because a hex escape runs on through
  // following hex digits and would swallow the 'a' of "and".
  for (const char* good : {"a", "file.txt", "a b", "...", "x..y", "\xC3\xB1" "and\xC3\xBA", ".hidden"})
    EXPECT_TRUE(IsSafeName(good)) << good;
  const std::string tooLong(kMaxNameLength + 1, 'a');
  // These are std::string objects so that "a\0b" keeps its three bytes. As a C string it would end
  // at the zero and become the good name "a".
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("/etc"), std::string("\\x"), std::string("C:"),
                                 std::string("c:x"), std::string("a\nb"), std::string("a\x7f"),
                                 std::string("a\tb"), std::string("a\0b", 3), tooLong})
    EXPECT_FALSE(IsSafeName(bad)) << bad;
}

// Gives the record without its message header. EncodeDirRecord does not judge names, which lets
// the tests build records with hostile ones; value() throws if a name is too long to encode.
Bytes RecordData(std::string_view name) {
  const Bytes m = EncodeDirRecord({0, 0, 0, 0, 0, std::string(name)}).value();
  return Bytes(m.begin() + sz_FileTransferMsg, m.end());
}

TEST(FileTransferMsg, DirectoryRecordsDecodeAndHostileOnesAreSkipped) {
  // The three times differ so that a mix-up shows, and the size needs both words: high 1, low
  // 0x23456789.
  DirEntry in{0x10, 1, 2, 3, 0x123456789ull, "folder"};
  const Bytes m = *EncodeDirRecord(in);
  DirEntry out;
  ASSERT_EQ(DecodeDirRecord({m.data() + sz_FileTransferMsg, m.size() - sz_FileTransferMsg}, out), RecordStatus::Ok);
  EXPECT_EQ(out.attributes, in.attributes);
  EXPECT_EQ(out.creationTime, 1u);
  EXPECT_EQ(out.accessTime, 2u);
  EXPECT_EQ(out.writeTime, 3u);
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.name, "folder");
  EXPECT_TRUE(out.IsDirectory());

  // The parent entry gets a status of its own, so a caller can tell it from a name that is
  // refused.
  EXPECT_EQ(DecodeDirRecord(RecordData(".."), out), RecordStatus::Parent);
  for (const char* bad : {"../../etc", "..\\x", "/abs", "C:\\Windows", "a\rb", "."})
    EXPECT_EQ(DecodeDirRecord(RecordData(bad), out), RecordStatus::BadName) << bad;

  Bytes noZero = RecordData("abc");
  // Overwrites the first of the two closing zero bytes, the one right after "abc". The last byte
  // is still zero, but that does not make the record valid.
  noZero[noZero.size() - 2] = 'x';
  EXPECT_EQ(DecodeDirRecord(noZero, out), RecordStatus::Malformed);
  // 46 bytes is the smallest record, 44 fixed bytes plus the two zeros, and 324 is the largest. A
  // size outside this range is malformed before the name matters.
  EXPECT_EQ(DecodeDirRecord(Bytes(45), out), RecordStatus::Malformed);
  EXPECT_EQ(DecodeDirRecord(Bytes(46), out), RecordStatus::BadName);  // an empty name
  EXPECT_EQ(DecodeDirRecord(Bytes(325), out), RecordStatus::Malformed);
  // A name of 278 characters gives 44 + 278 + 2 = 324 bytes, the most a record may have; one more
  // character is refused.
  EXPECT_FALSE(EncodeDirRecord({0, 0, 0, 0, 0, std::string(279, 'a')}));
  EXPECT_TRUE(EncodeDirRecord({0, 0, 0, 0, 0, std::string(278, 'a')}));
}

TEST(FileTransferMsg, DriveListSkipsBadEntries) {
  int skipped = -1;
  // Each entry has four bytes. '1' is not a drive letter and 'F' lacks its colon, so both are
  // skipped and counted. 'E' has only an unknown kind letter, so it is kept with the kind replaced
  // by a backslash.
  const auto d = DecodeDriveList(Bytes{'C', ':', 'l', 0, '1', ':', 'l', 0, 'E', ':', 'z', 0, 'F', '/', 'f', 0}, &skipped);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<Drive>{{'C', 'l'}, {'E', '\\'}}));
  EXPECT_EQ(skipped, 2);
  // A length that is not a multiple of four refuses the whole list, as does 260 bytes, which is a
  // multiple of four but over the 256-byte limit.
  EXPECT_FALSE(DecodeDriveList(Bytes{'C', ':', 'l'}));
  EXPECT_FALSE(DecodeDriveList(Bytes(260)));
}

TEST(FileTransferMsg, DatesAreFormattedAndParsedWithBounds) {
  EXPECT_EQ(FormatDate({2024, 3, 7, 14, 5}), "03/07/2024 14:05");
  EXPECT_EQ(ParseDate("03/07/2024 14:05"), (Date{2024, 3, 7, 14, 5}));
  EXPECT_EQ(ParseDate("02/29/2024 23:59"), (Date{2024, 2, 29, 23, 59}));
  // The form is strict: two-digit fields, the given separators and nothing after the minutes. The
  // signed fields would get through a general number parser, so each position must be a digit.
  // Days are checked against the month and the leap year.
  for (const char* bad : {"02/29/2023 00:00", "13/01/2024 00:00", "00/01/2024 00:00", "01/32/2024 00:00",
                          "04/31/2024 00:00", "01/01/2024 24:00", "01/01/2024 00:60", "01/01/1600 00:00",
                          "1/01/2024 00:00", "01-01-2024 00:00", "01/01/2024 00:00 ", "01/01/2024", "",
                          "ab/cd/efgh ij:kl", "-1/01/2024 00:00", "01/01/+024 00:00"})
    EXPECT_FALSE(ParseDate(bad)) << bad;
  // Through Unix seconds and FILETIME and back.
  const Date d{2024, 3, 7, 14, 5};
  const std::int64_t s = UnixFromDate(d);
  // No time zone is applied. The date is 19789 days after 1970-01-01, which is 1709769600 seconds,
  // plus 14:05 as 50700. Date holds no seconds, so the way back is exact only for whole minutes.
  EXPECT_EQ(s, 1709820300);
  EXPECT_EQ(DateFromUnix(s), d);
  EXPECT_EQ(DateFromUnix(0), (Date{1970, 1, 1, 0, 0}));
  // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970, hence this
  // number for Unix time 0.
  EXPECT_EQ(FileTimeFromUnix(0), 116444736000000000ull);
  EXPECT_EQ(UnixFromFileTime(FileTimeFromUnix(s)), s);
  // This time lies before 1601. The result is unsigned, so it is held at 0 instead of wrapping to
  // a huge value.
  EXPECT_EQ(FileTimeFromUnix(-20000000000), 0u);
}

TEST(FileTransferMsg, AnnouncementSplitsAtTheLastComma) {
  struct Case {
    std::string text, path;
    std::optional<Date> date;
    bool comma;
  };
  // Paths may contain commas, so only the last one can introduce the date. A missing or bad date
  // does not fail the parse: the path is still cut at the comma, the date stays empty and hasComma
  // records that there was one. An empty path also comes through, so callers must check for it.
  const Case cases[] = {
      {"C:\\a,b\\f.txt,03/07/2024 14:05", "C:\\a,b\\f.txt", Date{2024, 3, 7, 14, 5}, true},
      {"C:\\f.txt", "C:\\f.txt", std::nullopt, false},
      {"C:\\f.txt,", "C:\\f.txt", std::nullopt, true},
      {"C:\\f.txt,99/99/9999 99:99", "C:\\f.txt", std::nullopt, true},
      {",03/07/2024 14:05", "", Date{2024, 3, 7, 14, 5}, true},
  };
  for (const Case& c : cases) {
    const auto a = ParseAnnouncement(Text(c.text));
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->path, c.path) << c.text;
    EXPECT_EQ(a->date, c.date) << c.text;
    EXPECT_EQ(a->hasComma, c.comma) << c.text;
  }
  // A zero byte anywhere refuses the text, since a path cut at it would name a different file.
  EXPECT_FALSE(ParseAnnouncement(Bytes{'a', 0, 'b'}));
  EXPECT_EQ(FormatAnnouncement("p", Date{2024, 3, 7, 14, 5}), "p,03/07/2024 14:05");
  EXPECT_EQ(FormatAnnouncement("p", std::nullopt), "p");
}

TEST(FileTransferMsg, HighSizeWord) {
  const Bytes m = *EncodeUploadOffer("x", 5ull << 30);
  const Header h = HeaderOf(m);
  EXPECT_EQ(h.size, 0x40000000);
  // The last four bytes hold the high word, 1, so the sum is 2^32 + 0x40000000 = 5368709120, which
  // is 5 GiB.
  EXPECT_EQ(Size64(h.size, std::span<const std::uint8_t, 4>(m.data() + m.size() - 4, 4)), 5ull << 30);
  const std::uint8_t high[4] = {0, 0, 0, 0};
  // The header's size is a signed 32-bit field. Widening it with its sign would give
  // 0xFFFFFFFF80000000 for a 2 GiB file.
  EXPECT_EQ(Size64(std::int32_t(0x80000000u), high), 0x80000000ull) << "the low word is unsigned";
  // A size whose low word reads as the refusal cannot be announced.
  EXPECT_FALSE(EncodeFileHeader("x", 0xFFFFFFFFull));
  // A high word of 1 does not help here, because the low word in the header is still FF FF FF FF.
  EXPECT_FALSE(EncodeUploadOffer("x", 0x1FFFFFFFFull));
}

TEST(FileTransferMsg, CommandsDecodeByParameter) {
  auto decode = [](const Bytes& m) {
    return DecodeCommand(HeaderOf(m), {m.data() + sz_FileTransferMsg, m.size() - sz_FileTransferMsg});
  };
  // Splitting at the last star keeps one inside the old path intact.
  auto c = decode(EncodeCommand({kCmdRename, "C:\\a*b\\old", "C:\\new"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, kCmdRename);
  EXPECT_EQ(c->path, "C:\\a*b\\old") << "split at the last '*'";
  EXPECT_EQ(c->newPath, "C:\\new");
  c = decode(EncodeCommand({kCmdRmdir, "C:\\..\\x", ""}));
  ASSERT_TRUE(c) << "a path the technician typed stays as given";
  EXPECT_EQ(c->path, "C:\\..\\x");
  // EncodeCommand puts the star into a rename itself, so malformed texts are built with
  // EncodeText.
  EXPECT_FALSE(decode(EncodeText(FtCommand, kCmdRename, 0, "no star")));
  EXPECT_FALSE(decode(EncodeText(FtCommand, 3, 0, "p")));
  EXPECT_FALSE(decode(EncodeText(FtCommand, kCmdDelete, 0, std::string("a\0b", 3))));
  EXPECT_FALSE(decode(EncodeText(FtCommand, kCmdDelete, 0, std::string(261, 'a'))));
  EXPECT_TRUE(decode(EncodeText(FtCommand, kCmdDelete, 0, std::string(260, 'a'))));
  // 260 + 1 + 260 = 521 bytes is the longest rename. The next line has 522 and is refused.
  EXPECT_TRUE(decode(EncodeText(FtCommand, kCmdRename, 0, std::string(260, 'a') + "*" + std::string(260, 'b'))));
  EXPECT_FALSE(decode(EncodeText(FtCommand, kCmdRename, 0, std::string(261, 'a') + "*" + std::string(260, 'b'))));
  EXPECT_EQ(ResultParamOf(kCmdMkdir), kResMkdir);
  EXPECT_EQ(ResultParamOf(kCmdRmdir), kResRmdir);
  EXPECT_EQ(ResultParamOf(kCmdDelete), kResDelete);
  EXPECT_EQ(ResultParamOf(kCmdRename), kResRename);
  // An unknown command has no matching result code and gives 0.
  EXPECT_EQ(ResultParamOf(3), 0);
}

TEST(FileTransferMsg, ChecksumsAreLittleEndianAdlerWords) {
  const auto w = DecodeChecksums(Bytes{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::uint32_t>{0x11223344, 0}));
  // The data must be a whole number of four-byte words; a partial last word refuses the list.
  EXPECT_FALSE(DecodeChecksums(Bytes(5)));
  EXPECT_EQ(BlockChecksum(Text("Wikipedia")), 0x11E60398u);  // the published Adler-32 example
  // Adler-32 starts from 1, so an empty block has checksum 1 and not 0.
  EXPECT_EQ(BlockChecksum({}), 1u);
}

}  // namespace
}  // namespace rfb::ft
