/*
 * Decides what happens to the main window when it is closed and when the program is launched
 * again. Closing hides it and gives a notice the first time, so the program goes on in the
 * background; a second launch either asks the running instance to quit or brings the window back.
 * Both handlers read the registered DesktopHost and go on without it if there is none.
 */
#include "calmhand/desktop/program/window_rules.hpp"

#include "calmhand/desktop/program/desktop_host.hpp"
#include "calmhand/desktop/program/program.hpp"
#include "calmhand/platform-windows/control.hpp"

namespace calmhand::desktop {

// With a hotkey text of "Ctrl+Q", the result is the hotkey wording followed by "Ctrl+Q" and a full
// stop.
std::string close_notice_body(const std::optional<std::string>& quit_hotkey) {
  if (!quit_hotkey) return std::string(kCloseNoticeBody);
  return std::string(kCloseNoticeBodyWithHotkey) + *quit_hotkey + ".";
}

// The flag is shared, so copies of the handler count as one and do not each show a notice.
shell::WindowEventHandler make_window_event_handler(std::shared_ptr<std::atomic<std::uint8_t>> notice_shown) {
  return [notice_shown](shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    event.prevent_close();
    const shell::AppHandle app = window.app();
    // The program has one window: whichever asked, "main" is hidden.
    hide_main_window(app);
    // exchange returns the old value: the first close reads 0 and goes on, later ones read 1 and
    // stop here. Being atomic, it lets just one of two simultaneous closes through.
    if (notice_shown->exchange(1) != 0) return;
    std::optional<std::string> hotkey;
    if (auto host = app.state().try_get<DesktopHost>(); host && host->quit_hotkey_text) {
      // The text is copied under the lock, which is released before notify is called. A poisoned
      // lock leaves the notice without a hotkey.
      auto text = host->quit_hotkey_text->lock();
      if (!text.poisoned()) hotkey = *text;
    }
    // Shown once or not at all: a failure is not retried.
    (void)app.notify(kCloseNoticeTitle, close_notice_body(hotkey));
  };
}

// For a quit, the stop request to the host comes before the exit request to the loop. If the loop
// cannot take it, cleanup_and_exit ends the program instead.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
  if (has_quit_switch(argv)) {
    if (auto host = app.state().try_get<DesktopHost>()) {
      host::HostControl& control = host->runtime && host->runtime->control != nullptr ? *host->runtime->control
                                                                                        : host::process_host_control();
      control.request(control.stop_requested, 1);
    }
    if (app.request_exit(0) == shell::ExitRequest::not_delivered) app.cleanup_and_exit(0);
    return;
  }
  if (has_minimized_switch(argv)) return;
  show_main_window(app);
}

}  // namespace calmhand::desktop
