// Tests of the cryptographic random source and its failure switch.
#include "win/core/Random.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "win/core/LastError.h"

namespace {

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override { win::SetLastError(0); }
  void TearDown() override {
    win::SetRandomFailureForTesting(false);
    win::SetLastError(0);
  }
};

// A large request must be filled completely, not only its first chunk: every byte value turns
// up close to its expected count (4096 of 1 MiB; the bounds are about nine deviations wide).
TEST_F(RandomTest, FillsALargeBufferUniformly) {
  std::vector<std::uint8_t> buf(1 << 20, 0);
  ASSERT_TRUE(win::CryptGenRandom(buf.data(), buf.size()));
  std::array<int, 256> counts{};
  for (std::uint8_t b : buf) ++counts[b];
  for (int v = 0; v < 256; ++v) {
    EXPECT_GT(counts[v], 3500) << "byte " << v;
    EXPECT_LT(counts[v], 4700) << "byte " << v;
  }
}

TEST_F(RandomTest, SuccessiveDrawsDiffer) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(win::CryptGenRandom(a.data(), a.size()));
  ASSERT_TRUE(win::CryptGenRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
}

TEST_F(RandomTest, EmptyRequestSucceeds) {
  std::uint8_t byte = 0x5A;
  EXPECT_TRUE(win::CryptGenRandom(&byte, 0));
  EXPECT_EQ(byte, 0x5A);
}

TEST_F(RandomTest, FailureSwitchFailsAndLeavesTheBufferAlone) {
  std::array<std::uint8_t, 16> buf;
  buf.fill(0xA5);
  win::SetRandomFailureForTesting(true);
  EXPECT_FALSE(win::CryptGenRandom(buf.data(), buf.size()));
  EXPECT_NE(win::GetLastError(), 0u);
  for (std::uint8_t b : buf) EXPECT_EQ(b, 0xA5);

  win::SetRandomFailureForTesting(false);
  EXPECT_TRUE(win::CryptGenRandom(buf.data(), buf.size()));
}

}  // namespace
