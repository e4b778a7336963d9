// The command permissions of the window "main": the allow-list follows from
// the catalogue of the shell's plug-ins, and the check answers each page
// request with the route or the exact refusal text.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "calmhand/shell/permissions.hpp"

namespace calmhand::shell {
namespace {

// ------------------------------------------------ the catalogue, as data

struct Manifest {
  // Bare names without a plug-in: "set_icon" stands in the menu, tray and window manifests, so a
  // name means something only together with its manifest key.
  std::vector<std::string> defaults;  // commands whose allow- permission is in the default set
  std::vector<std::string> further;   // commands outside it
};

// Nothing here is taken from the code under test, so a command missing from the compiled table
// shows up as a difference. A name added to `defaults` widens the expected grant; one added to
// `further` only raises the total.
std::map<std::string, Manifest> catalogue() {
  return {
      {"core:app",
       {{"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
         "supports_multiple_windows"},
        {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
         "set_app_theme", "set_dock_visibility"}}},
      {"core:event", {{"listen", "unlisten", "emit", "emit_to"}, {}}},
      {"core:image", {{"new", "from_bytes", "from_path", "rgba", "size"}, {}}},
      {"core:menu",
       {{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
         "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
         "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
        {}}},
      {"core:path",
       {{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {}}},
      {"core:resources", {{"close"}, {}}},
      {"core:tray",
       {{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
         "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
        {}}},
      {"core:webview",
       {{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
         "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
         "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}}},
      {"core:window",
       {{"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
         "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
         "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
         "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
         "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
        {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
         "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
         "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
         "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
         "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
         "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
         "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
         "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
         "toggle_maximize", "unmaximize", "unminimize"}}},
      {"notification",
       {{"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
         "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
         "list_channels", "delete_channel", "create_channel", "permission_state"},
        {}}},
  };
}

// Gives the form that page requests use: "core:window" and "show" become "plugin:window|show",
// while "notification" has no prefix to lose and becomes "plugin:notification|show".
std::string command_key(const std::string& manifest, const std::string& command) {
  const std::string plugin = manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
  return "plugin:" + plugin + "|" + command;
}

// The grant of "main": the core default (all nine core defaults), menu and
// tray defaults again, the notification default, and four window commands.
std::map<std::string, std::size_t> resolve_main_grant() {
  const auto cat = catalogue();
  // The value is how many times a key was granted. Menu and tray defaults are added twice below,
  // so "plugin:tray|new" ends at 2 and "plugin:path|join" at 1.
  std::map<std::string, std::size_t> grants;
  auto add_default = [&](const std::string& key) {
    // at() throws on a key the catalogue lacks, so a misspelt manifest fails the test and does not
    // quietly grant nothing. A new map entry starts at 0 before the increment.
    for (const auto& c : cat.at(key).defaults) ++grants[command_key(key, c)];
  };
  for (const char* core : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                           "core:resources", "core:menu", "core:tray"})
    add_default(core);
  add_default("core:menu");
  add_default("core:tray");
  add_default("notification");
  // These four stand in the `further` list of core:window, so each is a new key with one grant.
  for (const char* c : {"show", "hide", "set_focus", "unminimize"}) ++grants[command_key("core:window", c)];
  return grants;
}

// Counts per manifest, so a name that two plug-ins share, such as register_listener, counts twice:
// 108 default commands and 71 further ones.
TEST(Catalogue, HoldsTheCountsOfEachManifest) {
  std::size_t commands = 0;
  for (const auto& [key, m] : catalogue()) commands += m.defaults.size() + m.further.size();
  EXPECT_EQ(commands, 179u);  // 358 permissions: an allow- and a deny- each
}

TEST(AllowList, IsExactlyTheResolutionOfTheMainGrant) {
  const auto expected = resolve_main_grant();
  // The nine core defaults hold 92 commands, notification 16, and the four window commands make
  // 112; the second grant of menu and tray adds no key.
  EXPECT_EQ(expected.size(), 112u);
  std::map<std::string, std::size_t> compiled;
  for (const auto& k : main_window_allowed_keys()) compiled[std::string(k.key)] = k.grants;
  // Comparing whole maps catches a missing key, an extra one and a wrong count alike.
  EXPECT_EQ(compiled, expected);

  auto authority = CommandAuthority::for_main_window();
  ASSERT_TRUE(authority);
  std::size_t patterns = 0, doubles = 0;
  for (const auto& [key, grants] : authority->allowed()) {
    EXPECT_EQ(grants.size(), expected.at(key)) << key;
    doubles += grants.size() == 2;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local);
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
      ++patterns;
    }
  }
  EXPECT_EQ(authority->allowed().size(), 112u);
  // 22 menu and 12 tray commands are granted twice, 34 in all; 112 keys plus those 34 second
  // grants give the 146 patterns.
  EXPECT_EQ(doubles, 34u);
  EXPECT_EQ(patterns, 146u);
}

TEST(CommandCheck, RoutesOrRefusesEachRequest) {
  auto authority = CommandAuthority::for_main_window();
  ASSERT_TRUE(authority);
  using K = CommandRoute::Kind;
  // `detail` is compared with route.error for a refused case and with route.command otherwise. A
  // plug-in command is expected without its plug-in, so "plugin:tray|new" gives "new".
  struct Case {
    std::string key;
    std::string window;
    Origin origin;
    K kind;
    std::string detail;  // plug-in command, app command, or error text
  };
  const Origin local = Origin::local_page();
  const Origin remote = Origin::remote("https://example.com/");
  // The refused rows cover a command outside the grant, an unknown plug-in, another window label
  // and a remote page. A name without "plugin:" is an application command, which a local page may
  // call without a grant and from another window; that holds for "set_enabled" too, though menu
  // and window have a command of that name.
  const std::vector<Case> cases = {
      {"plugin:event|listen", "main", local, K::plugin, "listen"},
      {"plugin:event|unlisten", "main", local, K::plugin, "unlisten"},
      {"plugin:window|show", "main", local, K::plugin, "show"},
      {"plugin:window|hide", "main", local, K::plugin, "hide"},
      {"plugin:window|set_focus", "main", local, K::plugin, "set_focus"},
      {"plugin:window|unminimize", "main", local, K::plugin, "unminimize"},
      {"plugin:tray|new", "main", local, K::plugin, "new"},
      {"plugin:window|close", "main", local, K::refused, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title", "main", local, K::refused, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|minimize", "main", local, K::refused, "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:webview|create_webview", "main", local, K::refused,
       "Command plugin:webview|create_webview not allowed by ACL"},
      {"plugin:app|app_hide", "main", local, K::refused, "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:nosuch|thing", "main", local, K::refused, "Command plugin:nosuch|thing not allowed by ACL"},
      {"plugin:event|listen", "other", local, K::refused, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "main", remote, K::refused, "Command plugin:event|listen not allowed by ACL"},
      {"get_app_info", "main", local, K::app, "get_app_info"},
      {"set_enabled", "other", local, K::app, "set_enabled"},
      {"anything_at_all", "main", local, K::app, "anything_at_all"},
      {"get_app_info", "main", remote, K::refused, "Command get_app_info not allowed by ACL"},
      {"set_enabled", "main", remote, K::refused, "Command set_enabled not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window + (c.origin.local ? " (local)" : " (remote)"));
    // The grants name no webview, so an arbitrary label must not change the answer: a window match
    // is enough.
    auto route = authority->check(c.key, c.window, "whatever-webview", c.origin);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == K::refused) {
      EXPECT_EQ(route.error, c.detail);
    } else {
      EXPECT_EQ(route.command, c.detail);
    }
    if (c.kind == K::plugin) {
      // Among the allowed rows only "plugin:tray|new" contains "|new", and the tray default is
      // granted twice, so its route carries two grants and the others one.
      EXPECT_EQ(route.grants.size(), c.key.find("|new") != std::string::npos ? 2u : 1u);
    }
  }
}

// Builds an authority by hand, since the main window's grants are all local ones and would not
// show the remote rule.
TEST(CommandCheck, DeniedKeysAndRemoteGrantsFollowTheirPatterns) {
  auto main_pattern = GlobPattern::compile("main");
  auto remote_pattern = GlobPattern::compile("https://*.example.com/*");
  ASSERT_TRUE(main_pattern && remote_pattern);
  CommandGrant remote_grant;
  // A grant that is not local covers only pages whose address fits remote_pattern, so the local
  // page below is refused.
  remote_grant.local = false;
  remote_grant.remote_pattern = *remote_pattern;
  remote_grant.windows.push_back(*main_pattern);
  GrantMap allowed{{"plugin:x|a", {remote_grant}}, {"plugin:x|b", {remote_grant}}};
  // The denied entry has an empty grant list: the key alone is enough to refuse, even though
  // "plugin:x|b" has the same grant as "plugin:x|a".
  GrantMap denied{{"plugin:x|b", {}}};
  // `true` puts application commands under permissions, which the last check relies on; the main
  // window's authority lets them through for a local page.
  CommandAuthority authority(std::move(allowed), std::move(denied), true);
  EXPECT_TRUE(authority.resolve("plugin:x|a", "main", "", Origin::remote("https://app.example.com/page")));
  EXPECT_FALSE(authority.resolve("plugin:x|a", "main", "", Origin::remote("https://evil.test/page")));
  EXPECT_FALSE(authority.resolve("plugin:x|a", "main", "", Origin::local_page()));
  EXPECT_FALSE(authority.resolve("plugin:x|b", "main", "", Origin::remote("https://app.example.com/page")));
  // With application commands under permissions, a local program command
  // needs a grant too.
  EXPECT_EQ(authority.check("get_app_info", "main", "", Origin::local_page()).error,
            "Command get_app_info not allowed by ACL");
}

TEST(GlobPattern, MatchesLabels) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // A pattern must cover the whole text, and case counts. A star takes a run of characters, the
  // empty one too; a question mark stands for one character; a backslash makes the next one
  // literal, so "\\*" in the source is the pattern \* and matches a star but not "x". "a*b*c"
  // fails on "aXbY" because nothing is left for the final c.
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "Main", false},
                                         {"main", "main2", false},
                                         {"ma*", "main", true},
                                         {"*n", "main", true},
                                         {"m?in", "main", true},
                                         {"*", "", true},
                                         {"a*b*c", "aXbYc", true},
                                         {"a*b*c", "aXbY", false},
                                         {"\\*", "*", true},
                                         {"\\*", "x", false}}) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // The backslash at the end has nothing to escape, so the pattern does not compile.
  EXPECT_FALSE(GlobPattern::compile("main\\"));
}

}  // namespace
}  // namespace calmhand::shell
