/*
 * Formats an id as padded milliseconds, a dash and a padded sequence: 1700000000000 and 7 give
 * 1700000000000-000007. The padding lets file names sort by time.
 */
#include "calmhand/desktop/sessions/session_id.hpp"

#include <cstdio>

namespace calmhand::desktop {

std::string format_session_id(std::uint64_t unix_ms, std::uint64_t sequence) {
  char buf[48];
  const unsigned long long ms = unix_ms;
  const unsigned long long seq = sequence & 0xFFFFFFULL;
  const int n = std::snprintf(buf, sizeof buf, "%013llu-%06llu", ms, seq);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace calmhand::desktop
