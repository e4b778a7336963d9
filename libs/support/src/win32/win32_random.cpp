// Random bytes from the system-preferred CSPRNG.

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "calmhand/support/uuid.hpp"

namespace calmhand {

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t left = out.size() - done;
    const ULONG chunk = left > 0x10000000u ? 0x10000000u : static_cast<ULONG>(left);
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      std::fputs("calmhand: the system's random generator failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace calmhand
