#pragma once
// The tray: a notification-area icon with a tooltip and an image drawn from
// pixels, the popup menu of six items, and the reports of chosen items and
// icon clicks, collected by the host loop at its next pass.
//
// The icon belongs to a hidden top-level window. It has to be top-level: a
// message-only window never sees the shell's "TaskbarCreated" broadcast, and
// on that broadcast (Explorer restarted) the icon is added again with its
// current tooltip and image, or the state display and the quit item would be
// gone for the rest of the run.
//
// The icon asks for the version-4 behaviour of the notification area: the
// menu opens on its context-menu event (a right click, or Shift+F10 and the
// menu key on the keyboard), after the button's release, so the menu's modal
// loop never swallows a release the host acts on; a left click is the
// host's own (it opens the window). Without version 4 the menu opens on the
// right button's release.
//
// The same window carries the host loop's messages (its timers, its wake,
// its hotkeys): a menu's modal loop dispatches window messages but drops
// those posted to no window, so the emergency quit and the control tick keep
// working while the menu is open.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/tray.hpp"
#include "calmhand/platform-windows/win_api.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {

// The six menu items, by the identity the menu reports when one is chosen.
enum class TrayItem : std::uint8_t {
  open = 1,
  status = 2,
  steadying = 3,
  precision = 4,
  feedback = 5,
  quit = 6,
};

inline constexpr std::string_view kOpenItemText = "Open CalmHand";
inline constexpr std::string_view kSteadyingItemText = "Steadying on";
inline constexpr std::string_view kPrecisionItemText = "Precision hold (Alt)";
inline constexpr std::string_view kFeedbackItemText = "Send feedback\u2026";
inline constexpr std::string_view kQuitItemText = "Quit CalmHand";

// An item's look: text, whether it can be chosen, and its check mark (check
// items only).
struct TrayMenuItem {
  TrayItem id;
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;  // none: a normal item
};

// The items as the host creates them at start-up.
struct TrayMenuItems {
  TrayMenuItem open_item;
  TrayMenuItem status_item;
  TrayMenuItem steadying_item;
  TrayMenuItem precision_item;
  TrayMenuItem feedback_item;
  TrayMenuItem quit_item;

  // "Steadying on" carries the pause hotkey after a tab until the host finds
  // it taken; the check mark follows the stored enabled flag.
  static TrayMenuItems initial(bool steadying_enabled);
};

// The notification-area callback message of the tray window.
inline constexpr std::uint32_t kTrayCallbackMessage = msg::kApp + 2;
inline constexpr std::uint32_t kTrayIconId = 1;
inline constexpr std::u16string_view kTrayWindowClass = u"CalmHandTrayHost";

enum class TrayButton : std::uint8_t { left, right, middle };

// What the pointer did on the icon.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, pointer_moved };
  Kind kind = Kind::click;
  TrayButton button = TrayButton::left;
  bool pressed = false;  // click: press or release
  friend bool operator==(const TrayIconEvent&, const TrayIconEvent&) = default;
};

// How long a refused first add of the icon is retried (the shell may not be
// ready yet at logon), and how often.
struct TrayAddRetry {
  std::uint32_t window_ms = 5'000;
  std::uint32_t interval_ms = 250;
};

// Waits this long on the calling thread, handling the messages that arrive
// meanwhile. Start-up uses it between tries to add the icon.
using StartupWait = std::function<void(std::uint32_t ms)>;
// The wait for the host thread: a one-off thread timer and its WM_TIMER,
// dispatching other messages and keeping a quit message for the loop.
StartupWait message_wait(WinApi& api);

// Draws the icon image for a colour; "icon: " and the platform's error text
// when the platform refuses it.
tl::expected<IconHandle, std::string> draw_tray_icon(WinApi& api, TrayColour colour);

class TrayIcon {
 public:
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Menu, icon image and notification-area icon, in this order. Failures:
  // "menu: ...", "icon: ..." or "tray: ..."; everything built so far is
  // released again.
  static tl::expected<std::unique_ptr<TrayIcon>, std::string> create(WinApi& api, const TrayMenuItems& items,
                                                                     TrayColour colour, std::uint8_t state,
                                                                     const TrayAddRetry& retry,
                                                                     const StartupWait& wait);

  // Changes of the items; false when the platform refused.
  bool set_item_text(TrayItem item, std::string_view text);
  bool set_item_checked(TrayItem item, bool checked);
  bool set_tooltip(std::string_view text);
  // A balloon of the icon with the information symbol; the texts are cut
  // to the balloon's field sizes. False when the shell refused it.
  bool show_balloon(std::string_view title, std::string_view body);
  // Takes ownership of the image (drawn in `colour`); the previous one is
  // destroyed.
  bool set_image(IconHandle image, TrayColour colour);

  // Timer, wake and hotkey messages of the window go to `handler`, also
  // while a menu is open.
  void set_loop_handler(std::function<void(std::uint32_t message, WParam wparam, LParam lparam)> handler);
  // Whether the shell took the version-4 behaviour.
  bool version4() const;

  // Reports collected since the last call, oldest first.
  std::deque<TrayIconEvent> take_icon_events();
  std::deque<TrayItem> take_menu_choices();

  // Looks, for tests and the simulated-desktop runner.
  const std::string& tooltip() const;
  const TrayMenuItem& item(TrayItem id) const;
  TrayColour colour_shown() const;
  WindowHandle window() const;
  // How often the icon was added again after the shell restarted.
  std::uint32_t re_adds() const;

  struct Inner;

 private:
  explicit TrayIcon(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace calmhand::host
