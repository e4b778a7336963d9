#pragma once
// 128-bit identifiers: random version 4 values from the OS CSPRNG, parsed
// in the usual textual forms and always written as 36-character lower-case
// hyphenated text.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "calmhand/support/result.hpp"

namespace calmhand {

// Fills `out` from the operating system's cryptographic random generator
// (getrandom on Linux, BCryptGenRandom on Windows). Aborts the process if
// the generator fails: identifiers and tokens must never be predictable.
void random_bytes(std::span<std::byte> out);

class Uuid {
 public:
  using Octets = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

  // 16 random bytes with the version nibble set to 4 and the RFC 4122
  // variant bits (10).
  static Uuid random_v4();

  // Accepts, in upper, lower or mixed case hexadecimal:
  //   hyphenated   67e55044-10b1-426f-9247-bb680e5fe0c8
  //   simple       67e5504410b1426f9247bb680e5fe0c8
  //   braced       {67e55044-10b1-426f-9247-bb680e5fe0c8}
  //   URN          urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
  // Anything else is an invalid_input error whose text is the reason
  // (callers prefix it with "UUID parsing failed: ").
  static Result<Uuid> parse(std::string_view text);

  // 36 characters, lower case, groups 8-4-4-4-12.
  std::string to_string() const;

  const Octets& octets() const { return octets_; }
  std::uint8_t version() const { return static_cast<std::uint8_t>(octets_[6] >> 4); }
  bool is_nil() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Octets octets_{};
};

}  // namespace calmhand
