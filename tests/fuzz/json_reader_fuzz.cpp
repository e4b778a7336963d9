// The strict JSON reader: never crashes or throws; anything it accepts is
// written back in a form it reads again to the same text.
#include "calmhand/support/json.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  auto node = json::parse_strict(text);
  const std::string_view kept[] = {"a", "event", "retention"};
  auto dropped = json::parse_strict_keeping(text, kept);
  CALMHAND_FUZZ_CHECK(node.has_value() == dropped.has_value());
  if (!node) {
    CALMHAND_FUZZ_CHECK(node.error().message.size() < 256);  // kind and position only
    return 0;
  }
  const std::string once = json::dump(json::to_nlohmann(*node));
  auto again = json::parse_value(once);
  CALMHAND_FUZZ_CHECK(again.has_value());
  CALMHAND_FUZZ_CHECK(json::dump(*again) == once);
  return 0;
}
