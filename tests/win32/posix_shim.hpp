#pragma once
// The few POSIX calls the shared test fixtures and suites use, for their
// Windows builds: a fresh temporary folder and setting the environment.
// Included ahead of those sources by tests/win32/CMakeLists.txt.

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Replaces the trailing "XXXXXX" with random letters until the folder can
// be created (creation fails when it exists, so no two callers share one).
inline char* mkdtemp(char* pattern) {
  std::string text(pattern);
  if (text.size() < 6 || text.compare(text.size() - 6, 6, "XXXXXX") != 0) return nullptr;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = text.size() - 6; i < text.size(); ++i) text[i] = kLetters[random() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(text, ec)) {
      text.copy(pattern, text.size());
      return pattern;
    }
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int /*overwrite*/) { return _putenv_s(name, value); }
// Paths are wide on Windows: a suite may hand one over as the value.
inline int setenv(const char* name, const wchar_t* value, int /*overwrite*/) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  return _wputenv_s(wide_name.c_str(), value);
}
// An empty value removes the variable on Windows.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// Windows has no named pipes in the file system: a suite that makes one
// fails that case, and its Wine run leaves the case out by name.
template <typename Char>
int mkfifo(const Char* /*path*/, int /*mode*/) {
  return -1;
}
