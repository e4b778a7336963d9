// gzip: damaged streams are errors within the output limit, and any bytes
// come back from their compressed form.
#include "calmhand/support/gzip.hpp"
#include "fuzz_check.hpp"

using namespace calmhand;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  constexpr std::size_t limit = 1u << 20;
  if (auto out = gzip_decompress(bytes, limit)) CALMHAND_FUZZ_CHECK(out->size() <= limit);
  auto packed = gzip_compress(bytes);
  CALMHAND_FUZZ_CHECK(packed.has_value());
  auto back = gzip_decompress(*packed);
  CALMHAND_FUZZ_CHECK(back.has_value());
  CALMHAND_FUZZ_CHECK(*back == Bytes(bytes.begin(), bytes.end()));
  return 0;
}
