// GET on the libcurl client against the loopback HTTPS server: redirects
// (at most five, https only), the body limit, gzip, and the time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "calmhand/support/gzip.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/test/https_server.hpp"

namespace calmhand {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::ScriptedResponse;

// Most tests here start an HttpsServer, script its answers, give its CA file to a CurlHttpsClient
// so that the certificate verifies, and call get with a URL, headers, a time limit and a body
// limit. Scripted answers are used up in order, one per request and whatever the path, so a
// redirect takes one entry and its target the next. The checks then look at the result and, where
// it matters, at the requests the server recorded. The redirect to plain HTTP also needs a second
// listener, and the last test uses no server at all.
ScriptedResponse redirect_to(const std::string& url) { return {302, 0ms, {{"Location", url}}, ""}; }

TEST(CurlHttpsGet, FollowsRedirectsAndKeepsTheFinalAddressAndBody) {
  HttpsServer server;
  server.script({redirect_to(server.url("/next")), {200, 0ms, {}, R"({"latestVersion":"1.0.0"})"}});
  CurlHttpsClient client(server.ca_file());
  auto r = client.get(server.url("/api/version"), {{"Accept", "application/json"}}, 5s, 4096);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The address after the hop, not the one passed to get.
  EXPECT_EQ(r->final_url, server.url("/next"));
  EXPECT_EQ(r->body, R"({"latestVersion":"1.0.0"})");
  EXPECT_FALSE(r->body_over_limit);
  const auto requests = server.requests();
  // Stops the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The call passed only an Accept header, so the client must offer gzip by itself.
  EXPECT_NE(requests[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(CurlHttpsGet, FiveRedirectsAreFollowedASixthIsAnError) {
  HttpsServer server;
  std::vector<ScriptedResponse> script;
  // Five 302 answers, /hop0 to /hop4, and then the 200: six requests for one get.
  for (int i = 0; i < 5; ++i) script.push_back(redirect_to(server.url("/hop" + std::to_string(i))));
  script.push_back({200, 0ms, {}, "ok"});
  server.script(script);
  CurlHttpsClient client(server.ca_file());
  auto five = client.get(server.url("/"), {}, 5s, 100);
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "ok");

  script.clear();
  // Now the sixth answer is itself a 302, so the client has to give up before it reaches "ok".
  for (int i = 0; i < 6; ++i) script.push_back(redirect_to(server.url("/hop" + std::to_string(i))));
  script.push_back({200, 0ms, {}, "ok"});
  server.script(script);
  EXPECT_FALSE(client.get(server.url("/"), {}, 5s, 100));
}

TEST(CurlHttpsGet, TheBodyLimitCutsTheTransfer) {
  HttpsServer server;
  // One body exactly at the limit of 4096 and one a single byte above it.
  server.script({{200, 0ms, {}, std::string(4096, 'a')}, {200, 0ms, {}, std::string(4097, 'a')}});
  CurlHttpsClient client(server.ca_file());
  auto exact = client.get(server.url("/"), {}, 5s, 4096);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 4096u);
  EXPECT_FALSE(exact->body_over_limit);
  // Passing the limit is not an error: the result holds the first 4096 bytes, and body_over_limit
  // tells the caller that the rest was cut.
  auto over = client.get(server.url("/"), {}, 5s, 4096);
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_TRUE(over->body_over_limit);
  EXPECT_EQ(over->body.size(), 4096u);
}

TEST(CurlHttpsGet, AGzipAnswerIsDecoded) {
  const std::string text = R"({"latestVersion":"0.5.0"})";
  auto packed = gzip_compress(ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  ASSERT_TRUE(packed);
  HttpsServer server;
  // The packed bytes may contain NULs, so the string is built from pointer and size.
  server.script({{200, 0ms, {{"Content-Encoding", "gzip"}},
                  std::string(reinterpret_cast<const char*>(packed->data()), packed->size())}});
  CurlHttpsClient client(server.ca_file());
  auto r = client.get(server.url("/"), {}, 5s, 4096);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, text);
}

// A plain listener that only notices whether anyone connected.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which lets the system pick a free one; getsockname
    // reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // A listening socket polls as readable while a connection waits to be accepted. Nothing here
  // accepts, and the zero time-out makes the call return at once.
  bool was_contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(CurlHttpsGet, ARedirectToPlainHttpIsRefusedWithoutContactingIt) {
  PlainListener plain;
  HttpsServer server;
  server.script({redirect_to("http://127.0.0.1:" + std::to_string(plain.port()) + "/api/version")});
  CurlHttpsClient client(server.ca_file());
  EXPECT_FALSE(client.get(server.url("/"), {}, 5s, 4096));
  // The port is really listening, so a failed get alone would not show that the client stayed
  // away; this check does.
  EXPECT_FALSE(plain.was_contacted());
}

TEST(CurlHttpsGet, TheTimeOutBoundsTheWholeExchange) {
  HttpsServer server;
  // The answer is held back for 5000 ms while the client allows 300 ms.
  server.script({{200, 5000ms, {}, "late"}});
  CurlHttpsClient client(server.ca_file());
  auto r = client.get(server.url("/"), {}, 300ms, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(transport_failure_of(r.error()), TransportFailure::timeout);
}

TEST(CurlHttpsGet, AClientWithoutGetRefusesIt) {
  // Both overrides succeed, so a failure of get can only come from the version inherited from
  // HttpsClient.
  struct PostOnly final : HttpsClient {
    Result<HttpResponse> post(const std::string&, const std::string&, ByteView, const HttpHeaders&,
                              std::chrono::milliseconds) override {
      return HttpResponse{200};
    }
    Result<HttpResponse> del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) override {
      return HttpResponse{200};
    }
  } client;
  EXPECT_FALSE(client.get("https://example.invalid/", {}, 1s, 10));
}

}  // namespace
}  // namespace calmhand
