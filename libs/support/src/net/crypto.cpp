// SHA-256 through OpenSSL's EVP interface (Linux); base64 is in base64.cpp.

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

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

}  // namespace calmhand
