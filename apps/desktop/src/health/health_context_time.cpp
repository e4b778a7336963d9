// RFC 3339 text of a Unix millisecond time, as the web service expects it in
// "startedAt" and "endedAt".

#include <chrono>
#include <cstdio>
#include <string>

#include "calmhand/desktop/health/health_context.hpp"

namespace calmhand::desktop {

std::string format_rfc3339_ms(std::uint64_t unix_ms) {
  constexpr std::uint64_t kFirstSecondOfYear10000 = 253'402'300'800ULL;
  const std::uint64_t seconds = unix_ms / 1000;
  const auto millis = static_cast<unsigned>(unix_ms % 1000);
  // Four digits of year cannot show such times; the service gets a fixed text.
  if (seconds >= kFirstSecondOfYear10000) return "1970-01-01T00:00:00Z";

  using namespace std::chrono;
  const auto day_count = static_cast<std::int64_t>(seconds / 86'400);
  const auto second_of_day = static_cast<unsigned>(seconds % 86'400);
  const year_month_day date{sys_days{days{day_count}}};

  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  std::string text(buffer, static_cast<std::size_t>(length));
  if (millis != 0) {
    char fraction[5];
    std::snprintf(fraction, sizeof fraction, ".%03u", millis);
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  text += 'Z';
  return text;
}

}  // namespace calmhand::desktop
