#pragma once
// Compact free JSON for session lines and the upload's metadata, in the
// project's float and string forms (text that is not valid UTF-8 is written
// with replacement characters). A failure of the serialiser is an error of
// kind other and nothing is appended.

#include <string>

#include <nlohmann/json.hpp>

#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

Result<void> append_session_json(std::string& out, const nlohmann::json& value);

}  // namespace calmhand::desktop
