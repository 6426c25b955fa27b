// Fuzz target for the served side's viewer-message reader; seeds in corpus/client_reader/.
#include "tests/fuzz/ServedFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzClientReader({data, size});
  return 0;
}
