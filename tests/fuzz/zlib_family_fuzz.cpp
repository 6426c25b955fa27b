// Fuzz target for the Zlib family (Zlib and its mask forms, ZlibHex, Ultra, solid colour, the queue
// blocks, cache and CacheZip): viewer sessions whose server messages come from the fuzzer; seeds in
// corpus/zlib_family/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/ViewerFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::FuzzViewerInput(data, size);
}
