// Digests and base64 through OpenSSL's EVP interface.

#include <openssl/evp.h>

#include <cstdlib>

#include "calmhand/support/crypto.hpp"

namespace calmhand {

std::string sha256_hex(ByteView bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails when OpenSSL itself is broken
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2u);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string base64_encode(ByteView bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // EVP_DecodeBlock is lenient about white space and padding; check the
  // strict form first.
  if (text.size() % 4 != 0) return fail(Error::invalid_input("invalid base64 length"));
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return fail(Error::invalid_input("invalid base64 padding"));
      ++padding;
    } else if (!alpha || padding > 0) {
      return fail(Error::invalid_input("invalid base64 character"));
    }
  }
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  // The bits of the last character that fall into the padding must be zero,
  // or two texts ("Zm9=" and "Zm8=") would decode to the same bytes.
  if (padding > 0) {
    const char last = text[text.size() - padding - 1];
    const auto sextet = [](char c) -> unsigned {
      if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
      if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
      if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
      return c == '+' ? 62u : 63u;
    };
    const unsigned unused_bits = padding == 1 ? 0x3u : 0xFu;
    if ((sextet(last) & unused_bits) != 0) return fail(Error::invalid_input("invalid base64 padding"));
  }
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return fail(Error::invalid_input("invalid base64"));
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace calmhand
