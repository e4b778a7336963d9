#include "calmhand/desktop/program/app_port.hpp"

#include <cstdlib>

#include "calmhand/desktop/program/process_exit.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

bool AppPort::emit_json_text(std::string_view event, std::string_view payload_json) {
  // The bridge carries JSON values; a page reads objects by key, so the
  // writer's key order need not survive the trip.
  auto value = json::parse_value(payload_json);
  return value && emit(event, *value);
}

void AppPort::cleanup_and_exit(int code) { end_process(code); }

}  // namespace calmhand::desktop
