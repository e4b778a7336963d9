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

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/shell/assets.hpp"
#include "calmhand/shell/failure_budget.hpp"
#include "calmhand/support/clock.hpp"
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

// ------------------------------------------------------------ the installed runtime
//
// Without WebView2Loader.dll beside the program, the window finds the
// installed (Evergreen) runtime itself, the way the runtime's updater
// registers it: a client key named by the runtime's GUID, per machine
// (read in the 32-bit registry view, where a 64-bit Windows keeps it) and
// per user, taken in that order. The key's "pv" is the installed version
// and "location" the folder that holds one folder per version; the updater
// also keeps the versioned folder itself as "EBWebView" of its client state
// key, used when the client key lacks either value.

inline constexpr std::string_view kWebView2RuntimeGuid = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kWebView2ClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kWebView2ClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The client library of the x64 runtime, under its versioned folder.
inline constexpr std::string_view kWebView2ClientLibrary = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The oldest runtime the window is built for: the first release of the
// interfaces it takes without asking (later ones are each queried).
inline constexpr std::string_view kWebView2OldestVersion = "86.0.616.0";

enum class WebView2Scope { machine, user };

// The values one registration holds; an empty text is a missing value.
struct WebView2Registration {
  std::string pv;         // "pv" of the client key
  std::string location;   // "location" of the client key
  std::string ebwebview;  // "EBWebView" of the client state key
};

// The runtime library chosen: its full path, version and registration.
struct WebView2Client {
  std::string library;
  std::string version;
  WebView2Scope scope = WebView2Scope::machine;
};

// A runtime version: four dot-separated decimal numbers, each below 2^32
// ("120.0.2210.91"). None for anything else ("0.0.0.0" parses: an
// uninstalled runtime leaves it behind, and it is older than any we take).
std::optional<std::array<std::uint32_t, 4>> parse_webview2_version(std::string_view text);

// True when the version parses and is not older than kWebView2OldestVersion.
bool is_supported_webview2_version(std::string_view text);

// The versioned folder a registration names, with its version, or why it
// names none (one clause, for the diagnostic line). Only an absolute folder
// ("C:\..." or "\\server\...") and a parsed version are taken: the path is
// never built from text that could climb out of the runtime's folder.
Result<std::pair<std::string, std::string>> webview2_runtime_folder(const WebView2Registration& registration);

// Picks the runtime library: the machine registration first, then the
// user's; within one, the first of its folder, version and library that is
// missing or unusable ends that registration. `exists` answers for a full
// path (a folder or a file). The error names each registration's failed
// step, or says that none is registered.
Result<WebView2Client> choose_webview2_client(const std::optional<WebView2Registration>& machine,
                                              const std::optional<WebView2Registration>& user,
                                              const std::function<bool(const std::string& path)>& exists);

// ------------------------------------------------------------ a failed browser process
//
// The engine reports a process of the view that ended or stopped answering.
// The page lives in the browser process and the renderer: when either is
// gone the view shows nothing until it is made again. Other processes (GPU,
// utilities, a frame's renderer) are restarted by the engine itself, and
// the page goes on.
//
// A renderer that stops answering (a long script, a busy system) is
// reported again every few seconds for as long as it stays so, and nothing
// is reported when it answers again. It is given time: the page is
// reloaded only when the reports have gone on past a bound, and the whole
// hang costs one recovery however many reports it makes.

// The engine's process kinds, by their numbers.
inline constexpr int kWebView2BrowserProcessExited = 0;
inline constexpr int kWebView2RenderProcessExited = 1;
inline constexpr int kWebView2RenderProcessUnresponsive = 2;

// How long a renderer may go on being reported unresponsive before its page
// is reloaded: long enough for a busy system or a slow moment to pass (a
// reload loses what the page held, a half-written feedback form among it),
// short enough that a frozen window is back within a minute.
inline constexpr std::uint64_t kWebView2HangBoundUs = 30'000'000;
// A report this long after the one before starts a new hang: the engine
// repeats its report every few seconds while the renderer stays hung, so a
// silence this long means it answered in between.
inline constexpr std::uint64_t kWebView2HangGapUs = 60'000'000;

// The recovery budget: the one every window's view has (failure_budget.hpp).
inline constexpr int kWebView2FailureLimit = kViewFailureLimit;
inline constexpr std::uint64_t kWebView2RecoveryPeriodUs = kViewRecoveryPeriodUs;

// After a browser process ends, its data folder is released only once all
// of its processes are gone, so a new environment asked for at once may be
// refused. A refused one is asked for again after each of these delays
// (7.5 s in all, on the system's clock); one refused still is one more
// failure of the budget, and the budget decides whether the tries start
// over or the window is given up.
inline constexpr std::array<std::uint32_t, 4> kWebView2EnvironmentRetryMs = {500, 1000, 2000, 4000};

enum class WebView2Recovery {
  none,              // the engine recovers by itself
  wait,              // the renderer is hung, not yet past the bound; or a
                     // refused environment is asked for again later
  reload_page,       // the renderer stayed hung past the bound: reload
  recreate_view,     // a new controller from the same environment, then "/"
  recreate_browser,  // a new environment and controller, then "/"
  give_up,           // no window for the rest of the run
};

// What comes of a refused environment of a browser made again: it is asked
// for again after `delay_ms` (`wait`: a try of the same round;
// `recreate_browser`: every try of the round was refused, one more failure
// was counted, and the tries start over), or the window is given up.
struct WebView2EnvironmentRetry {
  WebView2Recovery action = WebView2Recovery::wait;
  std::uint32_t delay_ms = 0;
};

// One view's hang: the reports of an unresponsive renderer since it last
// showed it answers. A new view starts with none.
struct WebView2Hang {
  std::optional<std::uint64_t> since_us;  // the first report of this hang
  std::uint64_t last_us = 0;              // the latest report
  // The page answered (ran a script, sent a message): the hang is over.
  void answered() { since_us.reset(); }
};

// The recoveries of one run, on the monotonic clock it is given.
class WebView2Recoveries {
 public:
  explicit WebView2Recoveries(const Clock& clock) : clock_(clock) {}

  // What to do about a failed process of `kind` reported by the current
  // view whose hang is `hang`. A recovery it answers (reload, a view or
  // browser made again) is counted; give_up for the failure that would
  // reach kWebView2FailureLimit within the period.
  WebView2Recovery on_process_failed(int kind, WebView2Hang& hang);

  // The environment of a browser made again was refused on every try: one
  // more failure, with the answer recreate_browser (its tries start over)
  // or give_up.
  WebView2Recovery on_browser_not_made();

  // The environment of a browser made again was refused: the next try of
  // the round, after the round's next delay, or once the delays are spent
  // one more failure (on_browser_not_made) and, unless that gives the
  // window up, a new round whose first try comes after the first delay.
  WebView2EnvironmentRetry on_environment_refused();
  // A browser is made again, or its environment was made: the next refusal
  // starts a round from the first delay.
  void start_environment_round() { environment_refusals_ = 0; }
  // Refusals of the current round so far.
  std::size_t environment_refusals() const { return environment_refusals_; }

  // Recoveries counted within the period up to now: its failures so far,
  // each of which had one.
  int recent() const { return budget_.recent(); }

 private:
  // Counts one more failure that wants `wanted`, or answers give_up.
  WebView2Recovery count(WebView2Recovery wanted) {
    return budget_.take() ? wanted : WebView2Recovery::give_up;
  }

  const Clock& clock_;
  FailureBudget budget_{clock_, kWebView2FailureLimit, kWebView2RecoveryPeriodUs};
  std::size_t environment_refusals_ = 0;
};

}  // namespace calmhand::shell
