#include "calmhand/support/unicode_trim.hpp"

#include <cstddef>

#include "calmhand/support/utf8.hpp"

namespace calmhand::support {

namespace {

// Length of the UTF-8 sequence that ends just before `end`, when it is valid
// and white space; 0 otherwise. A sequence is at most four bytes long.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const Utf8Sequence seq = decode_utf8(text, end - len);
    if (seq.length == len) return is_unicode_white_space(seq.value) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence seq = decode_utf8(text, begin);
    if (seq.length == 0 || !is_unicode_white_space(seq.value)) break;
    begin += seq.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_ending_at(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace calmhand::support
