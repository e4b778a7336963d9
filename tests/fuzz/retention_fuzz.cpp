// The retention field as it sits in a record.
#include "calmhand/desktop/outbox/retention.hpp"
#include "calmhand/support/json.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

// Parses a record with a required retention field, writes the value into a new object and reads it
// back, expecting the same value.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Retention retention = Retention::normal;
  auto ok = json::parse_object(fuzz_text(data, size), "struct Record",
                               {json::custom("retention", true,
                                             [&](const json::Node& n) { return read_retention(n, retention); })});
  if (!ok) return 0;
  std::string out;
  {
    json::ObjectWriter w(out);
    CALMHAND_FUZZ_CHECK(write_retention_field(w, retention).has_value());
  }
  // Starting from the opposite value makes the final comparison meaningful: a reader that
  // succeeded without setting `back` would fail it.
  Retention back = retention == Retention::normal ? Retention::critical : Retention::normal;
  auto reread = json::parse_object(out, "struct Record",
                                   {json::custom("retention", true,
                                                 [&](const json::Node& n) { return read_retention(n, back); })});
  CALMHAND_FUZZ_CHECK(reread.has_value());
  CALMHAND_FUZZ_CHECK(back == retention);
  return 0;
}
