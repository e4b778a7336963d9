#include "calmhand/desktop/outbox/retention.hpp"

#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

std::string_view retention_name(Retention retention) {
  return retention == Retention::critical ? "critical" : "normal";
}

Result<void> write_retention_field(json::ObjectWriter& writer, Retention retention) {
  auto key = writer.key("retention");
  if (!key) return key;
  json::append_string(writer.out(), retention_name(retention));
  return {};
}

Result<void> read_retention(const json::Node& node, Retention& out) {
  if (node.type != json::Node::Type::string) return fail(json::invalid_type(node, "enum Retention"));
  if (node.string == "normal") {
    out = Retention::normal;
  } else if (node.string == "critical") {
    out = Retention::critical;
  } else {
    return fail(json::unknown_variant(node.string, {"normal", "critical"}));
  }
  return {};
}

}  // namespace calmhand::desktop
