#pragma once
// What the desktop side needs of the running shell application, so that
// start-up, the status pump and the commands do not depend on a backend:
// page events, the exit request and the window "main".

#include <string_view>

#include <nlohmann/json.hpp>

namespace calmhand::desktop {

class AppPort {
 public:
  virtual ~AppPort() = default;
  // Sends an event to the page; false when it could not be sent.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same for a payload that is already JSON text (by default read
  // back into a value and sent with emit).
  virtual bool emit_json_text(std::string_view event, std::string_view payload_json);
  // Asks the event loop to end with `code`; false when it cannot be asked.
  virtual bool request_exit(int code) = 0;
  // When the loop cannot be asked: the shell's clean-up, then the end of
  // the process with `code` (by default only the end of the process).
  virtual void cleanup_and_exit(int code);
  // Show, unminimize and focus "main", each tried even after a failure.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
};

}  // namespace calmhand::desktop
