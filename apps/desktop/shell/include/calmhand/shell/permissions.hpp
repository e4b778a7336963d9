#pragma once
// Which shell commands a page may call. The allow-list of the window "main"
// is compiled in; the check also lets the program's own commands from the
// program's own page through. Built once with the context, never changed.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/support/result.hpp"

namespace calmhand::shell {

// A glob over labels: "*" any run, "?" one character, "\" escapes the next
// character. Compiled once; a pattern ending in a lone "\" does not compile.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  // The pattern with escapes resolved; `literal_[i]` tells whether a "*"
  // or "?" at i stands for itself.
  std::string chars_;
  std::vector<bool> literal_;
};

// Where a page came from, as the engine reports it (never as the message
// claims).
struct Origin {
  bool local = true;  // served from the shell's own asset origin
  std::string url;    // the page's address, for remote pages
  static Origin local_page() { return {true, {}}; }
  static Origin remote(std::string address) { return {false, std::move(address)}; }
};

struct CommandGrant {
  bool local = true;               // false: remote pages matching remote_pattern
  std::optional<GlobPattern> remote_pattern;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The plug-in keys granted to the window "main", in key order, with how many
// identical grants each holds (two for the menu and tray keys).
struct AllowedKey {
  std::string_view key;
  std::size_t grants;
};
std::span<const AllowedKey> main_window_allowed_keys();

// What the check decided for one request.
struct CommandRoute {
  enum class Kind { plugin, app, refused };
  Kind kind = Kind::refused;
  std::string plugin;   // for plugin: the name before "|"
  std::string command;  // plugin: the name after "|"; app: the whole name
  std::vector<CommandGrant> grants;
  std::string error;    // for refused: the text the page receives
};

class CommandAuthority {
 public:
  // The authority of this program: the allow-list above, nothing denied,
  // no scopes, application commands without permissions of their own.
  // Fails only when a window pattern does not compile.
  static Result<CommandAuthority> for_main_window();
  CommandAuthority(GrantMap allowed, GrantMap denied, bool app_command_permissions);

  CommandAuthority(CommandAuthority&& other) noexcept;
  CommandAuthority& operator=(CommandAuthority&&) = delete;

  // The grants that allow the call, or none.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view key, std::string_view window,
                                                   std::string_view webview, const Origin& origin) const;

  // The check of a page request whose invoke key was already verified:
  // routes a plug-in key to its plug-in, any other name to the program's
  // dispatcher, or refuses with "Command K not allowed by ACL".
  CommandRoute check(std::string_view key, std::string_view window, std::string_view webview,
                     const Origin& origin) const;

  const GrantMap& allowed() const { return allowed_; }

 private:
  mutable std::mutex mutex_;
  GrantMap allowed_;
  GrantMap denied_;
  bool app_command_permissions_ = false;
};

// "Command " + name + " not found".
std::string command_not_found(std::string_view name);

}  // namespace calmhand::shell
