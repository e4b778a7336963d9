// The crash marker.
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

// A marker that parses is written as JSON and parsed again, which must succeed and give an equal
// marker; refused input ends the run.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto marker = parse_crash_marker(fuzz_text(data, size));
  if (!marker) return 0;
  auto back = parse_crash_marker(crash_marker_json(*marker));
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *marker);
  return 0;
}
