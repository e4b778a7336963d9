#pragma once
// Text helpers shared by the shell's rules.

#include <string>
#include <string_view>

namespace calmhand::shell::detail {

// Invalid UTF-8 sequences become U+FFFD, one per broken start.
std::string utf8_lossy(std::string_view text);

}  // namespace calmhand::shell::detail
