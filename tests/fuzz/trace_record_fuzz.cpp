// The trace delivery record's reader, with the same round trip.
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "fuzz_check.hpp"

using namespace calmhand::desktop;

// An accepted record is written as JSON and parsed again; the second parse must succeed and equal
// the first, while refused input ends the run.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto record = parse_trace_delivery_record(fuzz_text(data, size));
  if (!record) return 0;
  const std::string written = trace_delivery_record_json(*record);
  auto back = parse_trace_delivery_record(written);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *record);
  return 0;
}
