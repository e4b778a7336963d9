// The diagnostic log's line reader.
#include "calmhand/platform-windows/diag.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;

// Splits arbitrary text into lines and checks that they hold no newline, point into the input
// buffer itself, and together are no longer than the input.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  std::size_t bytes = 0;
  for (const auto line : host::split_diag_lines(text)) {
    CALMHAND_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    CALMHAND_FUZZ_CHECK(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
    bytes += line.size();
  }
  CALMHAND_FUZZ_CHECK(bytes <= size);
  return 0;
}
