// The consent reader, through both of its written forms.
#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/support/utf8.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

// Accepted input is written both as the file text and in the compact form, and both must parse
// back to an equal state. A leading byte order mark is dropped before the first parse.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto state = parse_consent_state(support::without_byte_order_mark(fuzz_text(data, size)));
  if (!state) return 0;
  for (const std::string& written : {consent_file_text(*state), write_consent_compact(*state)}) {
    auto back = parse_consent_state(written);
    CALMHAND_FUZZ_CHECK(back.has_value());
    CALMHAND_FUZZ_CHECK(*back == *state);
  }
  return 0;
}
