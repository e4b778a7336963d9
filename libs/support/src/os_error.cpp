// The portable half of turning a system error code into an Error; the
// code's own text comes from the platform's file seam (posix/, win32/).

#include "os_error.hpp"

namespace calmhand::detail {

Error os_error(int code, std::string_view context) {
  Error e = os_error(code);
  e.message = std::string(context) + ": " + e.message;
  return e;
}

}  // namespace calmhand::detail
