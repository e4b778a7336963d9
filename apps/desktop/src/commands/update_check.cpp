/*
 * Finds out whether a newer version exists and which page the user may be sent to. The check picks
 * an endpoint, fetches a small JSON answer, compares version triples and chooses an action
 * address; each failure on that path ends in the same "not available" result. Addresses from the
 * server and from the page both pass allow_update_url, which accepts only the download page or a
 * store product address.
 */
#include "calmhand/desktop/commands/update_check.hpp"

#include <limits>
#include <vector>

#include "calmhand/support/json.hpp"
#include "calmhand/support/service_host.hpp"
#include "calmhand/support/unicode_trim.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::desktop {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool is_product_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::uint64_t> parse_version_component(std::string_view text) {
  // A lone "0" is valid but "01" is not, so each number has a single spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 just fits,
    // giving the 64-bit maximum, while a digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = support::trim_unicode_white_space(text);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    auto part = parse_version_component(text.substr(0, dot));
    if (!part || parts.size() == 3) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

Result<RemoteVersionPayload> read_remote_version(std::string_view text) {
  RemoteVersionPayload p;
  auto ok = json::parse_object(text, "struct RemoteVersionPayload",
                               {
                                   json::required("latestVersion", p.latest_version),
                                   json::optional("windowsStoreUrl", p.windows_store_url),
                                   json::optional("downloadPageUrl", p.download_page_url),
                               });
  if (!ok) return fail(ok.error());
  return p;
}

UpdateCheckResult not_available(std::string_view current_version) {
  UpdateCheckResult r;
  r.current_version = std::string(current_version);
  return r;
}

std::string update_check_result_json(const UpdateCheckResult& r) {
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("available", r.available);
    w.field("currentVersion", r.current_version);
    w.field("latestVersion", r.latest_version);
    w.field("actionUrl", r.action_url);
    w.field("isStoreUrl", r.is_store_url);
  }
  return out;
}

std::string maker_download_page() { return "https://" + std::string(support::kServiceHost) + "/download"; }
std::string maker_version_endpoint() { return "https://" + std::string(support::kServiceHost) + "/api/version"; }

// The result is put together from the known constants, so the text passed in is never handed on as
// it came. Surrounding white space and one closing slash are tolerated.
std::optional<AllowedUpdateUrl> allow_update_url(std::string_view text) {
  text = support::trim_unicode_white_space(text);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text == maker_download_page()) return AllowedUpdateUrl{maker_download_page(), false};
  if (!starts_with(text, kStoreProductPrefix)) return std::nullopt;
  const std::string_view id = text.substr(kStoreProductPrefix.size());
  // Dots are legal inside an id, but "." and any ".." are refused because they act as path steps
  // in a URL. The character check below keeps out "/", "?", "#" and "%", so an id cannot add a
  // path, a query or an escape.
  if (id.empty() || id.size() > 64 || id == "." || id.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : id) {
    if (!is_product_id_char(c)) return std::nullopt;
  }
  return AllowedUpdateUrl{std::string(kStoreProductPrefix) + std::string(id), true};
}

UpdateCheckResult build_update_result(const RemoteVersionPayload& payload, std::string_view current_version) {
  const auto current = parse_version(current_version);
  const auto latest = parse_version(payload.latest_version);
  // An unreadable version on either side counts as no update, as does an equal or older one.
  if (!current || !latest || *latest <= *current) return not_available(current_version);
  std::optional<AllowedUpdateUrl> action;
  if (payload.windows_store_url) action = allow_update_url(*payload.windows_store_url);
  // A store address that was refused is treated like a missing one: the download page is tried
  // next, then the built-in page, so an available update has an address to open.
  if (!action && payload.download_page_url) action = allow_update_url(*payload.download_page_url);
  if (!action) action = AllowedUpdateUrl{maker_download_page(), false};
  UpdateCheckResult r;
  r.available = true;
  r.current_version = std::string(current_version);
  r.latest_version = std::string(support::trim_unicode_white_space(payload.latest_version));
  r.action_url = action->url;
  r.is_store_url = action->is_store;
  return r;
}

std::string version_endpoint(const std::optional<std::string>& override_value) {
  if (override_value && support::is_valid_utf8(*override_value)) {
    const std::string_view trimmed = support::trim_unicode_white_space(*override_value);
    if (starts_with(trimmed, "https://")) return std::string(trimmed);
  }
  return maker_version_endpoint();
}

UpdateCheckResult fetch_remote_version(HttpsClient& https, const std::optional<std::string>& override_value,
                                       std::string_view current_version) {
  const std::string endpoint = version_endpoint(override_value);
  auto answer = https.get(endpoint, {{"Accept", "application/json"}},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckTimeout),
                          kUpdateBodyLimit);
  if (!answer || answer->status >= 400) return not_available(current_version);
  // The address that finally answered can differ from the one asked for, so it has to be https as
  // well.
  if (!starts_with(support::trim_unicode_white_space(answer->final_url), "https://")) {
    return not_available(current_version);
  }
  // A body past the limit is dropped before any parsing.
  if (answer->body_over_limit) return not_available(current_version);
  auto payload = read_remote_version(answer->body);
  if (!payload) return not_available(current_version);
  return build_update_result(*payload, current_version);
}

Result<void> open_update_url(std::string_view text, const std::function<bool(std::string_view url)>& open) {
  const auto allowed = allow_update_url(text);
  if (!allowed) return fail(Error::invalid_input("invalid_update_url"));
  // The opener gets the rebuilt address, not the caller's text. An empty opener and one that
  // returns false give the same error.
  if (!open || !open(allowed->url)) return fail(Error::other("shell_execute_failed"));
  return {};
}

}  // namespace calmhand::desktop
