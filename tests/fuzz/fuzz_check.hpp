#pragma once
// A failed property ends the run with a message, which libFuzzer turns into
// a crash report with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define CALMHAND_FUZZ_CHECK(condition)                                                          \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)

inline std::string_view fuzz_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
