#pragma once
// The update check and the update page. The page asks whether a newer
// release exists; the answer names the one address it may offer, and
// opening the page later passes the same allow-check again, so the page
// can only ever open what the check could have offered: the maker's
// download page or a Microsoft Store product page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/support/https.hpp"

namespace calmhand::desktop {

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Digits only, no leading zero unless exactly "0", within 64 bits.
std::optional<std::uint64_t> parse_version_component(std::string_view text);
// Three components joined by ".", white space around the whole allowed.
std::optional<VersionTriple> parse_version(std::string_view text);

// What the version endpoint answers.
struct RemoteVersionPayload {
  std::string latest_version;
  std::optional<std::string> windows_store_url;
  std::optional<std::string> download_page_url;
};
// Strict: "latestVersion" required as a string, the two addresses string
// or null, a repeated key or anything after the object refused.
Result<RemoteVersionPayload> read_remote_version(std::string_view text);

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> action_url;
  bool is_store_url = false;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};
UpdateCheckResult not_available(std::string_view current_version);
// The five keys in their fixed order.
std::string update_check_result_json(const UpdateCheckResult& result);

// An address the page may open: canonical text and whether it is a store page.
struct AllowedUpdateUrl {
  std::string url;
  bool is_store = false;
  friend bool operator==(const AllowedUpdateUrl&, const AllowedUpdateUrl&) = default;
};
std::optional<AllowedUpdateUrl> allow_update_url(std::string_view text);

// "https://<service host>/download" and "https://<service host>/api/version".
std::string maker_download_page();
std::string maker_version_endpoint();
// The Microsoft Store's product page prefix.
inline constexpr std::string_view kStoreProductPrefix = "https://apps.microsoft.com/detail/";

UpdateCheckResult build_update_result(const RemoteVersionPayload& payload, std::string_view current_version);

// The endpoint: CALMHAND_VERSION_URL when it is valid text that begins with
// "https://" once trimmed, else the maker's.
std::string version_endpoint(const std::optional<std::string>& override_value);

inline constexpr std::size_t kUpdateBodyLimit = 4096;
inline constexpr std::chrono::seconds kUpdateCheckTimeout{10};

// The blocking check. Never fails: every road that finds no newer version,
// errors included, gives the not-available result; nothing is logged.
UpdateCheckResult fetch_remote_version(HttpsClient& https, const std::optional<std::string>& override_value,
                                       std::string_view current_version);

// Opens the canonical form of an allowed address with `open` (the system's
// URL opener; true when it took the request). Errors: "invalid_update_url",
// "shell_execute_failed".
Result<void> open_update_url(std::string_view text, const std::function<bool(std::string_view url)>& open);

}  // namespace calmhand::desktop
