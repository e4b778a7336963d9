#pragma once
// Errors are values: every fallible operation returns Result<T>.
// Exceptions stay inside containment boundaries (the hook procedure, a
// command, a background pass) and are turned into values there.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace calmhand {

// The kinds callers branch on. Everything else is `other`; the text is what
// the user or the diagnostic log sees.
enum class ErrorKind {
  not_found,
  invalid_input,
  storage_full,
  other,
  // A file that is there but cannot hold a record: larger than its reader's
  // limit, or not a regular file (a folder, a pipe). Readers treat it as
  // damaged, unlike a file they cannot open.
  unusable_file,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  static Error not_found(std::string text) { return {ErrorKind::not_found, std::move(text)}; }
  static Error invalid_input(std::string text) { return {ErrorKind::invalid_input, std::move(text)}; }
  static Error storage_full(std::string text) { return {ErrorKind::storage_full, std::move(text)}; }
  static Error unusable_file(std::string text) { return {ErrorKind::unusable_file, std::move(text)}; }
  static Error other(std::string text) { return {ErrorKind::other, std::move(text)}; }

  const std::string& text() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error from a function of any Result type.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return tl::unexpected<Error>(Error{kind, std::move(text)});
}

}  // namespace calmhand
