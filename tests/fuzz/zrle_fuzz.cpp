// Fuzz target for ZRLE decoding: viewer sessions whose server messages come
// from the fuzzer (see ViewerFuzzHarness.h); seeds in corpus/zrle/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/ViewerFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::FuzzViewerInput(data, size);
}
