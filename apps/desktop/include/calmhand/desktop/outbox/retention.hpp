#pragma once
// The delivery class of a queued record: critical records are delivered
// first and pruned last.

#include <cstdint>
#include <string_view>

#include "calmhand/support/result.hpp"

namespace calmhand::json {
class ObjectWriter;
struct Node;
}  // namespace calmhand::json

namespace calmhand::desktop {

enum class Retention : std::uint8_t { normal = 0, critical = 1 };

std::string_view retention_name(Retention retention);

// Writes "retention":"normal"/"critical" into an open object (with the ","
// when it is not the first field). Fails only when the object is closed.
Result<void> write_retention_field(json::ObjectWriter& writer, Retention retention);

// "normal" or "critical"; anything else is an unknown-variant error.
Result<void> read_retention(const json::Node& node, Retention& out);

}  // namespace calmhand::desktop
