// Fuzz target for the gateway's control-message lines (line framing and message decoding); seeds in corpus/wire_lines/.
#include "tests/fuzz/GatewayFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzWireLines({data, size});
  return 0;
}
