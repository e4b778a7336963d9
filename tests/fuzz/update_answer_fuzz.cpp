// The version endpoint's answer: whatever it says, the address the page is
// offered is one the update page would open.
#include "calmhand/desktop/commands/update_check.hpp"
#include "fuzz_check.hpp"

using namespace calmhand::desktop;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto payload = read_remote_version(fuzz_text(data, size));
  if (!payload) return 0;
  const UpdateCheckResult result = build_update_result(*payload, "0.4.4");
  CALMHAND_FUZZ_CHECK(result.available == result.action_url.has_value());
  if (result.action_url) {
    const auto allowed = allow_update_url(*result.action_url);
    CALMHAND_FUZZ_CHECK(allowed.has_value());
    CALMHAND_FUZZ_CHECK(allowed->url == *result.action_url);
    CALMHAND_FUZZ_CHECK(allowed->is_store == result.is_store_url);
  }
  (void)update_check_result_json(result);
  return 0;
}
