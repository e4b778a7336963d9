// Placeholder until the WebView2 window lands: reports the runtime missing,
// so the program runs without its window.
#include "calmhand/shell/webview2.hpp"

namespace calmhand::shell {

Result<std::unique_ptr<Backend>> make_webview2_backend(WebView2Options) {
  return fail(Error::other("the WebView2 window is not built into this program"));
}

}  // namespace calmhand::shell
