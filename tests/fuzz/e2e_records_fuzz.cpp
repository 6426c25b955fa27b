// Fuzz target for the gateway's end-to-end records; seeds in corpus/e2e_records/.
#include "tests/fuzz/GatewayFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzE2eRecords({data, size});
  return 0;
}
