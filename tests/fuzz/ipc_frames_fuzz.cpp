// Fuzz target for the gateway's pipe records; seeds in corpus/ipc_frames/.
#include "tests/fuzz/GatewayFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzIpcFrames({data, size});
  return 0;
}
