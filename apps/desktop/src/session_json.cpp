/*
 * Serialises into a scratch string and checks it before appending, so a failure leaves the
 * caller's out as it was and a half-written value never reaches it.
 */
#include "session_json.hpp"

#include <exception>

#include "calmhand/support/json.hpp"
#include "session_utf8.hpp"

namespace calmhand::desktop {

Result<void> append_session_json(std::string& out, const nlohmann::json& value) {
  std::string text;
  try {
    json::append_value(text, value);
  } catch (const std::exception& e) {
    return fail(Error::other(e.what()));
  }
  if (!utf8::is_valid(text)) return fail(Error::other("JSON text is not valid UTF-8"));
  out += text;
  return {};
}

}  // namespace calmhand::desktop
