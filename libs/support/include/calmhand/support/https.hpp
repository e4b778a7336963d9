#pragma once
// The HTTPS seam: one request per call, a whole-request time-out, the
// response body discarded. Certificate and host-name checks are always on;
// a test CA can only be given through a client's test constructor. POST
// and DELETE never follow redirects: a 3xx is returned as the status.
// The interface and is_https_url are in calmhand::support; CurlHttpsClient
// is in calmhand::support_net (Linux), WinHttpsClient in the same library on
// Windows.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // the final HTTP status code
};

// The answer to a GET, after the redirects it followed.
struct HttpGetResponse {
  int status = 0;
  std::string final_url;  // the address that gave the final answer
  std::string body;       // decoded (gzip), at most the caller's limit
  // More bytes came than the limit allows; the transfer was cut there.
  bool body_over_limit = false;
};

// Why a request got no response. The error's text says what happened.
enum class TransportFailure {
  refused_url,     // not an https URL, or malformed: no request was made
  connect,         // connection refused or host unreachable, name lookup
  tls,             // handshake failed, untrusted certificate, wrong host name
  timeout,         // the whole-request time-out passed
  other,
};

// A transport failure is an Error of kind other (invalid_input for a refused
// URL) whose text starts with a fixed phrase per class ("refused URL: ",
// "connection failed: ", "TLS failed: ", "timed out: ", "request failed: ")
// followed by the detail; `transport_failure_of` recovers the class from an
// error made by a client.
TransportFailure transport_failure_of(const Error& error);

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;

  // POSTs `body` (any bytes, NULs included) with the given Content-Type and
  // extra headers. `timeout` bounds the whole request; it is clamped to at
  // least 1 ms.
  virtual Result<HttpResponse> post(const std::string& url, const std::string& content_type, ByteView body,
                                    const HttpHeaders& headers, std::chrono::milliseconds timeout) = 0;

  // Sends a DELETE without a body.
  virtual Result<HttpResponse> del(const std::string& url, const HttpHeaders& headers,
                                   std::chrono::milliseconds timeout) = 0;
  // A GET that follows at most 5 redirects, and only to https addresses;
  // offers gzip and decodes it; keeps at most `body_limit` bytes of the
  // body. Clients that have no use for GET keep this default, which
  // refuses the request.
  virtual Result<HttpGetResponse> get(const std::string& url, const HttpHeaders& headers,
                                      std::chrono::milliseconds timeout, std::size_t body_limit);

  // Sends a DELETE carrying a body (content type and bytes as for post),
  // for services that identify what to delete in the body. A client that
  // cannot send one answers a transport failure of class other, which
  // callers treat like any failed attempt.
  virtual Result<HttpResponse> del_with_body(const std::string& url, const std::string& content_type, ByteView body,
                                             const HttpHeaders& headers, std::chrono::milliseconds timeout);
};

// libcurl. Thread-safe: each call uses its own handle, so several threads
// may share one client.
class CurlHttpsClient final : public HttpsClient {
 public:
  CurlHttpsClient();
  // Test-only: trust exactly the CA certificates in this PEM file instead
  // of the system's store. Verification stays on.
  explicit CurlHttpsClient(std::filesystem::path test_ca_file);

  Result<HttpResponse> post(const std::string& url, const std::string& content_type, ByteView body,
                            const HttpHeaders& headers, std::chrono::milliseconds timeout) override;
  Result<HttpResponse> del(const std::string& url, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout) override;
  Result<HttpGetResponse> get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout,
                              std::size_t body_limit) override;
  Result<HttpResponse> del_with_body(const std::string& url, const std::string& content_type, ByteView body,
                                     const HttpHeaders& headers, std::chrono::milliseconds timeout) override;

 private:
  std::optional<std::filesystem::path> ca_file_;
};

#if defined(_WIN32)
// WinHTTP, with the same rules as CurlHttpsClient. Thread-safe: one
// session shared by all calls, one connection and request per call.
class WinHttpsClient final : public HttpsClient {
 public:
  WinHttpsClient();
  // Test-only: trust exactly the CA certificates in this PEM file instead
  // of the system's store. The server's chain is checked against them as
  // the only roots before anything is sent; every other check stays on.
  explicit WinHttpsClient(std::filesystem::path test_ca_file);
  ~WinHttpsClient() override;
  WinHttpsClient(const WinHttpsClient&) = delete;
  WinHttpsClient& operator=(const WinHttpsClient&) = delete;

  Result<HttpResponse> post(const std::string& url, const std::string& content_type, ByteView body,
                            const HttpHeaders& headers, std::chrono::milliseconds timeout) override;
  Result<HttpResponse> del(const std::string& url, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout) override;
  Result<HttpGetResponse> get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout,
                              std::size_t body_limit) override;
  Result<HttpResponse> del_with_body(const std::string& url, const std::string& content_type, ByteView body,
                                     const HttpHeaders& headers, std::chrono::milliseconds timeout) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
#endif

// True when the URL starts with "https://" (case-insensitive scheme) and
// has a host part.
bool is_https_url(std::string_view url);

}  // namespace calmhand
