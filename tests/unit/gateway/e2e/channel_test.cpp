// Records of the encrypted stream: tampering, bounds, ends, byte-by-byte transfer, failures and concurrent writers.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_test_support.h"

namespace e2e::test {
namespace {

// The genuine traffic a tamper case is built from: the viewer's records "uno", "dos", "tres" and its
// end record, and one host record "eco" (sealed with the other direction's key).
struct Captured {
  std::vector<Bytes> v2h;
  Bytes h2v;
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Flip(Bytes record, std::size_t at, std::uint8_t mask) {
  record[at] ^= mask;
  return record;
}

Bytes Length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

struct TamperCase {
  const char* name;
  Bytes (*build)(const Captured&);
  bool endRawStream;  // half-close toward the host after the bytes; else it stays open and silent
  const char* delivered;
  ErrorCode code;
  const char* text;
};

constexpr const char* kTampered = "e2e: datos alterados o llave incorrecta";
constexpr const char* kBadSize = "e2e: registro de tamaño inválido";
constexpr const char* kUnexpectedEnd = "fin inesperado de los datos";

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

TEST_P(E2eTamper, HostReadsOnlyWhatIsGenuine) {
  const TamperCase& c = GetParam();
  Intercepted ch = ConnectIntercepted();
  ASSERT_TRUE(ch.viewer && ch.host);

  Captured captured;
  for (const char* word : {"uno", "dos", "tres"}) ASSERT_FALSE(ch.viewer->Write(ToBytes(word)).error);
  ASSERT_FALSE(ch.viewer->CloseWrite());
  for (int i = 0; i < 4; ++i) captured.v2h.push_back(ReadRawRecord(*ch.fromViewer));
  ASSERT_EQ(captured.v2h[3].size(), kLengthSize + kTagSize);
  ASSERT_FALSE(ch.host->Write(ToBytes("eco")).error);
  captured.h2v = ReadRawRecord(*ch.toHost);
  ASSERT_FALSE(captured.h2v.empty());

  const Bytes bytes = c.build(captured);
  ASSERT_FALSE(ch.toHost->Write(bytes).error);
  if (c.endRawStream) {
    ASSERT_FALSE(ch.toHost->CloseWrite());
  }
  // A reader that waited for more than the case gives would time out here instead of hanging.
  Drained got = ReadUntilError(*ch.host);
  EXPECT_EQ(ToText(got.data), c.delivered);
  EXPECT_EQ(got.error.code(), c.code);
  EXPECT_EQ(got.error.text(), c.text);
  // The error stays, and no later byte gets through.
  std::uint8_t buffer[64];
  IoResult again = ch.host->Read(buffer);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.error.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Records, E2eTamper, testing::ValuesIn(kTamperCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(E2eChannel, LargeWriteIsCutIntoRecordsAndEmptyWriteSendsNothing) {
  Intercepted ch = ConnectIntercepted();
  ASSERT_TRUE(ch.viewer && ch.host);
  IoResult empty = ch.viewer->Write({});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.error);
  const Bytes data = Pattern(70000, 9);
  IoResult w = ch.viewer->Write(data);
  ASSERT_FALSE(w.error) << w.error.text();
  EXPECT_EQ(w.count, 70000u);

  Bytes all;
  for (std::size_t sealed : {32784u, 32784u, 4480u}) {
    Bytes record = ReadRawRecord(*ch.fromViewer);
    ASSERT_EQ(record.size(), kLengthSize + sealed);
    all.insert(all.end(), record.begin(), record.end());
  }
  ASSERT_FALSE(ch.toHost->Write(all).error);
  ASSERT_FALSE(ch.toHost->CloseWrite());
  Drained got = ReadUntilError(*ch.host);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.error.code(), ErrorCode::UnexpectedEnd);
}

TEST(E2eChannel, RecordsSplitIntoSingleBytesOnTheWire) {
  auto [viewerRaw, hostRaw] = StreamPair();
  // Writes leave one byte per send and reads take one byte per receive, in the handshake too.
  const ShapedStream::Shape trickle{1, 1, -1};
  ConnPair pair = Connect(std::make_unique<ShapedStream>(std::move(viewerRaw), trickle),
                          std::make_unique<ShapedStream>(std::move(hostRaw), trickle));
  ASSERT_FALSE(pair.viewerError) << pair.viewerError.text();
  ASSERT_FALSE(pair.hostError) << pair.hostError.text();

  const Bytes toHost = Join({ToBytes("hola mundo"), Pattern(5000, 3)});
  const Bytes toViewer = Pattern(40000, 5);
  auto hostSide = std::async(std::launch::async, [&] {
    Drained got = ReadUntilError(*pair.host);
    pair.host->Write(toViewer);
    pair.host->CloseWrite();
    return got;
  });
  ASSERT_FALSE(pair.viewer->Write(Pattern(0, 0)).error);
  ASSERT_FALSE(pair.viewer->Write(toHost).error);
  ASSERT_FALSE(pair.viewer->CloseWrite());
  Drained atViewer = ReadUntilError(*pair.viewer);
  Drained atHost = hostSide.get();
  EXPECT_EQ(atHost.data, toHost);
  EXPECT_EQ(atHost.error.code(), ErrorCode::EndOfStream);
  EXPECT_EQ(atViewer.data, toViewer);
  EXPECT_EQ(atViewer.error.code(), ErrorCode::EndOfStream);
}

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

TEST(E2eChannel, FailedRawWriteGivesThePlaintextCountAlreadySent) {
  auto [viewerRaw, hostRaw] = StreamPair();
  // The hello and one record get through; the second record's write fails.
  ConnPair pair = Connect(std::make_unique<ShapedStream>(std::move(viewerRaw), ShapedStream::Shape{.writesBeforeFailure = 2}),
                          std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  const Bytes data = Pattern(70000, 2);
  IoResult w = pair.viewer->Write(data);
  EXPECT_EQ(w.count, 32768u);
  EXPECT_EQ(w.error.code(), ErrorCode::System);
  Bytes first(32768);
  ASSERT_FALSE(ReadFull(*pair.host, first).error);
  EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 32768));
}

TEST(E2eChannel, ConcurrentWritersNeverInterleaveRecords) {
  auto [viewerRaw, hostRaw] = StreamPair();
  ConnPair pair = Connect(std::move(viewerRaw), std::move(hostRaw));
  ASSERT_TRUE(pair.viewer && pair.host);
  constexpr int kWriters = 3, kBlocks = 200;
  constexpr std::size_t kBlock = 1000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kBlocks; ++i) {
        Bytes block(kBlock, static_cast<std::uint8_t>(i));
        block[0] = static_cast<std::uint8_t>(w);
        if (pair.viewer->Write(block).error) return;
      }
    });
  Bytes all(kWriters * kBlocks * kBlock);
  IoResult r = ReadFull(*pair.host, all);
  if (r.error) pair.viewer->Close();  // so that no writer stays blocked on a full socket
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(r.error) << r.error.text();
  int next[kWriters] = {};
  for (std::size_t at = 0; at < all.size(); at += kBlock) {
    const int writer = all[at];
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
  std::this_thread::sleep_for(50ms);
  pair.host->Close();
  ASSERT_EQ(reader.wait_for(kTestBound), std::future_status::ready);
  IoResult r = reader.get();
  EXPECT_EQ(r.error.code(), ErrorCode::Closed);
  EXPECT_EQ(r.error.text(), "la conexión está cerrada");
}

}  // namespace
}  // namespace e2e::test
