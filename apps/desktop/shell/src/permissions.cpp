/*
 * Decides whether a command sent by a page may run, and splits its key into plug-in and command.
 * check() is the way in: it parses the key, asks resolve() which grants fit the calling window,
 * web view and origin, and turns the result into a route that is either refused or open to a
 * plug-in or app command. The grants come from a map by command key, which for_main_window() fills
 * from the fixed table below. Window labels, web view labels and remote URLs are all compared
 * through GlobPattern, compiled once and then matched many times. The maps and the app-command
 * flag sit behind one mutex, which resolve() and check() each take for themselves.
 */
#include "calmhand/shell/permissions.hpp"

#include <algorithm>
#include <array>

#include "calmhand/shell/config.hpp"

namespace calmhand::shell {

// Splits the pattern into two lists of equal length: the characters, and whether each was escaped.
// matches() needs the second list to tell a wildcard from the same character meant literally: `\*`
// becomes the single entry '*' marked literal and matches only a star.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // A backslash must have a character after it; without this test the read below would run
      // past the end of the pattern.
      if (i + 1 == pattern.size()) return fail(Error::invalid_input("dangling '\\' at the end of the pattern"));
      g.chars_.push_back(pattern[++i]);
      g.literal_.push_back(true);
    } else {
      g.chars_.push_back(c);
      g.literal_.push_back(false);
    }
  }
  return g;
}

// The whole text must match, not just a part of it. Comparison goes byte by byte and heeds case,
// so "?" stands for one byte, not for one character of several bytes.
bool GlobPattern::matches(std::string_view text) const {
  // Iterative matching with one back-track point for the last "*".
  std::size_t p = 0, t = 0;
  // npos means no "*" has been met yet, so a mismatch is final.
  std::size_t star = std::string::npos, star_t = 0;
  while (t < text.size()) {
    // The wildcard test has to come before the comparison below: with pattern "*" and text "*a",
    // the star would otherwise be used up as an ordinary character and the "a" left unmatched.
    if (p < chars_.size() && !literal_[p] && chars_[p] == '*') {
      // The star first takes nothing; star_t marks where the text after it begins.
      star = p++;
      star_t = t;
    } else if (p < chars_.size() && ((!literal_[p] && chars_[p] == '?') || chars_[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // The last star takes one more byte and the rest of the pattern is tried again. For "a*bc"
      // on "abbc", the star first takes nothing and "c" fails against the second "b"; it then
      // takes the first "b" and "bc" fits. Going back to an earlier star is never needed, as the
      // last one can take anything an earlier one could.
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < chars_.size() && !literal_[p] && chars_[p] == '*') ++p;
  // Pattern left over after the trailing stars means the text ended too soon: "main*" matches
  // "main", "main?" does not.
  return p == chars_.size();
}

namespace {

// The keys the window "main" is granted: the defaults of every core
// plug-in (menu and tray reached twice), the notification defaults, and
// show, hide, set_focus and unminimize of the window plug-in.
constexpr std::array<AllowedKey, 112> kMainWindowKeys{{
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1},
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1},
    {"plugin:event|unlisten", 1},
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    {"plugin:menu|append", 2},
    {"plugin:menu|create_default", 2},
    {"plugin:menu|get", 2},
    {"plugin:menu|insert", 2},
    {"plugin:menu|is_checked", 2},
    {"plugin:menu|is_enabled", 2},
    {"plugin:menu|items", 2},
    {"plugin:menu|new", 2},
    {"plugin:menu|popup", 2},
    {"plugin:menu|prepend", 2},
    {"plugin:menu|remove", 2},
    {"plugin:menu|remove_at", 2},
    {"plugin:menu|set_accelerator", 2},
    {"plugin:menu|set_as_app_menu", 2},
    {"plugin:menu|set_as_help_menu_for_nsapp", 2},
    {"plugin:menu|set_as_window_menu", 2},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 2},
    {"plugin:menu|set_checked", 2},
    {"plugin:menu|set_enabled", 2},
    {"plugin:menu|set_icon", 2},
    {"plugin:menu|set_text", 2},
    {"plugin:menu|text", 2},
    {"plugin:notification|batch", 1},
    {"plugin:notification|cancel", 1},
    {"plugin:notification|check_permissions", 1},
    {"plugin:notification|create_channel", 1},
    {"plugin:notification|delete_channel", 1},
    {"plugin:notification|get_active", 1},
    {"plugin:notification|get_pending", 1},
    {"plugin:notification|is_permission_granted", 1},
    {"plugin:notification|list_channels", 1},
    {"plugin:notification|notify", 1},
    {"plugin:notification|permission_state", 1},
    {"plugin:notification|register_action_types", 1},
    {"plugin:notification|register_listener", 1},
    {"plugin:notification|remove_active", 1},
    {"plugin:notification|request_permission", 1},
    {"plugin:notification|show", 1},
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    {"plugin:resources|close", 1},
    {"plugin:tray|get_by_id", 2},
    {"plugin:tray|new", 2},
    {"plugin:tray|remove_by_id", 2},
    {"plugin:tray|set_icon", 2},
    {"plugin:tray|set_icon_as_template", 2},
    {"plugin:tray|set_icon_with_as_template", 2},
    {"plugin:tray|set_menu", 2},
    {"plugin:tray|set_show_menu_on_left_click", 2},
    {"plugin:tray|set_temp_dir_path", 2},
    {"plugin:tray|set_title", 2},
    {"plugin:tray|set_tooltip", 2},
    {"plugin:tray|set_visible", 2},
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    {"plugin:window|activity_name", 1},
    {"plugin:window|available_monitors", 1},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|hide", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1},
    {"plugin:window|is_fullscreen", 1},
    {"plugin:window|is_maximizable", 1},
    {"plugin:window|is_maximized", 1},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1},
    {"plugin:window|is_resizable", 1},
    {"plugin:window|is_visible", 1},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|scene_identifier", 1},
    {"plugin:window|set_focus", 1},
    {"plugin:window|show", 1},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1},
    {"plugin:window|unminimize", 1},
}};

// The shell's channel-data command (large payloads fetched by the page);
// exempt from the allow-list for local and remote pages alike.
constexpr std::string_view kChannelDataCommand = "plugin:__channel__|fetch";

// An empty list matches nothing, so a grant naming neither windows nor web views never applies.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

// The span points at the constant table, so it stays valid for the whole run.
std::span<const AllowedKey> main_window_allowed_keys() { return kMainWindowKeys; }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Builds grants for local pages only; a remote page finds none here.
Result<CommandAuthority> CommandAuthority::for_main_window() {
  GrantMap allowed;
  for (const auto& entry : kMainWindowKeys) {
    auto& grants = allowed[std::string(entry.key)];
    // A key with a count of 2, such as "plugin:menu|append", gets two equal grants, and resolve()
    // then returns both.
    for (std::size_t i = 0; i < entry.grants; ++i) {
      auto pattern = GlobPattern::compile(kMainWindowLabel);
      if (!pattern) return fail(Error::other("window pattern `main`: " + pattern.error().message));
      CommandGrant grant;
      grant.local = true;
      grant.windows.push_back(std::move(*pattern));
      grants.push_back(std::move(grant));
    }
  }
  // Nothing is denied, and the false flag lets local pages call app commands without a grant.
  return CommandAuthority(std::move(allowed), {}, false);
}

CommandAuthority::CommandAuthority(GrantMap allowed, GrantMap denied, bool app_command_permissions)
    : allowed_(std::move(allowed)), denied_(std::move(denied)), app_command_permissions_(app_command_permissions) {}

// Written out because a mutex cannot be moved: the new object starts with its own. The other
// object's mutex is not taken, so no other thread may be using it during the move.
CommandAuthority::CommandAuthority(CommandAuthority&& other) noexcept
    : allowed_(std::move(other.allowed_)),
      denied_(std::move(other.denied_)),
      app_command_permissions_(other.app_command_permissions_) {}

// Returns copies of the fitting grants, so the caller can use them after the lock is released. A
// result that is present holds at least one grant.
std::optional<std::vector<CommandGrant>> CommandAuthority::resolve(std::string_view key, std::string_view window,
                                                                   std::string_view webview,
                                                                   const Origin& origin) const {
  std::lock_guard lock(mutex_);
  // A denied key yields no grants, whatever the window or origin and even if it is also in the
  // allowed map.
  if (denied_.find(key) != denied_.end()) return std::nullopt;
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : it->second) {
    // A local grant serves local pages only, and a remote grant only remote pages whose URL
    // matches. A remote grant without a pattern matches no page.
    const bool context_ok = grant.local ? origin.local
                                        : (!origin.local && grant.remote_pattern && grant.remote_pattern->matches(origin.url));
    if (!context_ok) continue;
    // Either label is enough: a grant for the window covers the web views inside it.
    if (any_matches(grant.webviews, webview) || any_matches(grant.windows, window)) kept.push_back(grant);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The route carries the parsed names even when refused. An accepted route says the call is
// permitted, not that such a command exists.
CommandRoute CommandAuthority::check(std::string_view key, std::string_view window, std::string_view webview,
                                     const Origin& origin) const {
  constexpr std::string_view kPrefix = "plugin:";
  const bool is_plugin = key.substr(0, kPrefix.size()) == kPrefix;
  CommandRoute route;
  if (is_plugin) {
    std::string_view rest = key.substr(kPrefix.size());
    // Splits at the first bar: "plugin:window|show" gives plug-in "window" and command "show".
    // Without a bar, the whole rest is the plug-in and the command stays empty.
    auto bar = rest.find('|');
    route.plugin = std::string(rest.substr(0, bar));
    route.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  } else {
    route.command = std::string(key);
  }
  bool app_flag = false;
  {
    // The inner block releases the lock before resolve() takes the same mutex.
    std::lock_guard lock(mutex_);
    app_flag = app_command_permissions_;
  }
  auto grants = resolve(key, window, webview, origin);
  // Only an app command from a local page, with the flag off, passes without a grant. Plug-in
  // commands and remote pages need one.
  const bool needs_grant = is_plugin || app_flag || !origin.local;
  if (needs_grant && key != kChannelDataCommand && !grants) {
    route.kind = CommandRoute::Kind::refused;
    route.error = "Command " + std::string(key) + " not allowed by ACL";
    return route;
  }
  route.kind = is_plugin ? CommandRoute::Kind::plugin : CommandRoute::Kind::app;
  // Stays empty for a call that passed without a grant.
  if (grants) route.grants = std::move(*grants);
  return route;
}

}  // namespace calmhand::shell
