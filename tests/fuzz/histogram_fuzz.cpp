// Latency histograms in both stored forms: the health event's and the
// session summary's (the first byte picks which).
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

namespace {

// Reads a histogram from JSON, writes it back as a field and requires the second reading to equal
// the first. The first input byte picks the type, and the lambdas supply the matching reader and
// writer, so both forms share one check.
template <typename H, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto node = json::parse_strict(text);
  if (!node) return;
  Result<H> histogram = read(*node);
  if (!histogram) return;
  std::string out;
  {
    // The block ends the writer's life before `out` is parsed.
    json::ObjectWriter w(out);
    write(w, *histogram);
  }
  auto wrapper = json::parse_strict(out);
  CALMHAND_FUZZ_CHECK(wrapper.has_value());
  // Both writers store under "h", while the readers take the bare value.
  const json::Node* inner = wrapper->find("h");
  CALMHAND_FUZZ_CHECK(inner != nullptr);
  auto back = read(*inner);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *histogram);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Without a selector byte, `size - 1` would also wrap around.
  if (size == 0) return 0;
  const auto text = fuzz_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    round_trip<HistogramV1>(text, [](const json::Node& n) { return read_histogram(n); },
                            [](json::ObjectWriter& w, const HistogramV1& h) { (void)write_histogram_field(w, "h", h); });
  } else {
    round_trip<TimingHistogram>(text, [](const json::Node& n) { return read_timing_histogram(n); },
                                [](json::ObjectWriter& w, const TimingHistogram& h) { write_histogram_field(w, "h", h); });
  }
  return 0;
}
