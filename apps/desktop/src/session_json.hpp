#pragma once
// Compact free JSON for session lines and the upload's metadata. Text held
// in std::string may not be valid UTF-8; such a value cannot be serialised
// and is reported as an error instead of being written.

#include <string>

#include <nlohmann/json.hpp>

#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

Result<void> append_session_json(std::string& out, const nlohmann::json& value);

}  // namespace calmhand::desktop
