#pragma once
// The configuration compiled into the program: identity, the one window
// "main", the content security policy and the package information. Only the
// fields something reads exist; every value is a constant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/support/result.hpp"

namespace calmhand::shell {

inline constexpr std::string_view kIdentifier = "app.calmhand.desktop";
inline constexpr std::string_view kProductName = "CalmHand";
inline constexpr std::string_view kVersionText = "0.4.4";
inline constexpr std::string_view kMainWindowLabel = "main";
// Read as an address while the context is built; the running program never
// talks to it (it belongs to the page's development tooling).
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// The policy as the configuration states it (167 bytes). Before a root
// document goes out it is completed with 'self' and the script hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
    "https://asset.localhost; font-src 'self' data:; connect-src ipc: http://ipc.localhost";

struct WindowConfig {
  std::string label;
  std::string title;
  // Logical pixels of the content area.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  // Created hidden; only the desktop side shows it.
  bool visible = false;
  // The page's keyboard zoom shortcuts do not zoom it.
  bool zoom_hotkeys = false;
  // The origin root: the page's router answers 404 for "/index.html".
  std::string url;
};

struct ShellConfig {
  std::string identifier;
  std::string product_name;
  WindowConfig main_window;
  std::string content_security_policy;
};

ShellConfig shell_config();

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // after "-", empty when absent
  std::string build_metadata;  // after "+", empty when absent
  bool operator==(const SemVer&) const = default;
};

// Three decimal numbers separated by "." (no leading zeros), then an
// optional "-" pre-release and "+" build part of dot-separated
// alphanumeric identifiers.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// An address as far as the build checks it: "scheme://host[:port]/path".
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace calmhand::shell
