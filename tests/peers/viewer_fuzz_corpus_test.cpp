// The fuzz seed corpora replayed through the fuzz harness in this build: every seed is a real
// encoder's stream, so the viewer must decode all of its updates and ask for the next after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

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

// The updates make_fuzz_corpus writes per seed: two per encoder, four basic encoders.
int Updates(const std::string& family) { return family == "basic" ? 8 : 2; }

TEST(ViewerFuzzCorpus, EverySeedDecodesWholeThroughTheHarness) {
  int seeds = 0;
  for (const char* family : {"basic", "tight", "zrle"}) {
    const std::filesystem::path dir = std::filesystem::path(HALVEK_SOURCE_DIR) / "tests/fuzz/corpus" / family;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_GT(input.size(), fuzz::kPreambleBytes);
      const fuzz::ViewerSession session = fuzz::SessionFromInput(input);
      const Bytes sent =
          fuzz::RunViewerSession(session, std::span<const std::uint8_t>(input).subspan(fuzz::kPreambleBytes));
      EXPECT_EQ(UpdateRequests(sent), Updates(family) + 1);
      ++seeds;
    }
  }
  EXPECT_GE(seeds, 3);
}

}  // namespace
