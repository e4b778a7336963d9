#pragma once
// A loopback HTTPS server for network tests (cpp-httplib with OpenSSL).
//
// It listens on 127.0.0.1 on an ephemeral port with a certificate signed by
// a CA generated when it starts (written as PEM to a temporary folder; give
// ca_file() to CurlHttpsClient's test constructor). Each request gets the
// next scripted response (status, optional delay, headers, body), then the
// default one; every request is recorded. The server stops in its
// destructor; delays end early when it stops.
//
//   calmhand::test::HttpsServer server;
//   server.script({{503}, {200}});
//   calmhand::CurlHttpsClient client(server.ca_file());
//   auto r = client.post(server.url("/v1/events"), "application/json", body, {}, 5s);
//   EXPECT_EQ(server.requests().at(0).body, "...");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace calmhand::test {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query; // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes as received

  // The first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
};

struct ScriptedResponse {
  ScriptedResponse(int status_code = 200, std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                   std::vector<std::pair<std::string, std::string>> extra_headers = {}, std::string text = {})
      : status(status_code), delay(wait), headers(std::move(extra_headers)), body(std::move(text)) {}

  int status = 200;
  // Waits this long before answering (to pass a client's time-out).
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location
  std::string body;
};

enum class CertificateMode {
  trusted,       // server certificate for 127.0.0.1 and localhost, signed by ca_file()
  untrusted,     // signed by a second CA that ca_file() does not hold
  wrong_host,    // signed by ca_file(), but issued for another host name only
};

class HttpsServer {
 public:
  explicit HttpsServer(CertificateMode mode = CertificateMode::trusted);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(std::string_view path = "/") const;
  // The PEM file of the CA that a client should trust.
  const std::filesystem::path& ca_file() const;

  // Replaces the queue of scripted responses.
  void script(std::vector<ScriptedResponse> responses);
  void push(ScriptedResponse response);
  // Used once the script is exhausted (200 with no body at first).
  void set_default(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();

  // Stops listening and ends pending delays; the destructor does this.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound and released at once),
// for refused connections.
std::uint16_t closed_port();

// "https://127.0.0.1:<closed_port()>/" followed by `path`.
std::string refused_url(std::string_view path = "/");

}  // namespace calmhand::test
