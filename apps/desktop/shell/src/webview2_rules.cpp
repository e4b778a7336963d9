#include "calmhand/shell/webview2_rules.hpp"

#include "calmhand/shell/backend.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::shell {

namespace {

// The part of an address after the origin, when it is on the origin.
std::optional<std::string_view> after_origin(std::string_view url) {
  if (url.substr(0, kWebView2AssetOrigin.size()) != kWebView2AssetOrigin) return std::nullopt;
  std::string_view rest = url.substr(kWebView2AssetOrigin.size());
  // Anything but the end or a path (a port, "@", a longer host name) is
  // another origin.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

bool is_clean_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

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

std::optional<std::string> webview2_to_shell_url(std::string_view url) {
  auto rest = after_origin(url);
  if (!rest) return std::nullopt;
  return std::string(kAssetOrigin) + std::string(*rest);
}

std::optional<std::string> webview2_request_path(std::string_view url) {
  auto rest = after_origin(url);
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string webview2_start_url(std::string_view config_url) {
  std::string url(kWebView2AssetOrigin);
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
    default: return status >= 200 && status < 300 ? "OK" : "Error";
  }
}

std::string webview2_response_headers(const AssetResponse& response) {
  std::string block;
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

std::string webview2_document_script(std::string_view bridge_script) {
  std::string origin_literal;
  json::append_string(origin_literal, kWebView2AssetOrigin);
  std::string script;
  script.append("(function () {\n");
  script.append("  if (window !== window.top) return;\n");
  script.append("  if (window.location.origin !== ").append(origin_literal).append(") return;\n");
  script.append(bridge_script);
  script.append("\n})();\n");
  return script;
}

Result<WebMessageCall> parse_web_message(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(Error::invalid_input("the web message is not an object"));
  auto call = value->find("call");
  auto message = value->find("message");
  if (call == value->end() || !call->is_string()) return fail(Error::invalid_input("the web message has no call id"));
  if (message == value->end() || !message->is_string())
    return fail(Error::invalid_input("the web message has no message"));
  WebMessageCall out{call->get<std::string>(), message->get<std::string>()};
  if (out.call.empty() || out.call.size() > 64) return fail(Error::invalid_input("the call id has a bad length"));
  for (char c : out.call)
    if (!is_call_id_char(c)) return fail(Error::invalid_input("the call id has a bad character"));
  return out;
}

std::string web_message_reply(std::string_view call, std::string_view reply_envelope) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("call", call);
  w.field("reply", reply_envelope);
  w.close();
  return out;
}

}  // namespace calmhand::shell
