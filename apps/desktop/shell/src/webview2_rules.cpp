/*
 * Holds the decisions behind hosting the shell in WebView2: which addresses are the shell's own,
 * what headers and scripts a page gets, which runtime is loaded and what follows a failed process.
 * A page's call leaves through the transport script as an envelope, is checked and split by
 * parse_web_message, and is answered by web_message_reply under the same call id. The runtime
 * choice turns a registration into a folder and version, then tests the version and the files,
 * machine before user. Recovery is the part with state: a count of refused environments, plus a
 * hang record the caller passes in.
 */
#include "calmhand/shell/webview2_rules.hpp"

#include "calmhand/shell/backend.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::shell {

namespace {

// The part of an address after the origin, when it is on the origin.
std::optional<std::string_view> after_origin(std::string_view url) {
  // An address shorter than the origin gives a shorter piece here, so it simply compares unequal.
  // The comparison is exact, letter case included.
  if (url.substr(0, kWebView2AssetOrigin.size()) != kWebView2AssetOrigin) return std::nullopt;
  std::string_view rest = url.substr(kWebView2AssetOrigin.size());
  // Anything but the end or a path (a port, "@", a longer host name) is
  // another origin.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // Empty for the bare origin, otherwise a path with its query and fragment: after the origin,
  // "/a?b" is returned whole, while ":8080/a" was refused above.
  return rest;
}

// A line break inside a value would start another header in the block, so every control character
// is refused, tab included.
bool is_clean_header_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Covers the ids the transport makes: two base-36 words joined by "-", then ":" and a counter, as
// in "1k3f-9zz:12".
bool is_call_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_';
}

// Posts each message as {"call", "message"} and resolves with the reply of
// the same call. Everything it needs is taken at document start, before
// any script of the page runs; the envelope has no prototype, so a toJSON
// that a page adds to Object.prototype never sees the message.
constexpr std::string_view kTransport =
    "(function () {\n"
    "  const view = window.chrome && window.chrome.webview;\n"
    "  if (!view) return function () { return Promise.reject('the shell bridge is unavailable'); };\n"
    "  const post = view.postMessage.bind(view);\n"
    "  const parse = JSON.parse;\n"
    "  const stringify = JSON.stringify;\n"
    "  const bare = Object.create;\n"
    "  const words = new Uint32Array(2);\n"
    "  crypto.getRandomValues(words);\n"
    "  const page = words[0].toString(36) + '-' + words[1].toString(36);\n"
    "  const pending = new Map();\n"
    "  let next = 1;\n"
    "  view.addEventListener('message', function (event) {\n"
    "    if (typeof event.data !== 'string') return;\n"
    "    let answer;\n"
    "    try { answer = parse(event.data); } catch (e) { return; }\n"
    "    if (!answer || typeof answer.call !== 'string' || typeof answer.reply !== 'string') return;\n"
    "    const resolve = pending.get(answer.call);\n"
    "    if (!resolve) return;\n"
    "    pending.delete(answer.call);\n"
    "    resolve(answer.reply);\n"
    "  });\n"
    "  return function (text) {\n"
    "    const call = page + ':' + String(next++);\n"
    "    return new Promise(function (resolve) {\n"
    "      pending.set(call, resolve);\n"
    "      const envelope = bare(null);\n"
    "      envelope.call = call;\n"
    "      envelope.message = text;\n"
    "      post(stringify(envelope));\n"
    "    });\n"
    "  };\n"
    "})()";

}  // namespace

bool is_webview2_asset_url(std::string_view url) { return after_origin(url).has_value(); }

// Only the origin is exchanged; path, query and fragment are carried over unchanged, and an
// address on another origin gives no result.
std::optional<std::string> webview2_to_shell_url(std::string_view url) {
  auto rest = after_origin(url);
  if (!rest) return std::nullopt;
  return std::string(kAssetOrigin) + std::string(*rest);
}

std::optional<std::string> webview2_request_path(std::string_view url) {
  auto rest = after_origin(url);
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  // Cuts at whichever mark comes first, so "/a?b#c" and "/a#c?b" both become "/a". Percent escapes
  // are left as they are.
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  // Reached only for the bare origin, because after_origin refuses a query or fragment that
  // follows it without a slash.
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string webview2_start_url(std::string_view config_url) {
  std::string url(kWebView2AssetOrigin);
  // "index.html" and "/index.html" give the same address, and an empty setting gives the root.
  if (config_url.empty() || config_url.front() != '/') url.push_back('/');
  url.append(config_url);
  return url;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    // A status without its own phrase still gets one: 206 becomes "OK", 302 becomes "Error".
    default: return status >= 200 && status < 300 ? "OK" : "Error";
  }
}

std::string webview2_response_headers(const AssetResponse& response) {
  std::string block;
  // A header with a refused value is left out whole. The line break goes between headers, so the
  // block neither starts nor ends with one.
  auto add = [&](std::string_view name, std::string_view value) {
    if (!is_clean_header_value(value)) return;
    if (!block.empty()) block.push_back('\n');
    block.append(name).append(": ").append(value);
  };
  add("Content-Type", response.media_type.empty() ? std::string_view("application/octet-stream")
                                                  : std::string_view(response.media_type));
  if (response.content_security_policy) add("Content-Security-Policy", *response.content_security_policy);
  return block;
}

std::string_view webview2_transport() { return kTransport; }

// The wrapping function keeps the bridge's declarations out of the page's globals and lets the two
// tests return early, so the bridge runs only in the top window and on the asset origin.
std::string webview2_document_script(std::string_view bridge_script) {
  std::string origin_literal;
  // Written as a JSON string, which JavaScript reads as a quoted literal.
  json::append_string(origin_literal, kWebView2AssetOrigin);
  std::string script;
  script.append("(function () {\n");
  script.append("  if (window !== window.top) return;\n");
  script.append("  if (window.location.origin !== ").append(origin_literal).append(") return;\n");
  script.append(bridge_script);
  // The line break comes first so that a bridge script ending in a line comment cannot swallow the
  // closing bracket.
  script.append("\n})();\n");
  return script;
}

// Accepts the envelope that the transport posts. Fields other than the two are ignored, and
// nothing is returned until both have been checked.
Result<WebMessageCall> parse_web_message(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(Error::invalid_input("the web message is not an object"));
  auto call = value->find("call");
  auto message = value->find("message");
  // Pointers to the texts themselves: no conversion that could throw.
  const auto* call_text = call == value->end() ? nullptr : call->get_ptr<const std::string*>();
  // A field of another type gives null, so a numeric "call" is reported just like an absent one.
  const auto* message_text = message == value->end() ? nullptr : message->get_ptr<const std::string*>();
  if (!call_text) return fail(Error::invalid_input("the web message has no call id"));
  if (!message_text) return fail(Error::invalid_input("the web message has no message"));
  // Copies both texts, since the pointers lead into the parsed value, which dies with this
  // function.
  WebMessageCall out{*call_text, *message_text};
  // The transport's own ids stay well within this: at most seven characters for each word, two
  // separators and the counter.
  if (out.call.empty() || out.call.size() > 64) return fail(Error::invalid_input("the call id has a bad length"));
  for (char c : out.call)
    if (!is_call_id_char(c)) return fail(Error::invalid_input("the call id has a bad character"));
  return out;
}

// The reply travels as a JSON string inside the JSON object, because the transport drops an answer
// whose "reply" is not a string. The call id must be the one received, or no pending promise is
// found.
std::string web_message_reply(std::string_view call, std::string_view reply_envelope) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("call", call);
  w.field("reply", reply_envelope);
  w.close();
  return out;
}

std::optional<std::array<std::uint32_t, 4>> parse_webview2_version(std::string_view text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
      // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
      // 4294967295 passes and 4294967296 is refused.
      if (value > 0xffffffffu) return std::nullopt;
      ++at;
    }
    if (at == start) return std::nullopt;
    parts[i] = static_cast<std::uint32_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return parts;
}

bool is_supported_webview2_version(std::string_view text) {
  const auto version = parse_webview2_version(text);
  const auto oldest = parse_webview2_version(kWebView2OldestVersion);
  return version && oldest && *version >= *oldest;
}

namespace {

bool is_absolute_windows_path(std::string_view path) {
  // The separator is required because "C:folder" is relative to the current folder of that drive.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  // Admits "\\server\share" but not paths that begin with "\\?".
  const bool unc = path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\' && path[2] != '?';
  return drive || unc;
}

// "a\b\" and "a\b" alike become "a\b\" + name.
std::string join_windows_path(std::string folder, std::string_view name) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
  folder.append(name);
  return folder;
}

// The last component of a folder path, trailing separators left out.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view scope_name(WebView2Scope scope) {
  return scope == WebView2Scope::machine ? "per machine" : "per user";
}

}  // namespace

Result<std::pair<std::string, std::string>> webview2_runtime_folder(const WebView2Registration& registration) {
  std::string folder;
  std::string version;
  if (!registration.location.empty() && !registration.pv.empty()) {
    if (!is_absolute_windows_path(registration.location))
      return fail(Error::invalid_input("its location \"" + registration.location + "\" is not an absolute folder"));
    version = registration.pv;
    if (!parse_webview2_version(version))
      return fail(Error::invalid_input("its version \"" + version + "\" is not a version"));
    folder = join_windows_path(registration.location, version);
  } else if (!registration.ebwebview.empty()) {
    if (!is_absolute_windows_path(registration.ebwebview))
      return fail(Error::invalid_input("its folder \"" + registration.ebwebview + "\" is not an absolute folder"));
    version = std::string(last_component(registration.ebwebview));
    if (!parse_webview2_version(version))
      return fail(Error::invalid_input("its folder \"" + registration.ebwebview + "\" is not named by a version"));
    folder = registration.ebwebview;
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  } else if (registration.pv.empty() && registration.ebwebview.empty()) {
    return fail(Error::not_found("it has no version"));
  } else {
    // Here there is a pv but neither a location nor an ebwebview.
    return fail(Error::not_found("it has no location"));
  }
  return std::pair{std::move(folder), std::move(version)};
}

// Returns the first usable registration. The reasons for passing over the others are gathered, so
// that a failure explains each registration that was tried.
Result<WebView2Client> choose_webview2_client(const std::optional<WebView2Registration>& machine,
                                              const std::optional<WebView2Registration>& user,
                                              const std::function<bool(const std::string& path)>& exists) {
  std::string why;
  const std::pair<WebView2Scope, const std::optional<WebView2Registration>*> order[] = {
      {WebView2Scope::machine, &machine}, {WebView2Scope::user, &user}};
  for (const auto& [scope, registration] : order) {
    if (!*registration) continue;
    // A lambda, so that each failed test can return its reason and the loop still goes on to the
    // next scope.
    auto step = [&]() -> Result<WebView2Client> {
      auto found = webview2_runtime_folder(**registration);
      if (!found) return fail(found.error());
      auto& [folder, version] = *found;
      if (!is_supported_webview2_version(version))
        return fail(Error::invalid_input("its version " + version + " is older than " +
                                         std::string(kWebView2OldestVersion)));
      if (!exists(folder)) return fail(Error::not_found("its folder " + folder + " is missing"));
      std::string library = join_windows_path(folder, kWebView2ClientLibrary);
      if (!exists(library)) return fail(Error::not_found("its library " + library + " is missing"));
      // Both names refer into `found`, so the version is moved out only here, after the last
      // message that needs it.
      return WebView2Client{std::move(library), std::move(version), scope};
    }();
    if (step) return step;
    if (!why.empty()) why.append("; ");
    why.append("the WebView2 runtime registered ").append(scope_name(scope)).append(" cannot be used: ");
    why.append(step.error().message);
  }
  // An empty text means that neither registration was present, since each one that fails adds its
  // reason.
  if (why.empty()) return fail(Error::not_found("the WebView2 runtime is not installed (no registration)"));
  return fail(Error::not_found(why));
}

namespace {

// Microseconds from `earlier` to `now` on a clock that never goes back; 0
// if it did.
std::uint64_t since(std::uint64_t now, std::uint64_t earlier) { return now > earlier ? now - earlier : 0; }

}  // namespace

// Picks the recovery for one failure report. Only repeated reports of an unresponsive page build
// on each other: with a bound of 10 and a gap of 6, reports at 0, 5 and 10 give wait, wait and
// then a reload.
WebView2Recovery WebView2Recoveries::on_process_failed(int kind, WebView2Hang& hang) {
  const std::uint64_t now = clock_.monotonic_us();
  WebView2Recovery wanted = WebView2Recovery::none;
  switch (kind) {
    case kWebView2BrowserProcessExited: wanted = WebView2Recovery::recreate_browser; break;
    case kWebView2RenderProcessExited: wanted = WebView2Recovery::recreate_view; break;
    case kWebView2RenderProcessUnresponsive: {
      // A silence longer than the gap means the page recovered in between, so the hang is timed
      // afresh from this report.
      if (!hang.since_us || since(now, hang.last_us) > kWebView2HangGapUs) hang.since_us = now;
      hang.last_us = now;
      // Returns before the record is cleared and before count(), so the hang keeps its start and
      // waiting is not counted as a recovery.
      if (since(now, *hang.since_us) < kWebView2HangBoundUs) return WebView2Recovery::wait;
      wanted = WebView2Recovery::reload_page;
      break;
    }
    default: return WebView2Recovery::none;
  }
  // Whatever the view reports after this is a new story.
  hang.answered();
  return count(wanted);
}

WebView2Recovery WebView2Recoveries::on_browser_not_made() {
  return count(WebView2Recovery::recreate_browser);
}

// Each refusal takes the next delay from the table. Once all are used, the next refusal is handled
// as a browser that could not be made, and the table starts over: with three delays, the fourth
// refusal does this and carries the first delay.
WebView2EnvironmentRetry WebView2Recoveries::on_environment_refused() {
  if (environment_refusals_ < kWebView2EnvironmentRetryMs.size())
    return {WebView2Recovery::wait, kWebView2EnvironmentRetryMs[environment_refusals_++]};
  environment_refusals_ = 0;
  return {on_browser_not_made(), kWebView2EnvironmentRetryMs.front()};
}

}  // namespace calmhand::shell
