// Records of the encrypted stream: tampering, bounds, ends, byte-by-byte transfer, failures and concurrent writers.
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_test_support.h"

namespace e2e::test {
namespace {

// The genuine traffic a tamper case is built from: the viewer's records "uno", "dos", "tres" and its
// end record, and one host record "eco" (sealed with the other direction's key).
struct Captured {
  // Filled in the order the viewer sent them, so index 3 is the end record. Each entry is a whole
  // record, length prefix included, as ReadRawRecord returns it.
  std::vector<Bytes> v2h;
  // The host's first record. It shares its position in the stream with "uno", so the key is what
  // must make the host refuse it.
  Bytes h2v;
};

// Plain concatenation: parts go on the wire back to back, with nothing between records but their
// own length prefixes.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the record by value, so the captured original stays intact for other parts of the same
// case. The caller must keep at inside the record; nothing checks it.
Bytes Flip(Bytes record, std::size_t at, std::uint8_t mask) {
  record[at] ^= mask;
  return record;
}

// The length prefix, most significant byte first, the same order ReadRawRecord decodes. For
// example 32785 becomes 00 00 80 11.
Bytes Length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// One row of the tamper table: build turns the captured traffic into the exact bytes the host
// receives, and the other fields say what the host must hand over and how it must stop.
struct TamperCase {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing; all they need arrives
  // through Captured.
  Bytes (*build)(const Captured&);
  bool endRawStream;  // half-close toward the host after the bytes; else it stays open and silent
  // Plaintext the host must deliver before the error: the records ahead of the first bad one, and
  // nothing of the bad one itself.
  const char* delivered;
  ErrorCode code;
  // Compared literally, so a changed wording fails the case even if the code stays the same.
  const char* text;
};

// A single text covers both causes, because a failed tag check cannot tell changed bytes from a
// wrong key.
constexpr const char* kTampered = "e2e: datos alterados o llave incorrecta";
constexpr const char* kBadSize = "e2e: registro de tamaño inválido";
constexpr const char* kUnexpectedEnd = "fin inesperado de los datos";

// Rows with endRawStream false must be decided by the bytes alone, since nothing follows and the
// stream stays open: a refused length has to fail before any body is awaited. Example: "uno" has
// length 3 + 16 = 19 (0x13). Flipping bit 0 gives 18, a valid size, so the body is read and the
// tag fails; flipping the top bit gives a size far above 32784, refused at once. 15 and 32785 lie
// just outside the accepted range, while 32784 is accepted and fails only because the stream ends.
// Swapped, replayed and dropped records keep genuine bytes but arrive at the wrong sequence
// number.
const TamperCase kTamperCases[] = {
    {"Genuine", [](const Captured& c) { return Join({c.v2h[0], c.v2h[1], c.v2h[2], c.v2h[3]}); }, false,
     "unodostres", ErrorCode::EndOfStream, "fin de los datos"},
    {"CiphertextBitFlipped", [](const Captured& c) { return Flip(c.v2h[0], kLengthSize, 0x01); }, true, "",
     ErrorCode::Tampered, kTampered},
    {"TagBitFlipped", [](const Captured& c) { return Flip(c.v2h[0], c.v2h[0].size() - 1, 0x80); }, true, "",
     ErrorCode::Tampered, kTampered},
    {"LengthOneShorter", [](const Captured& c) { return Flip(c.v2h[0], 3, 0x01); }, true, "",
     ErrorCode::Tampered, kTampered},
    {"LengthTopBitFlipped", [](const Captured& c) { return Flip(c.v2h[0], 0, 0x80); }, false, "",
     ErrorCode::BadRecordSize, kBadSize},
    {"SecondRecordBitFlipped", [](const Captured& c) { return Join({c.v2h[0], Flip(c.v2h[1], 6, 0x10)}); }, true,
     "uno", ErrorCode::Tampered, kTampered},
    {"RecordsSwapped", [](const Captured& c) { return Join({c.v2h[1], c.v2h[0]}); }, true, "", ErrorCode::Tampered,
     kTampered},
    {"RecordReplayed", [](const Captured& c) { return Join({c.v2h[0], c.v2h[0]}); }, true, "uno",
     ErrorCode::Tampered, kTampered},
    {"RecordDropped", [](const Captured& c) { return Join({c.v2h[0], c.v2h[2]}); }, true, "uno",
     ErrorCode::Tampered, kTampered},
    {"EndRecordTooEarly", [](const Captured& c) { return Join({c.v2h[0], c.v2h[3]}); }, true, "uno",
     ErrorCode::Tampered, kTampered},
    {"OtherDirectionsRecord", [](const Captured& c) { return c.h2v; }, true, "", ErrorCode::Tampered, kTampered},
    {"LengthBelowTag", [](const Captured&) { return Length(15); }, false, "", ErrorCode::BadRecordSize, kBadSize},
    {"LengthZero", [](const Captured&) { return Length(0); }, false, "", ErrorCode::BadRecordSize, kBadSize},
    {"LengthAboveMaximum", [](const Captured&) { return Length(32785); }, false, "", ErrorCode::BadRecordSize,
     kBadSize},
    {"LengthAllOnes", [](const Captured&) { return Length(0xFFFFFFFF); }, false, "", ErrorCode::BadRecordSize,
     kBadSize},
    {"MaximumLengthThenEnd", [](const Captured&) { return Length(32784); }, true, "", ErrorCode::UnexpectedEnd,
     kUnexpectedEnd},
    {"CleanEndBetweenRecords", [](const Captured& c) { return Join({c.v2h[0], c.v2h[1]}); }, true, "unodos",
     ErrorCode::UnexpectedEnd, kUnexpectedEnd},
    {"EndInsideLength", [](const Captured& c) { return Join({c.v2h[0], Bytes(c.v2h[1].begin(), c.v2h[1].begin() + 2)}); },
     true, "uno", ErrorCode::UnexpectedEnd, kUnexpectedEnd},
    {"EndInsideBody", [](const Captured& c) { return Join({c.v2h[0], Bytes(c.v2h[1].begin(), c.v2h[1].begin() + 10)}); },
     true, "uno", ErrorCode::UnexpectedEnd, kUnexpectedEnd},
    {"EndBeforeAnyRecord", [](const Captured&) { return Bytes{}; }, true, "", ErrorCode::UnexpectedEnd,
     kUnexpectedEnd},
};

class E2eTamper : public testing::TestWithParam<TamperCase> {};

// The test sits between the two sides: it takes the viewer's records off the wire, lets the case
// rebuild them, and sends the result to the host. The host has read nothing before that, so its
// expected sequence still starts at the first record.
TEST_P(E2eTamper, HostReadsOnlyWhatIsGenuine) {
  const TamperCase& c = GetParam();
  Intercepted ch = ConnectIntercepted();
  ASSERT_TRUE(ch.viewer && ch.host);

  Captured captured;
  for (const char* word : {"uno", "dos", "tres"}) ASSERT_FALSE(ch.viewer->Write(ToBytes(word)).error);
  // Adds the end record, the fourth one read below.
  ASSERT_FALSE(ch.viewer->CloseWrite());
  for (int i = 0; i < 4; ++i) captured.v2h.push_back(ReadRawRecord(*ch.fromViewer));
  // The end record carries no plaintext, so it is only the 4 length bytes and the 16 tag bytes.
  // This confirms that index 3 really is the end record before cases rely on it.
  ASSERT_EQ(captured.v2h[3].size(), kLengthSize + kTagSize);
  ASSERT_FALSE(ch.host->Write(ToBytes("eco")).error);
  // The socket is two-way: what the host writes comes out at the test's own end, toHost. Taking it
  // here also keeps it from reaching the viewer.
  captured.h2v = ReadRawRecord(*ch.toHost);
  // ReadRawRecord reports failure as an empty result; without this check the OtherDirectionsRecord
  // case would send nothing.
  ASSERT_FALSE(captured.h2v.empty());

  const Bytes bytes = c.build(captured);
  // Written before the host reads; the bytes are few enough to wait in the socket buffer.
  ASSERT_FALSE(ch.toHost->Write(bytes).error);
  if (c.endRawStream) {
    ASSERT_FALSE(ch.toHost->CloseWrite());
  }
  // A reader that waited for more than the case gives would time out here instead of hanging.
  Drained got = ReadUntilError(*ch.host);
  // Data is compared before the error so that a row shows both what got through and why the stream
  // stopped.
  EXPECT_EQ(ToText(got.data), c.delivered);
  EXPECT_EQ(got.error.code(), c.code);
  EXPECT_EQ(got.error.text(), c.text);
  // The error stays, and no later byte gets through.
  std::uint8_t buffer[64];
  // Checks that the failure is sticky: in RecordReplayed, for instance, a reader that merely
  // skipped the bad record could carry on here.
  IoResult again = ch.host->Read(buffer);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.error.text(), c.text);
}

// The row's name becomes the end of the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Records, E2eTamper, testing::ValuesIn(kTamperCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(E2eChannel, LargeWriteIsCutIntoRecordsAndEmptyWriteSendsNothing) {
  Intercepted ch = ConnectIntercepted();
  ASSERT_TRUE(ch.viewer && ch.host);
  // That nothing was sent shows further down, where the first record on the wire is already a full
  // one. An empty record would have the shape of the end record and end the stream for the host.
  IoResult empty = ch.viewer->Write({});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.error);
  const Bytes data = Pattern(70000, 9);
  // Nobody reads during this call, so the socket has to hold all 70060 bytes (32788 + 32788 +
  // 4484) for it to return.
  IoResult w = ch.viewer->Write(data);
  ASSERT_FALSE(w.error) << w.error.text();
  EXPECT_EQ(w.count, 70000u);

  Bytes all;
  // Sealed sizes, tag included: 70000 = 32768 + 32768 + 4464, and each part grows by 16. The sizes
  // must also come in this order, full records first.
  for (std::size_t sealed : {32784u, 32784u, 4480u}) {
    Bytes record = ReadRawRecord(*ch.fromViewer);
    ASSERT_EQ(record.size(), kLengthSize + sealed);
    all.insert(all.end(), record.begin(), record.end());
  }
  ASSERT_FALSE(ch.toHost->Write(all).error);
  ASSERT_FALSE(ch.toHost->CloseWrite());
  Drained got = ReadUntilError(*ch.host);
  EXPECT_EQ(got.data, data);
  // The viewer never called CloseWrite, so no end record exists. Even with all data delivered, the
  // bare end of the raw stream must count as unexpected.
  EXPECT_EQ(got.error.code(), ErrorCode::UnexpectedEnd);
}

TEST(E2eChannel, RecordsSplitIntoSingleBytesOnTheWire) {
  auto [viewerRaw, hostRaw] = StreamPair();
  // Writes leave one byte per send and reads take one byte per receive, in the handshake too.
  const ShapedStream::Shape trickle{.readChunk = 1, .writeChunk = 1};
  // The wrappers go under the handshake as well, so its messages too must be put together from
  // single bytes.
  ConnPair pair = Connect(std::make_unique<ShapedStream>(std::move(viewerRaw), trickle),
                          std::make_unique<ShapedStream>(std::move(hostRaw), trickle));
  ASSERT_FALSE(pair.viewerError) << pair.viewerError.text();
  ASSERT_FALSE(pair.hostError) << pair.hostError.text();

  // 5010 bytes, which fit in a single record.
  const Bytes toHost = Join({ToBytes("hola mundo"), Pattern(5000, 3)});
  // 40000 bytes take two records, 32768 and 7232, so the one-byte reads also cross a record
  // boundary.
  const Bytes toViewer = Pattern(40000, 5);
  // The host needs its own thread, since both sides block on each other. It answers only after it
  // has seen the viewer's end, and its write results are left to the checks on what the viewer
  // receives.
  auto hostSide = std::async(std::launch::async, [&] {
    Drained got = ReadUntilError(*pair.host);
    pair.host->Write(toViewer);
    pair.host->CloseWrite();
    return got;
  });
  // Pattern(0, 0) is empty. Were it sent as a record, the host would take it for the end and
  // return no data.
  ASSERT_FALSE(pair.viewer->Write(Pattern(0, 0)).error);
  ASSERT_FALSE(pair.viewer->Write(toHost).error);
  ASSERT_FALSE(pair.viewer->CloseWrite());
  // Read before joining the host thread: the host may be blocked on a full socket until the viewer
  // takes bytes out, so waiting for it first could stall both.
  Drained atViewer = ReadUntilError(*pair.viewer);
  Drained atHost = hostSide.get();
  EXPECT_EQ(atHost.data, toHost);
  EXPECT_EQ(atHost.error.code(), ErrorCode::EndOfStream);
  EXPECT_EQ(atViewer.data, toViewer);
  EXPECT_EQ(atViewer.error.code(), ErrorCode::EndOfStream);
}

// A raw stream that gives its bytes in the chunks it was made with, at most one chunk per read, then
// its end; it counts the reads.
class ScriptedStream final : public Stream {
 public:
  // Keeps a reference to the caller's counter, so that variable must outlive the stream and the
  // Conn that owns it.
  ScriptedStream(std::vector<Bytes> chunks, int& reads) : chunks_(std::move(chunks)), reads_(reads) {}
  IoResult Read(std::span<std::uint8_t> buffer) override {
    // Counted before anything else, so a read that only finds the end counts too.
    ++reads_;
    if (next_ == chunks_.size()) return {0, Error::EndOfStream()};
    const Bytes& chunk = chunks_[next_];
    // Stays within the current chunk even if the buffer has room for more; a smaller buffer leaves
    // the rest for the next read.
    const std::size_t n = std::min(buffer.size(), chunk.size() - at_);
    std::copy_n(chunk.begin() + long(at_), n, buffer.begin());
    at_ += n;
    // Moves on only once the chunk is used up, so at_ always points at an unread byte or at the
    // start of the next chunk.
    if (at_ == chunk.size()) {
      ++next_;
      at_ = 0;
    }
    return {n, {}};
  }
  // Claims success and drops the data; the tests over this stream only read.
  IoResult Write(std::span<const std::uint8_t> data) override { return {data.size(), {}}; }
  Error Close() override { return {}; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0, at_ = 0;
  int& reads_;
};

// The records "uno", 32768 pattern bytes, "tres" and the end record, as they travel.
struct SealedRecords {
  // Offsets for the four records: they start at 0, 23, 32811 and 32835, and the total is 32855
  // bytes.
  Bytes wire;
  // The plaintexts joined, 3 + 32768 + 4 = 32775 bytes; the end record adds none.
  Bytes plain;
  std::vector<std::size_t> starts;  // where each record begins in wire
};

// A fixed key of bytes 1, 2, 3 and so on. SealFour and ReaderOver must both use it, or no record
// would open.
SymmetricKey RecordKey() {
  SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

// Builds the wire format by hand with RecordCipher instead of writing through a Conn, so the
// reading side is checked against bytes that do not depend on the writing side.
SealedRecords SealFour() {
  SealedRecords out;
  auto sealer = RecordCipher::Make(RecordKey(), RecordCipher::Mode::Seal);
  // Starts at 0 and grows by one per record, end record included, matching the count a fresh
  // reader expects.
  std::uint64_t sequence = 0;
  for (const Bytes& plain : {ToBytes("uno"), Pattern(kMaxPlaintext, 4), ToBytes("tres"), Bytes{}}) {
    out.starts.push_back(out.wire.size());
    // The length covers the ciphertext and the tag but not its own four bytes: "uno" gives 19.
    const Bytes length = Length(static_cast<std::uint32_t>(plain.size() + kTagSize));
    out.wire.insert(out.wire.end(), length.begin(), length.end());
    Bytes sealed(plain.size() + kTagSize);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(sealer->Seal(sequence++, plain, sealed));
    out.wire.insert(out.wire.end(), sealed.begin(), sealed.end());
    out.plain.insert(out.plain.end(), plain.begin(), plain.end());
  }
  return out;
}

// Makes a Conn without a handshake. The sealing cipher comes first and the opening one second;
// only the second matters here, since these tests never write.
std::unique_ptr<Conn> ReaderOver(std::vector<Bytes> chunks, int& reads) {
  return std::make_unique<Conn>(std::make_unique<ScriptedStream>(std::move(chunks), reads),
                                RecordCipher::Make(RecordKey(), RecordCipher::Mode::Seal),
                                RecordCipher::Make(RecordKey(), RecordCipher::Mode::Open));
}

// Reads with the given buffer size until an error.
Drained ReadAll(Conn& conn, std::size_t bufferSize) {
  Drained out;
  Bytes buffer(bufferSize);
  // The bound ends the test if a Conn keeps returning zero bytes without an error. The smaller
  // buffer needs at least 33 reads for the 32775 bytes, far below it. If the loop runs out,
  // out.error stays unset and the caller's check fails.
  for (int i = 0; i < 1000; ++i) {
    IoResult r = conn.Read(buffer);
    out.data.insert(out.data.end(), buffer.begin(), buffer.begin() + long(r.count));
    if (r.error) {
      // An error must come alone: data already opened is returned first and the error waits for
      // the next read.
      EXPECT_EQ(r.count, 0u);
      out.error = r.error;
      break;
    }
  }
  return out;
}

// Smaller than a record (opened in place and served in parts) and larger than all of them (opened
// straight into the caller's buffer, several in one read).
class E2eSplitRecords : public testing::TestWithParam<std::size_t> {};

TEST_P(E2eSplitRecords, RecordsCutAnywhereArriveWhole) {
  const std::size_t bufferSize = GetParam();
  const SealedRecords records = SealFour();
  // Each byte boundary inside every length, the length's end, one byte into the body, the body's
  // last byte and the boundary between records.
  std::vector<std::size_t> cuts;
  for (std::size_t start : records.starts) {
    // A cut at 0 would only put an empty chunk in front, so the first record has none.
    if (start > 0) cuts.push_back(start);
    // For the record at 23 this gives 24 to 28: 24 to 26 split the length, 27 falls right after it
    // and 28 is one byte into the body.
    for (std::size_t i = 1; i <= kLengthSize + 1; ++i) cuts.push_back(start + i);
  }
  // One byte before each following record, which leaves only the last tag byte of the previous
  // record in the second chunk: 22, 32810 and 32834.
  for (std::size_t i = 1; i < records.starts.size(); ++i) cuts.push_back(records.starts[i] - 1);
  // The end record has no successor, so its last byte needs its own cut.
  cuts.push_back(records.wire.size() - 1);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Declared before conn because the stream inside conn refers to it; the count itself is not
    // checked here.
    int reads = 0;
    auto conn = ReaderOver({Bytes(records.wire.begin(), records.wire.begin() + long(cut)),
                            Bytes(records.wire.begin() + long(cut), records.wire.end())},
                           reads);
    Drained got = ReadAll(*conn, bufferSize);
    EXPECT_EQ(got.data, records.plain);
    EXPECT_EQ(got.error.code(), ErrorCode::EndOfStream);
  }
}

TEST_P(E2eSplitRecords, ManyRecordsInOneRawReadComeWithoutWaiting) {
  const std::size_t bufferSize = GetParam();
  const SealedRecords records = SealFour();
  int reads = 0;
  // The whole wire is one chunk, so a single raw read can take it only if Conn asks its stream for
  // at least 32855 bytes at once.
  auto conn = ReaderOver({records.wire}, reads);
  Bytes buffer(bufferSize);
  IoResult first = conn->Read(buffer);
  ASSERT_FALSE(first.error) << first.error.text();
  // One raw read took every record; the first read gives as much of them as the buffer holds.
  EXPECT_EQ(reads, 1);
  // With 1000 this is "uno" and the first 997 pattern bytes, so one read joins records; with
  // 300000 it is all 32775 bytes.
  EXPECT_EQ(first.count, std::min(bufferSize, records.plain.size()));
  Drained rest = ReadAll(*conn, bufferSize);
  Bytes all(buffer.begin(), buffer.begin() + long(first.count));
  all.insert(all.end(), rest.data.begin(), rest.data.end());
  EXPECT_EQ(all, records.plain);
  EXPECT_EQ(rest.error.code(), ErrorCode::EndOfStream);
  // Still one: the end came from the end record already in memory. Asking the raw stream for its
  // end would have made it two.
  EXPECT_EQ(reads, 1);
}

INSTANTIATE_TEST_SUITE_P(Records, E2eSplitRecords, testing::Values(std::size_t{1000}, std::size_t{300000}),
                         [](const auto& param) { return "Buffer" + std::to_string(param.param); });

// Runs on one thread, as both messages are short enough to wait in the socket until they are read.
TEST(E2eChannel, HalfCloseEndsOneDirectionOnly) {
  auto [viewerRaw, hostRaw] = StreamPair();
  ConnPair pair = Connect(std::move(viewerRaw), std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  ASSERT_FALSE(pair.viewer->Write(ToBytes("pregunta")).error);
  ASSERT_FALSE(pair.viewer->CloseWrite());
  Drained atHost = ReadUntilError(*pair.host);
  EXPECT_EQ(ToText(atHost.data), "pregunta");
  EXPECT_EQ(atHost.error.code(), ErrorCode::EndOfStream);
  EXPECT_EQ(atHost.error.text(), "fin de los datos");
  // After its end record the viewer still receives.
  ASSERT_FALSE(pair.host->Write(ToBytes("respuesta")).error);
  ASSERT_FALSE(pair.host->CloseWrite());
  Drained atViewer = ReadUntilError(*pair.viewer);
  EXPECT_EQ(ToText(atViewer.data), "respuesta");
  EXPECT_EQ(atViewer.error.code(), ErrorCode::EndOfStream);
}

// 70000 bytes go out as records of 32768, 32768 and 4464 plaintext bytes (32788, 32788 and 4484 on the
// wire) in one raw write, which fails after the given number of its bytes.
struct FailedWriteCase {
  // Raw bytes of the records let through, not counting the viewer's hello.
  std::size_t through;
  // Plaintext bytes Write must report: the sum over the records whose last byte still got out.
  std::size_t counted;
};

class E2eFailedWrite : public testing::TestWithParam<FailedWriteCase> {};

TEST_P(E2eFailedWrite, CountsThePlaintextOfTheRecordsThatWentOutWhole) {
  const FailedWriteCase& c = GetParam();
  auto [viewerRaw, hostRaw] = StreamPair();
  // The viewer's hello passes through the same wrapper and uses up its budget, so kHelloSize is
  // added to let the failure fall inside the records.
  ConnPair pair = Connect(
      std::make_unique<ShapedStream>(std::move(viewerRaw), ShapedStream::Shape{.bytesBeforeFailure = kHelloSize + c.through}),
      std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  const Bytes data = Pattern(70000, 2);
  IoResult w = pair.viewer->Write(data);
  // Example: with 65575 bytes out, the second record lacks its last byte (it ends at 65576), so
  // only the first one's 32768 count.
  EXPECT_EQ(w.count, c.counted);
  EXPECT_EQ(w.error.code(), ErrorCode::System);
  // What was counted arrives; the host sees nothing of a broken record.
  pair.viewer->Close();
  // Close sends no end record, so the host ends with UnexpectedEnd even where the bytes stop
  // exactly between two records.
  Drained got = ReadUntilError(*pair.host);
  EXPECT_EQ(got.data, Bytes(data.begin(), data.begin() + long(c.counted)));
  EXPECT_EQ(got.error.code(), ErrorCode::UnexpectedEnd);
}

// Values sit on both sides of each record's end: 32787 and 32788, then 65575 and 65576. The last,
// 70059, is one byte short of the full 70060, so the write fails there too.
INSTANTIATE_TEST_SUITE_P(Records, E2eFailedWrite,
                         testing::Values(FailedWriteCase{0, 0}, FailedWriteCase{32787, 0},
                                         FailedWriteCase{32788, 32768}, FailedWriteCase{65575, 32768},
                                         FailedWriteCase{65576, 65536}, FailedWriteCase{65576 + 4483, 65536}),
                         [](const auto& param) { return "Through" + std::to_string(param.param.through); });

TEST(E2eChannel, ConcurrentWritersNeverInterleaveRecords) {
  auto [viewerRaw, hostRaw] = StreamPair();
  ConnPair pair = Connect(std::move(viewerRaw), std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  constexpr int kWriters = 3, kBlocks = 200;
  // Well below the record maximum, so each block fits in one record and blocks must arrive whole.
  constexpr std::size_t kBlock = 1000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kBlocks; ++i) {
        // The first byte names the writer and the other 999 repeat the block's index. 200 blocks
        // stay below 256, so an index never wraps.
        Bytes block(kBlock, static_cast<std::uint8_t>(i));
        block[0] = static_cast<std::uint8_t>(w);
        // An assertion here would not stop the test from this thread; a lost block shows up as a
        // failed or timed-out ReadFull instead.
        if (pair.viewer->Write(block).error) return;
      }
    });
  Bytes all(kWriters * kBlocks * kBlock);
  // Reads while the writers run, because 600000 bytes may not fit in the socket at once.
  IoResult r = ReadFull(*pair.host, all);
  if (r.error) pair.viewer->Close();  // so that no writer stays blocked on a full socket
  // Joined before the ASSERT: returning with a joinable std::thread would terminate the whole
  // program.
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(r.error) << r.error.text();
  // Next block index expected from each writer. Blocks of different writers may mix freely, but
  // one writer's must keep their order.
  int next[kWriters] = {};
  for (std::size_t at = 0; at < all.size(); at += kBlock) {
    const int writer = all[at];
    // Also guards the array access just below, since writer comes from received data.
    ASSERT_LT(writer, kWriters);
    const std::uint8_t index = static_cast<std::uint8_t>(next[writer]++);
    for (std::size_t i = 1; i < kBlock; ++i) ASSERT_EQ(all[at + i], index) << "block at " << at;
  }
  for (int n : next) EXPECT_EQ(n, kBlocks);
}

TEST(E2eChannel, CloseWakesABlockedReader) {
  auto [viewerRaw, hostRaw] = StreamPair();
  ConnPair pair = Connect(std::move(viewerRaw), std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buffer[16];
    return pair.host->Read(buffer);
  });
  // Gives the reader time to block inside Read, so that Close has to wake it.
  std::this_thread::sleep_for(50ms);
  pair.host->Close();
  ASSERT_EQ(reader.wait_for(kTestBound), std::future_status::ready);
  IoResult r = reader.get();
  // The code matters as much as the return: the deadline set by Connect would end the read as
  // well, but not as Closed.
  EXPECT_EQ(r.error.code(), ErrorCode::Closed);
  EXPECT_EQ(r.error.text(), "la conexión está cerrada");
}

}  // namespace
}  // namespace e2e::test
