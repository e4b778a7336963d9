// UTF-8: every sequence the decoder accepts encodes back to the same bytes,
// and validity is the same whole or sequence by sequence.
#include "calmhand/support/utf8.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace calmhand;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  bool all_valid = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = support::decode_utf8(text, i);
    if (seq.length == 0) {
      all_valid = false;
      CALMHAND_FUZZ_CHECK(seq.valid_prefix >= 1 && i + seq.valid_prefix <= text.size());
      i += 1;
      continue;
    }
    CALMHAND_FUZZ_CHECK(seq.value <= 0x10FFFF && (seq.value < 0xD800 || seq.value > 0xDFFF));
    std::string encoded;
    support::append_utf8(encoded, seq.value);
    CALMHAND_FUZZ_CHECK(encoded == text.substr(i, seq.length));
    i += seq.length;
  }
  CALMHAND_FUZZ_CHECK(support::is_valid_utf8(text) == all_valid);
  return 0;
}
