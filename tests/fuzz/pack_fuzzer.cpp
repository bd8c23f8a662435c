// libFuzzer entry: CheckPackStub on every input, the input being the stub;
// a violated property aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz/pack_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = merlavox::fuzz::CheckPackStub({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "CheckPackStub: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
