// base64: a text that decodes is the one canonical encoding of its bytes,
// and any bytes come back from their encoding.
#include "calmhand/support/crypto.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  if (auto decoded = base64_decode(text)) CALMHAND_FUZZ_CHECK(base64_encode(*decoded) == text);
  auto back = base64_decode(base64_encode(as_bytes(text)));
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(to_text(*back) == text);
  return 0;
}
