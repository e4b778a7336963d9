#pragma once
// What the WebView2 window decides, kept apart from its COM plumbing so it
// can be checked anywhere: the fixed origin the page is served on, how an
// engine address maps to the shell's own asset addresses, the response
// header block of a served file, and the bridge transport over web
// messages with its call/reply envelopes.
//
// WebView2 without custom scheme registration only intercepts ordinary
// schemes, so the page lives on "https://calmhand.localhost": every request
// to it is answered from the asset table by a web resource filter and never
// reaches the network. Inside the shell's core the page keeps its one asset
// origin ("calmhand://localhost"); the window translates before it asks.

#include <optional>
#include <string>
#include <string_view>

#include "calmhand/shell/assets.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::shell {

inline constexpr std::string_view kWebView2AssetOrigin = "https://calmhand.localhost";
// The web resource filter that sends every request of the origin to us.
inline constexpr std::string_view kWebView2ResourceFilter = "https://calmhand.localhost/*";

// True for an address on the WebView2 asset origin: the scheme and host
// exact (as the engine reports them, lower case, no port, no user part),
// then the end or "/".
bool is_webview2_asset_url(std::string_view url);

// The shell's address of an address on the WebView2 asset origin
// ("https://calmhand.localhost/x?y" -> "calmhand://localhost/x?y"); none for
// any other address.
std::optional<std::string> webview2_to_shell_url(std::string_view url);

// The request path to serve for an address on the origin: from the first
// "/" after the host up to "?" or "#", still percent-encoded ("/" when the
// address ends at the host); none for any other address.
std::optional<std::string> webview2_request_path(std::string_view url);

// The first address of a window whose configured page is `config_url`
// (an application path, "" or "index.html" style).
std::string webview2_start_url(std::string_view config_url);

// The reason phrase that goes with a status of a served file.
std::string_view http_reason_phrase(int status);

// The header block of a served file, one "Name: value" per line separated
// by "\n": Content-Type, then Content-Security-Policy when the answer has
// one. A value holding a line break or another control character is left
// out rather than allowed to start a header of its own.
std::string webview2_response_headers(const AssetResponse& response);

// The bridge's transport (a script expression, see PageHost::bridge_script):
// captures window.chrome.webview at document start, posts each message as
// a call envelope and resolves with the reply envelope whose call id is its
// own. Call ids carry a random token of the document, so a reply that
// arrives after a reload cannot answer a call of the new document.
std::string_view webview2_transport();

// The script added to every document: defines the bridge only in the
// top-level document of the asset origin (frames and other origins get
// nothing).
std::string webview2_document_script(std::string_view bridge_script);

// One web message of the transport: {"call": id, "message": text}.
struct WebMessageCall {
  std::string call;     // opaque id, echoed back with the reply
  std::string message;  // the bridge's message (JSON text)
};
// Strict: an object with both keys as strings, the id 1..64 characters of
// letters, digits, ":", "-" and "_".
Result<WebMessageCall> parse_web_message(std::string_view text);

// {"call": id, "reply": envelope}: the text posted back to the page.
std::string web_message_reply(std::string_view call, std::string_view reply_envelope);

}  // namespace calmhand::shell
