// Fuzz target for the basic decoders (Raw, CopyRect, RRE, CoRRE, Hextile): viewer sessions whose
// server messages come from the fuzzer (see ViewerFuzzHarness.h); seeds in corpus/basic/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/ViewerFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::FuzzViewerInput(data, size);
}
