// Outbox records (and the health events inside them).
#include "calmhand/desktop/outbox/outbox.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

// Beyond an equal record after writing and parsing, the second writing must give the same text as
// the first, so the written form is stable across repeated saves.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto record = parse_outbox_record(fuzz_text(data, size));
  if (!record) return 0;
  const std::string written = outbox_record_json(*record);
  auto back = parse_outbox_record(written);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *record);
  CALMHAND_FUZZ_CHECK(outbox_record_json(*back) == written);
  return 0;
}
