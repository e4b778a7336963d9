// Session summaries, one line and a whole index file.
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

// Feeds the input to the index reader and the single-summary reader, then round-trips an accepted
// summary alone and as two lines.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const auto listed = parse_session_index(text);
  // Listed lines need a byte each and newlines between them: 3 bytes hold at most 2.
  CALMHAND_FUZZ_CHECK(listed.size() <= size / 2 + 1);
  auto summary = read_session_summary(text);
  if (!summary) return 0;
  std::string line;
  write_session_summary(*summary, line);
  auto back = read_session_summary(line);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *summary);
  auto index = parse_session_index(line + "\n" + line);
  CALMHAND_FUZZ_CHECK(index.size() == 2);
  return 0;
}
