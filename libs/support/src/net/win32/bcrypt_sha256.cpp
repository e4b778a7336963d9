// SHA-256 through BCrypt (Windows); the Linux build uses OpenSSL.

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "calmhand/support/crypto.hpp"

namespace calmhand {
namespace {

[[noreturn]] void broken(const char* what) {
  // Only fails when the system's crypto provider itself is broken.
  std::fprintf(stderr, "calmhand: SHA-256 failed: %s\n", what);
  std::abort();
}

}  // namespace

std::string sha256_hex(ByteView bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) broken("no provider");
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) < 0) broken("no hash object");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data() + done)), chunk, 0) < 0) {
      broken("hashing");
    }
    done += chunk;
  }
  UCHAR digest[32];
  if (BCryptFinishHash(hash, digest, sizeof digest, 0) < 0) broken("finishing");
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (UCHAR b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace calmhand
