// The host's settings reader: read(write(v)) == v for every accepted file.
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/utf8.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;

// An accepted config must survive being serialized and parsed again unchanged. The byte order mark
// is stripped only from the input, as the serialized text is parsed directly.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto config = host::parse_host_config(support::without_byte_order_mark(fuzz_text(data, size)));
  if (!config) return 0;
  auto back = host::parse_host_config(host::serialize_host_config(*config));
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == *config);
  return 0;
}
