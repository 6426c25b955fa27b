// Reading a sparse file: data, holes and the end in any mix read as the kernel's own reads do.
#include "win/sys/FileAccess.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() | 1);  // no zero byte: a hole read as data would show
  return s;
}

TEST(FileAccess, ASparseFileReadsAsItsBytes) {
  const fs::path path = fs::temp_directory_path() / ("halvek-sparse-" + std::to_string(::getpid()));
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string head = Random(8192 + 3, 1), middle = Random(5000, 2);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), std::streamsize(head.size()));
    out.seekp(std::streamoff(2 * kMiB + 5));
    out.write(middle.data(), std::streamsize(middle.size()));
  }
  fs::resize_file(path, 4 * kMiB + 7);  // a hole up to the end
  // Offsets and lengths across data, holes and the end of the file.
  const struct {
    std::uint64_t at;
    std::size_t n;
  } reads[] = {
      {0, 8192},           {0, 3 * 8192},       {8192, 8192},          {100, 64 * 1024},     {kMiB, 8192},
      {2 * kMiB, 8192},    {2 * kMiB + 5, 100}, {2 * kMiB + 4000, 8192}, {2 * kMiB - 8192, 3 * 8192},
      {4 * kMiB, 8192},    {4 * kMiB + 7, 8192}, {8 * kMiB, 10},       {0, 5 * kMiB},
  };
  win::sys::File file = win::sys::File::OpenRead(path.string());
  ASSERT_TRUE(file.IsOpen());
  std::ifstream oracle(path, std::ios::binary);
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.at) + "+" + std::to_string(r.n));
    std::vector<std::uint8_t> got(r.n, 0xAA);
    std::size_t n = 0;
    ASSERT_TRUE(file.ReadAt(r.at, got.data(), got.size(), n));
    oracle.clear();
    oracle.seekg(std::streamoff(r.at));
    std::string expected(r.n, '\0');
    oracle.read(expected.data(), std::streamsize(r.n));
    expected.resize(std::size_t(oracle.gcount()));
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(std::string(got.begin(), got.begin() + std::ptrdiff_t(n)), expected);
  }
  fs::remove(path);
}

}  // namespace
