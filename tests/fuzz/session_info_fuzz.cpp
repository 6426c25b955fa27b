// Fuzz target for the session-info records (message 144); seeds in corpus/session_info/.
#include "tests/fuzz/ServedFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzSessionInfo({data, size});
  return 0;
}
