// The feedback outbox's record reader: what it reads, it writes back in a
// form that reads to the same record.
#include "calmhand/desktop/feedback/feedback_record.hpp"
#include "fuzz_check.hpp"

using namespace calmhand::desktop;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto record = parse_feedback_record(fuzz_text(data, size));
  if (!record) return 0;
  const std::string written = feedback_record_json(*record);
  auto back = parse_feedback_record(written);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *record);
  CALMHAND_FUZZ_CHECK(feedback_record_json(*back) == written);
  return 0;
}
