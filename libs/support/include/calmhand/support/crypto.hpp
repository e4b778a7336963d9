#pragma once
// Digests and encodings (SHA-256 through OpenSSL on Linux, BCrypt on
// Windows; base64 is portable); in calmhand::support_net.

#include <string>
#include <string_view>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Standard base64 with padding (RFC 4648 section 4).
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

}  // namespace calmhand
