/*
 * Serialises into a local string first, so an exception part-way leaves the caller's text as it
 * was.
 */
#include "sessions/session_json.hpp"

#include <exception>

#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

Result<void> append_session_json(std::string& out, const nlohmann::json& value) {
  std::string text;
  try {
    json::append_value(text, value);
  } catch (const std::exception& e) {
    return fail(Error::other(e.what()));
  }
  out += text;
  return {};
}

}  // namespace calmhand::desktop
