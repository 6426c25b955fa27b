// The fuzz seed corpora replayed through the fuzz entry bodies in this build. A viewer seed made
// from a real encoder's stream must decode all of its updates and ask for the next after each; a
// parser seed of real messages must parse at least one unit whole; a hostile seed (hostile-*) must end
// cleanly under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/GatewayFuzzTargets.h"
#include "tests/fuzz/ServedFuzzTargets.h"
#include "tests/fuzz/ViewerFuzzHarness.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The update requests among what the viewer wrote after its version and ClientInit.
int UpdateRequests(const Bytes& sent) {
  std::size_t at = 12 + 1;
  int requests = 0;
  while (at < sent.size()) {
    switch (sent[at]) {
      case 0: at += 20; break;
      case 2:
        if (at + 4 > sent.size()) return -1;
        at += 4 + 4 * std::size_t(sent[at + 2] << 8 | sent[at + 3]);
        break;
      case 3: at += 10, ++requests; break;
      default: return -1;
    }
  }
  return at == sent.size() ? requests : -1;
}

// The updates in each seed: make_fuzz_corpus writes two per encoder; the Zlib family's hand-made
// seeds (named "<kind>-0") hold one.
int Updates(const std::string& family, const std::string& name) {
  const bool handMade = name.size() > 2 && name.compare(name.size() - 2, 2, "-0") == 0;
  return family == "zlib_family" && handMade ? 1 : 2;
}

struct Seed {
  std::string name;
  Bytes bytes;
  bool Hostile() const { return name.rfind("hostile-", 0) == 0; }
};

std::vector<Seed> Seeds(const std::string& family) {
  const std::filesystem::path dir = std::filesystem::path(HALVEK_SOURCE_DIR) / "tests/fuzz/corpus" / family;
  std::vector<Seed> seeds;
  if (!std::filesystem::is_directory(dir)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(),
                     Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
  }
  return seeds;
}

TEST(ViewerFuzzCorpus, EverySeedDecodesWholeThroughTheHarness) {
  int seeds = 0, hostile = 0;
  for (const char* family : {"basic", "tight", "zrle", "zlib_family"}) {
    const std::vector<Seed> all = Seeds(family);
    ASSERT_FALSE(all.empty()) << family;
    for (const Seed& seed : all) {
      SCOPED_TRACE(std::string(family) + "/" + seed.name);
      ASSERT_GT(seed.bytes.size(), fuzz::kPreambleBytes);
      const fuzz::ViewerSession session = fuzz::SessionFromInput(seed.bytes);
      const Bytes sent =
          fuzz::RunViewerSession(session, std::span<const std::uint8_t>(seed.bytes).subspan(fuzz::kPreambleBytes));
      if (seed.Hostile()) {
        EXPECT_EQ(UpdateRequests(sent), 1) << "only the first request before the session ends";
        ++hostile;
      } else {
        EXPECT_EQ(UpdateRequests(sent), Updates(family, seed.name) + 1);
      }
      ++seeds;
    }
  }
  EXPECT_GE(seeds, 3);
  EXPECT_GE(hostile, 8);
}

TEST(ParserFuzzCorpus, RealSeedsParseAndHostileOnesEndCleanly) {
  const std::pair<const char*, std::function<std::size_t(std::span<const std::uint8_t>)>> families[] = {
      {"client_reader", fuzz::FuzzClientReader}, {"session_info", fuzz::FuzzSessionInfo},
      {"wire_lines", fuzz::FuzzWireLines},       {"ipc_frames", fuzz::FuzzIpcFrames},
      {"e2e_records", fuzz::FuzzE2eRecords},
  };
  for (const auto& [family, run] : families) {
    const std::vector<Seed> all = Seeds(family);
    EXPECT_GE(all.size(), 3u) << family;
    int hostile = 0;
    for (const Seed& seed : all) {
      SCOPED_TRACE(std::string(family) + "/" + seed.name);
      const std::size_t units = run(seed.bytes);
      if (seed.Hostile()) {
        ++hostile;
      } else {
        EXPECT_GE(units, 1u);
      }
    }
    EXPECT_GE(hostile, 1) << family;
  }
}

}  // namespace
