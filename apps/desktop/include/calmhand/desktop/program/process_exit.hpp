#pragma once
// Ends the process without running static destructors: detached threads
// still use process-wide objects, so none of them may be destroyed under
// those threads. Buffered output is flushed first.

#include <cstdio>
#include <cstdlib>

namespace calmhand::desktop {

[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
#if defined(_WIN32)
  // The Windows C runtime this build links has no quick_exit; _Exit skips
  // the same destructors and exit handlers.
  std::_Exit(code);
#else
  std::quick_exit(code);
#endif
}

}  // namespace calmhand::desktop
