// The libcurl client against the loopback HTTPS server: every outcome a
// delivery pass must tell apart.

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "calmhand/support/https.hpp"
#include "calmhand/test/https_server.hpp"

namespace calmhand {
namespace {

using namespace std::chrono_literals;
using test::CertificateMode;
using test::HttpsServer;
using test::ScriptedResponse;

TEST(CurlHttpsClient, StatusesComeBackAsTheyAre) {
  HttpsServer server;
  const int statuses[] = {200, 201, 204, 301, 302, 307, 308, 400, 404, 408, 429, 500, 503};
  std::vector<ScriptedResponse> script;
  // Every response carries a Location, even those that are no redirect, so a client that followed
  // one would show up as an extra request for /elsewhere.
  for (int s : statuses) script.push_back({s, 0ms, {{"Location", server.url("/elsewhere")}}, "ignored body"});
  server.script(script);
  CurlHttpsClient client(server.ca_file());
  // The server plays its script in order, so both loops must walk the same array for status and
  // request to match.
  for (int s : statuses) {
    auto r = client.post(server.url("/v1/health"), "application/json", as_bytes("{}"), {}, 5s);
    // A 404 or 503 is still a successful result here. An error means that no response came back,
    // and callers have to check the two separately.
    ASSERT_TRUE(r) << s << ": " << r.error().message;
    EXPECT_EQ(r->status, s);
  }
  // A redirect is never followed: one request per call, all to the same path.
  ASSERT_EQ(server.request_count(), std::size(statuses));
  for (const auto& req : server.requests()) EXPECT_EQ(req.path, "/v1/health");
}

TEST(CurlHttpsClient, PostSendsTheExactBytesAndHeaders) {
  HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  // The explicit length keeps the NULs inside the literal; a body handled as a C string would be
  // cut after two bytes.
  std::string body("\x1f\x8b\0\0binary\0tail", 16);
  body += std::string(70000, '\0');  // past any small-body path and the 100-continue limit
  auto r = client.post(server.url("/upload?x=1"), "application/gzip", as_bytes(body),
                       {{"X-Client-Id", "abc"}, {"Content-Encoding", "gzip"}}, 5s);
  ASSERT_TRUE(r) << r.error().message;
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  // The recorded path and query are split at the "?", which is itself in neither of them.
  EXPECT_EQ(req.path, "/upload");
  EXPECT_EQ(req.query, "x=1");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("content-type"), "application/gzip");
  EXPECT_EQ(req.header("X-Client-Id"), "abc");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  // No Expect header at all, not even an empty one.
  for (const auto& [name, value] : req.headers) {
    // Header names ignore case, so the name is lowered before comparing. The cast to unsigned char
    // is needed because std::tolower is undefined for negative values other than EOF.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower, "expect") << "Expect: [" << value << "]";
  }
}

TEST(CurlHttpsClient, MultipartBodiesAreRecordedAsSent) {
  HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n{}\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.gz\"\r\n"
      "Content-Type: application/gzip\r\n\r\n\x1f\x8b\r\n--b--\r\n";
  // The caller builds the multipart body, and the boundary named in the content type has to match
  // the "--b" lines in it. The client passes both on untouched.
  auto r = client.post(server.url("/v1/sessions"), "multipart/form-data; boundary=b", as_bytes(body), {}, 5s);
  ASSERT_TRUE(r) << r.error().message;
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=b");
}

TEST(CurlHttpsClient, DeleteHasNoBody) {
  HttpsServer server;
  server.script({{204}});
  CurlHttpsClient client(server.ca_file());
  auto r = client.del(server.url("/v1/traces/1"), {{"Authorization", "Bearer t"}}, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 204);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("Authorization"), "Bearer t");
}

// A DELETE answered with a redirect is not sent again elsewhere (a
// followed 301, 302 or 303 would even turn it into another method).
TEST(CurlHttpsClient, DeleteNeverFollowsARedirect) {
  const int statuses[] = {301, 302, 303, 307, 308};
  HttpsServer server;
  std::vector<ScriptedResponse> script;
  // 303 is in this list as well, since it tells a client to carry on with a GET, which would
  // appear below as a different method.
  for (int s : statuses) script.push_back({s, 0ms, {{"Location", server.url("/elsewhere")}}, ""});
  server.script(script);
  CurlHttpsClient client(server.ca_file());
  for (int s : statuses) {
    auto r = client.del(server.url("/v1/traces/1"), {}, 5s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
    EXPECT_EQ(r->status, s);
  }
  // As many requests as calls means that no redirect led to a second one; the loop then checks
  // that each kept its method and path.
  ASSERT_EQ(server.request_count(), std::size(statuses));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/v1/traces/1");
  }
}

TEST(CurlHttpsClient, TransportFailuresAreErrorsOfTheirClass) {
  // Each server fails in one way only. The wrong-host case is given that server's own CA file, so
  // what is left to object to is the name in the certificate.
  HttpsServer untrusted(CertificateMode::untrusted);
  HttpsServer wrong_host(CertificateMode::wrong_host);
  HttpsServer slow;
  // The answer comes after 3 seconds, far beyond the 200 ms that the time-out case allows.
  slow.script({{200, 3000ms}});

  const struct {
    const char* name;
    std::string url;
    std::filesystem::path ca;
    std::chrono::milliseconds timeout;
    TransportFailure failure;
  } cases[] = {
      {"untrusted CA", untrusted.url("/"), untrusted.ca_file(), 5000ms, TransportFailure::tls},
      {"wrong host name", wrong_host.url("/"), wrong_host.ca_file(), 5000ms, TransportFailure::tls},
      {"time-out", slow.url("/"), slow.ca_file(), 200ms, TransportFailure::timeout},
      {"refused", test::refused_url("/"), slow.ca_file(), 5000ms, TransportFailure::connect},
  };
  for (const auto& c : cases) {
    // A new client is made for every case because the CA file is fixed when the client is
    // constructed.
    CurlHttpsClient client(c.ca);
    const auto started = std::chrono::steady_clock::now();
    auto r = client.post(c.url, "application/json", as_bytes("{}"), {}, c.timeout);
    ASSERT_FALSE(r) << c.name << " gave status " << r->status;
    // The class has to be read with transport_failure_of: the kind is other in all four cases and
    // cannot tell a time-out from a TLS failure.
    EXPECT_EQ(transport_failure_of(r.error()), c.failure) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::other) << c.name;
    // The limit of 2500 ms lies below the server's 3000 ms delay, so passing shows that the client
    // gave up by itself, and it leaves a slow machine ample room above 200 ms.
    if (c.failure == TransportFailure::timeout) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << "the time-out must cut the request short";
    }
  }
  // The slow server did get the request; the others never saw one.
  EXPECT_EQ(slow.request_count(), 1u);
  // Certificate checks fail during the handshake, before any HTTP is sent, so neither the URL nor
  // the body reaches these servers.
  EXPECT_EQ(untrusted.request_count(), 0u);
  EXPECT_EQ(wrong_host.request_count(), 0u);
}

TEST(CurlHttpsClient, ZeroTimeoutStillBoundsTheRequest) {
  HttpsServer slow;
  slow.script({{200, 3000ms}});
  CurlHttpsClient client(slow.ca_file());
  const auto started = std::chrono::steady_clock::now();
  // To libcurl a time-out of 0 means no limit at all, so the client cannot hand the value on as it
  // is. The request must end as a time-out before the server's answer at 3 seconds.
  auto r = client.post(slow.url("/"), "application/json", as_bytes("{}"), {}, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(transport_failure_of(r.error()), TransportFailure::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(CurlHttpsClient, OnlyHttpsUrlsAreRequested) {
  HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  const std::string port = std::to_string(server.port());
  // The list covers other schemes, an empty text, URLs without a host and one without a scheme.
  // The last matters because libcurl guesses a scheme, normally http, when none is given.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/", std::string(""),
                                std::string("https://"), std::string("https:///path"), "127.0.0.1:" + port}) {
    auto r = client.post(url, "application/json", as_bytes("{}"), {}, 5s);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(transport_failure_of(r.error()), TransportFailure::refused_url) << url;
    // A refused URL is invalid_input, while the network failures tested above are other, so a
    // caller can tell a bad address from a failed connection.
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << url;
  }
  // The scheme is compared without regard to case. This is the one request that the server sees,
  // which also shows that the refused ones never arrived.
  EXPECT_TRUE(client.post("HTTPS://127.0.0.1:" + port + "/", "text/plain", {}, {}, 5s));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CurlHttpsClient, HeaderTextCannotSmuggleLines) {
  HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  // Sent as it stands, the CR and LF would end the header and make the rest a header of its own.
  // The whole request is refused instead of the value being trimmed.
  auto r = client.post(server.url("/"), "application/json", as_bytes("{}"), {{"X-A", "1\r\nX-Injected: 1"}}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
  // The content type becomes a header too, so it gets the same check, and a lone LF is enough to
  // be refused.
  auto ct = client.post(server.url("/"), "text/plain\nX: y", as_bytes("{}"), {}, 5s);
  EXPECT_FALSE(ct);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CurlHttpsClient, OneClientServesSeveralThreads) {
  HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  std::vector<std::thread> threads;
  // Four threads add to this count, so it has to be atomic.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        // All threads share the one client with no lock around it, so post must not keep the state
        // of a request where another call could overwrite it.
        auto r = client.post(server.url("/c"), "text/plain", as_bytes(body), {}, 5s);
        if (r && r->status == 200) ++ok;
      }
    });
  }
  // Joining comes before the counts are read and before the client and server, which the threads
  // use by reference, are destroyed. Four threads with five posts each make 20.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(server.request_count(), 20u);
}

}  // namespace
}  // namespace calmhand
