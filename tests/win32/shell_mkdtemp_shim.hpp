#pragma once
// mkdtemp for the shared temporary-folder fixture on Windows, where the C
// runtime has none: the trailing "XXXXXX" becomes a fresh name made from
// the process, a counter and the clock; an existing folder is tried again.
#ifdef _WIN32
#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

inline char* mkdtemp(char* pattern) {
  static volatile LONG counter = 0;
  const std::size_t len = std::strlen(pattern);
  if (len < 6 || std::strcmp(pattern + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long v = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
                           static_cast<unsigned long long>(::InterlockedIncrement(&counter)) * 2654435761ull ^
                           ::GetTickCount64();
    for (std::size_t i = 0; i < 6; ++i) {
      pattern[len - 6 + i] = digits[v % 36];
      v /= 36;
    }
    if (::_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
#endif
