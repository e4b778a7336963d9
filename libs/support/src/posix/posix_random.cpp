// Random bytes from the kernel's CSPRNG.

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "calmhand/support/uuid.hpp"

namespace calmhand {

// Fills the whole span from getrandom, going on after short or interrupted calls; any other
// failure aborts the process, so no caller continues with a partly filled buffer.
void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("calmhand: the system's random generator failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace calmhand
