// The HTTPS seam on libcurl: one easy handle per request, so a client can
// be shared by threads.

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "calmhand/support/https.hpp"
#include "https_texts.hpp"

namespace calmhand {
namespace {

using detail::connect_prefix;
using detail::other_prefix;
using detail::refused_url_prefix;
using detail::timeout_prefix;
using detail::tls_prefix;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error transport_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(" (") + detail + ")";
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::other(std::string(connect_prefix) + text);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::other(std::string(timeout_prefix) + text);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Error::other(std::string(tls_prefix) + text);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Error::invalid_input(std::string(refused_url_prefix) + text);
    default:
      return Error::other(std::string(other_prefix) + text);
  }
}

// Response bodies of POST and DELETE are never kept: reading and dropping
// them lets the connection finish cleanly.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A GET's body, kept up to its limit; past it the transfer is cut.
struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool over_limit = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  const std::size_t room = sink->limit - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    sink->over_limit = true;
    return 0;  // stops the transfer (a write error, told apart below)
  }
  sink->body->append(data, n);
  return n;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Result<void> add_header(Handle& h, std::string_view name, std::string_view value) {
  if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string_view::npos) {
    return fail(Error::invalid_input("invalid request header `" + std::string(name) + "`"));
  }
  std::string line = std::string(name) + ": " + std::string(value);
  // An empty value needs curl's "name;" form, or curl drops the header.
  if (value.empty()) line = std::string(name) + ";";
  curl_slist* next = curl_slist_append(h.headers, line.c_str());
  if (next == nullptr) return fail(Error::other("out of memory building request headers"));
  h.headers = next;
  return {};
}

// GET only: where the body goes, and the address of the final answer.
struct GetParts {
  BodySink sink;
  std::string* final_url = nullptr;
};

// GET follows at most this many redirects.
constexpr long kMaxGetRedirects = 5;

Result<HttpResponse> perform(const std::optional<std::filesystem::path>& ca_file, const std::string& url,
                             const char* method, const std::string* content_type, ByteView body,
                             const HttpHeaders& headers, std::chrono::milliseconds timeout,
                             GetParts* get = nullptr) {
  if (!is_https_url(url)) {
    return fail(Error::invalid_input(std::string(refused_url_prefix) + "only https URLs are allowed"));
  }
  init_curl_once();
  Handle h;
  if (h.curl == nullptr) return fail(Error::other(std::string(other_prefix) + "could not create a request"));

  if (content_type != nullptr) {
    if (auto ok = add_header(h, "Content-Type", *content_type); !ok) return fail(ok.error());
  }
  for (const auto& [name, value] : headers) {
    if (auto ok = add_header(h, name, value); !ok) return fail(ok.error());
  }
  // No "Expect: 100-continue" round trip before larger bodies. "Expect:"
  // (colon, no value) removes curl's own header; "Expect;" would send an
  // empty Expect header instead, which a strict server may answer with 417.
  curl_slist* no_expect = curl_slist_append(h.headers, "Expect:");
  if (no_expect == nullptr) return fail(Error::other("out of memory building request headers"));
  h.headers = no_expect;

  // 0 means "no time-out" to libcurl: never let a caller's 0 become that.
  const long timeout_ms = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 1, std::numeric_limits<long>::max()));
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    const std::string ca = ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());  // copied by libcurl
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (get != nullptr) {
    // Redirects stay on https (REDIR_PROTOCOLS above): a plain-http target
    // is refused before anything is sent to it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxGetRedirects);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &get->sink);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The length is given explicitly: bodies may contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
  } else if (get != nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (content_type != nullptr) {
      // A body on another method: curl sends it like a POST body under the
      // custom method name.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  }

  const CURLcode code = curl_easy_perform(c);
  const bool cut_at_limit = get != nullptr && code == CURLE_WRITE_ERROR && get->sink.over_limit;
  if (code != CURLE_OK && !cut_at_limit) return fail(transport_error(code, error_buffer));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (get != nullptr) {
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) *get->final_url = effective;
  }
  return HttpResponse{static_cast<int>(status)};
}

}  // namespace

CurlHttpsClient::CurlHttpsClient() { init_curl_once(); }

CurlHttpsClient::CurlHttpsClient(std::filesystem::path test_ca_file) : ca_file_(std::move(test_ca_file)) {
  init_curl_once();
}

Result<HttpResponse> CurlHttpsClient::post(const std::string& url, const std::string& content_type, ByteView body,
                                           const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return perform(ca_file_, url, "POST", &content_type, body, headers, timeout);
}

Result<HttpGetResponse> CurlHttpsClient::get(const std::string& url, const HttpHeaders& headers,
                                             std::chrono::milliseconds timeout, std::size_t body_limit) {
  HttpGetResponse response;
  GetParts parts{BodySink{&response.body, body_limit, false}, &response.final_url};
  auto done = perform(ca_file_, url, "GET", nullptr, {}, headers, timeout, &parts);
  if (!done) return fail(done.error());
  response.status = done->status;
  response.body_over_limit = parts.sink.over_limit;
  return response;
}

Result<HttpResponse> CurlHttpsClient::del(const std::string& url, const HttpHeaders& headers,
                                          std::chrono::milliseconds timeout) {
  return perform(ca_file_, url, "DELETE", nullptr, {}, headers, timeout);
}

Result<HttpResponse> CurlHttpsClient::del_with_body(const std::string& url, const std::string& content_type,
                                                    ByteView body, const HttpHeaders& headers,
                                                    std::chrono::milliseconds timeout) {
  return perform(ca_file_, url, "DELETE", &content_type, body, headers, timeout);
}

}  // namespace calmhand
