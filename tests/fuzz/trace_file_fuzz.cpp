// The trace file check: any bytes are refused or described, never with
// more samples than a capture keeps.
#include "calmhand/desktop/traces/trace_file.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto header = validate_trace_file(ByteView(reinterpret_cast<const std::byte*>(data), size));
  if (!header) return 0;
  CALMHAND_FUZZ_CHECK(header->sample_count <= kTraceMaxSamples);
  return 0;
}
