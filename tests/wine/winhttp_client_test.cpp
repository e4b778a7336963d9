// WinHttpsClient under Wine against the loopback HTTPS server: this suite
// scripts the server, runs the Windows probe for each request in one
// throw-away Wine prefix (no display), and checks what the server saw and
// what the client answered, by the same rules as the libcurl client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "calmhand/support/crypto.hpp"
#include "calmhand/support/gzip.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand {
namespace {

using namespace std::chrono_literals;
using test::CertificateMode;
using test::HttpsServer;
using test::ScriptedResponse;

struct Outcome {
  bool ok = false;
  int status = 0;
  std::string final_url;
  std::string body;
  bool over_limit = false;
  std::string failure;  // class name, e.g. "tls"
  std::string kind;     // error kind name
  std::string message;
};

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }
std::string unb64(const std::string& text) {
  if (text == "-") return {};
  auto bytes = base64_decode(text);
  return bytes ? to_text(*bytes) : "<bad base64>";
}

std::string read_text(const std::filesystem::path& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  return text;
}

// A Unix path as Wine's Z: drive names it.
std::string wine_path(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The server's address by host name. Wine's certificate host check matches
// DNS names only, not the IP address entry the loopback certificate also
// carries (Windows matches both), so the runs under Wine use "localhost".
std::string at(const HttpsServer& server, std::string_view path = "/") {
  return "https://localhost:" + std::to_string(server.port()) + std::string(path);
}

struct Request {
  std::string method = "POST";
  std::string url;
  std::string ca;  // a Unix path, or "-" for the system's store
  std::chrono::milliseconds timeout = 5s;
  std::string content_type = "application/json";
  HttpHeaders headers;
  std::string body = "{}";
  std::size_t limit = 0;
  int repeat = 1;
  int threads = 1;
};

class Wine {
 public:
  static Wine& get() {
    static Wine* wine = new Wine();  // lives until the exit handler below
    return *wine;
  }

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

  // Runs the probe for one request line and parses its result lines.
  std::vector<Outcome> run(const Request& r) {
    std::ostringstream command;
    command << "timeout 300 " << wine_ << " '" << CALMHAND_HTTPS_PROBE << "' '"
            << (r.ca == "-" ? std::string("-") : wine_path(r.ca)) << "' " << r.method << " '" << r.url << "' "
            << r.timeout.count();
    if (r.method == "POST" || r.method == "DELETE_BODY") {
      const auto body_file = folder_ / "body.bin";
      std::ofstream(body_file, std::ios::binary) << r.body;
      command << " --type=" << b64(r.content_type) << " '--body=" << wine_path(body_file) << "'";
    }
    for (const auto& [name, value] : r.headers) command << " --header=" << b64(name) << ":" << b64(value);
    if (r.method == "GET") command << " --limit=" << r.limit;
    command << " --repeat=" << r.repeat << " --threads=" << r.threads;
    const auto out_file = folder_ / "out.txt";
    command << " >'" << out_file.string() << "' 2>'" << (folder_ / "err.txt").string() << "'";
    const int code = std::system(command.str().c_str());
    std::vector<Outcome> outcomes;
    std::istringstream in(read_text(out_file));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag, verdict;
      words >> tag >> verdict;
      if (tag != "result") continue;
      Outcome o;
      if (verdict == "ok") {
        std::string url, body, over;
        words >> o.status >> url >> body >> over;
        o.ok = true;
        o.final_url = unb64(url);
        o.body = unb64(body);
        o.over_limit = over == "1";
      } else {
        std::string message;
        words >> o.failure >> o.kind >> message;
        o.message = unb64(message);
      }
      outcomes.push_back(std::move(o));
    }
    if (outcomes.empty()) {
      // Every request the probe reaches prints a line, so nothing at all
      // means Wine lost the process: its status and Wine's own error lines
      // are what there is to go on.
      const std::string text = read_text(folder_ / "err.txt");
      std::string status = "exit " + std::to_string(WEXITSTATUS(code));
      if (code == -1) status = "not started";
      if (code != -1 && WIFSIGNALED(code)) status = "signal " + std::to_string(WTERMSIG(code));
      ADD_FAILURE() << "the probe printed nothing (" << status << "): " << text.substr(0, 4000);
    }
    return outcomes;
  }

  Outcome run_one(const Request& r) {
    auto all = run(r);
    return all.empty() ? Outcome{false, 0, {}, {}, false, "none", "none", "no result"} : all.front();
  }

 private:
  Wine() {
    wine_ = std::filesystem::exists("/usr/lib/wine/wine64") ? "/usr/lib/wine/wine64" : "wine64";
    wineserver_ = std::filesystem::exists("/usr/lib/wine/wineserver64") ? "/usr/lib/wine/wineserver64" : "wineserver";
    // At the end the prefix's server goes, and then the folder with the
    // prefix (some 700 MB, which a run must not leave behind).
    std::atexit([] {
      Wine* wine = &Wine::get();
      if (std::filesystem::exists(wine->folder_ / "prefix")) {
        const std::string stop = wine->wineserver_ + " -k >/dev/null 2>&1";
        if (std::system(stop.c_str()) != 0) {
          // Nothing left to stop.
        }
      }
      delete wine;
    });
    if (!std::filesystem::exists(CALMHAND_HTTPS_PROBE)) {
      why_not_ = std::string(CALMHAND_HTTPS_PROBE) + " is missing; build the windows preset first";
      return;
    }
    setenv("WINEPREFIX", (folder_ / "prefix").c_str(), 1);
    const char* debug = std::getenv("CALMHAND_WINEDEBUG");
    // Wine's error lines go to the probe's err.txt, which is shown only
    // when a probe printed nothing.
    setenv("WINEDEBUG", debug != nullptr ? debug : "-all,err+all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    const std::string boot = "timeout 300 " + wine_ + " wineboot --init >/dev/null 2>&1";
    if (std::system(boot.c_str()) != 0) {
      why_not_ = "wineboot did not finish";
      return;
    }
    ready_ = true;
  }

  test::TempDir folder_;
  std::string wine_;
  std::string wineserver_;
  bool ready_ = false;
  std::string why_not_;
};

// A trusted loopback server whose certificates Wine's chain engine can
// check. For some freshly generated keys Wine reports a valid signature of
// the server's chain as invalid (CERT_TRUST_IS_NOT_SIGNATURE_VALID, 8),
// while OpenSSL and libcurl accept the same chain; such a server is
// replaced by one with new keys. The client's check is not touched: it
// still refuses that chain, as it should refuse any it cannot verify.
std::unique_ptr<HttpsServer> checked_server() {
  std::unique_ptr<HttpsServer> server;
  for (int attempt = 0; attempt < 8; ++attempt) {
    server = std::make_unique<HttpsServer>();
    Request r;
    r.method = "GET";
    r.url = at(*server, "/");
    r.ca = server->ca_file().string();
    r.limit = 16;
    const auto o = Wine::get().run_one(r);
    server->clear_requests();
    if (o.ok || o.message.find("chain 8)") == std::string::npos) break;
  }
  return server;
}

class WinHttpsUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Wine::get().ready()) GTEST_FAIL() << Wine::get().why_not();
  }
  static Outcome one(const Request& r) { return Wine::get().run_one(r); }
  static std::vector<Outcome> many(const Request& r) { return Wine::get().run(r); }
  static Request post(const HttpsServer& server, std::string path) {
    Request r;
    r.url = at(server, path);
    r.ca = server.ca_file().string();
    return r;
  }
};

TEST_F(WinHttpsUnderWine, StatusesComeBackAsTheyAreAndPostNeverFollows) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  const int statuses[] = {200, 201, 204, 301, 302, 303, 307, 308, 400, 404, 429, 500, 503};
  std::vector<ScriptedResponse> script;
  for (int s : statuses) script.push_back({s, 0ms, {{"Location", at(server, "/elsewhere")}}, "ignored body"});
  server.script(script);
  Request r = post(server, "/v1/health");
  r.repeat = static_cast<int>(std::size(statuses));
  const auto outcomes = many(r);
  ASSERT_EQ(outcomes.size(), std::size(statuses));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].ok) << statuses[i] << ": " << outcomes[i].message;
    EXPECT_EQ(outcomes[i].status, statuses[i]);
  }
  ASSERT_EQ(server.request_count(), std::size(statuses));
  for (const auto& req : server.requests()) EXPECT_EQ(req.path, "/v1/health");
}

TEST_F(WinHttpsUnderWine, PostSendsTheExactBytesAndHeaders) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  std::string body("\x1f\x8b\0\0binary\0tail", 16);
  body += std::string(70000, '\0');
  Request r = post(server, "/upload?x=1");
  r.content_type = "application/gzip";
  r.body = body;
  r.headers = {{"X-Client-Id", "abc"}, {"Content-Encoding", "gzip"}, {"X-Empty", ""}};
  const auto o = one(r);
  ASSERT_TRUE(o.ok) << o.message;
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/upload");
  EXPECT_EQ(req.query, "x=1");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Type"), "application/gzip");
  EXPECT_EQ(req.header("X-Client-Id"), "abc");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower, "expect") << "Expect: [" << value << "]";
  }
}

TEST_F(WinHttpsUnderWine, DeletesNeverFollowARedirect) {
  const int statuses[] = {204, 301, 302, 303, 307, 308};
  auto owned = checked_server();
  HttpsServer& server = *owned;
  std::vector<ScriptedResponse> script;
  for (int s : statuses) script.push_back({s, 0ms, {{"Location", at(server, "/elsewhere")}}, ""});
  server.script(script);
  Request r = post(server, "/v1/traces/1");
  r.method = "DELETE";
  r.headers = {{"Authorization", "Bearer t"}};
  r.repeat = static_cast<int>(std::size(statuses));
  const auto outcomes = many(r);
  ASSERT_EQ(outcomes.size(), std::size(statuses));
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].status, statuses[i]) << outcomes[i].message;
  ASSERT_EQ(server.request_count(), std::size(statuses));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/v1/traces/1");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("Authorization"), "Bearer t");
  }
}

TEST_F(WinHttpsUnderWine, DeleteWithABodySendsIt) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  server.script({{200}});
  Request r = post(server, "/v1/feedback");
  r.method = "DELETE_BODY";
  r.body = R"({"ids":["a"]})";
  const auto o = one(r);
  ASSERT_TRUE(o.ok) << o.message;
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, R"({"ids":["a"]})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(WinHttpsUnderWine, TransportFailuresAreErrorsOfTheirClass) {
  HttpsServer trusted;
  HttpsServer untrusted(CertificateMode::untrusted);
  HttpsServer wrong_host(CertificateMode::wrong_host);
  auto owned_slow = checked_server();
  HttpsServer& slow = *owned_slow;
  slow.script({{200, 3000ms}, {200, 3000ms}});
  const struct {
    const char* name;
    std::string url;
    std::string ca;
    std::chrono::milliseconds timeout;
    const char* failure;
  } cases[] = {
      {"untrusted CA", at(untrusted, "/"), untrusted.ca_file().string(), 5000ms, "tls"},
      {"wrong host name", at(wrong_host, "/"), wrong_host.ca_file().string(), 5000ms, "tls"},
      // Without the test CA the system's store decides, and it does not
      // know the loopback server's CA.
      {"system store", at(trusted, "/"), "-", 5000ms, "tls"},
      {"time-out", at(slow, "/"), slow.ca_file().string(), 200ms, "timeout"},
      {"zero time-out", at(slow, "/"), slow.ca_file().string(), 0ms, "timeout"},
      {"refused", "https://localhost:" + std::to_string(test::closed_port()) + "/", slow.ca_file().string(), 5000ms, "connect"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    r.ca = c.ca;
    r.timeout = c.timeout;
    const auto o = one(r);
    ASSERT_FALSE(o.ok) << c.name << " gave status " << o.status;
    EXPECT_EQ(o.failure, c.failure) << c.name << ": " << o.message;
    EXPECT_EQ(o.kind, "other") << c.name;
  }
  // Nothing reached a server whose certificate failed WinHTTP's own checks.
  EXPECT_EQ(wrong_host.request_count(), 0u);
  EXPECT_EQ(trusted.request_count(), 0u);
}

// The test CA's chain check runs after the handshake and cancels the
// request by closing its handle before it is sent. Wine's WinHTTP keeps
// sending a request whose handle is closed from that callback, so under
// Wine the untrusted server does receive it (the client still answers a TLS
// failure, as the case above checks). Kept for Windows.
TEST_F(WinHttpsUnderWine, AServerFailingTheTestCaCheckReceivesNothing) {
  GTEST_SKIP() << "Wine's WinHTTP does not cancel a request closed from its SENDING_REQUEST callback";
  HttpsServer untrusted(CertificateMode::untrusted);
  Request r;
  r.url = at(untrusted, "/");
  r.ca = untrusted.ca_file().string();
  const auto o = one(r);
  EXPECT_EQ(o.failure, "tls") << o.message;
  EXPECT_EQ(untrusted.request_count(), 0u);
}

TEST_F(WinHttpsUnderWine, OnlyHttpsUrlsAndCleanHeadersAreSent) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/",
                                std::string("https://"), std::string("https:///path")}) {
    Request r = post(server, "/");
    r.url = url;
    const auto o = one(r);
    ASSERT_FALSE(o.ok) << url;
    EXPECT_EQ(o.failure, "refused_url") << url << ": " << o.message;
    EXPECT_EQ(o.kind, "invalid_input") << url;
  }
  Request header = post(server, "/");
  header.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_EQ(one(header).kind, "invalid_input");
  Request type = post(server, "/");
  type.content_type = "text/plain\nX: y";
  EXPECT_EQ(one(type).kind, "invalid_input");
  EXPECT_EQ(server.request_count(), 0u);

  Request upper = post(server, "/");
  upper.url = "HTTPS://localhost:" + port + "/";
  EXPECT_TRUE(one(upper).ok);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(WinHttpsUnderWine, OneClientServesSeveralThreads) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  Request r = post(server, "/c");
  r.threads = 4;
  r.repeat = 5;
  const auto outcomes = many(r);
  ASSERT_EQ(outcomes.size(), 20u);
  for (const auto& o : outcomes) EXPECT_EQ(o.status, 200) << o.message;
  EXPECT_EQ(server.request_count(), 20u);
}

ScriptedResponse redirect_to(const std::string& url) { return {302, 0ms, {{"Location", url}}, ""}; }

Request get(const HttpsServer& server, std::string path, std::size_t limit) {
  Request r;
  r.method = "GET";
  r.url = at(server, path);
  r.ca = server.ca_file().string();
  r.limit = limit;
  return r;
}

TEST_F(WinHttpsUnderWine, GetFollowsRedirectsAndKeepsTheFinalAddressAndBody) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  server.script({redirect_to(at(server, "/next")), {301, 0ms, {{"Location", "/last?q=1"}}, ""},
                 {200, 0ms, {}, R"({"latestVersion":"1.0.0"})"}});
  Request r = get(server, "/api/version", 4096);
  r.headers = {{"Accept", "application/json"}};
  const auto o = one(r);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.final_url, at(server, "/last?q=1"));
  EXPECT_EQ(o.body, R"({"latestVersion":"1.0.0"})");
  EXPECT_FALSE(o.over_limit);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/next");
  EXPECT_EQ(requests[2].path, "/last");
  EXPECT_EQ(requests[2].query, "q=1");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_NE(req.header("Accept-Encoding").find("gzip"), std::string::npos);
  }
}

TEST_F(WinHttpsUnderWine, GetFollowsFiveRedirectsNotSix) {
  for (int hops : {5, 6}) {
    auto owned = checked_server();
  HttpsServer& server = *owned;
    std::vector<ScriptedResponse> script;
    for (int i = 0; i < hops; ++i) script.push_back(redirect_to(at(server, "/hop" + std::to_string(i))));
    script.push_back({200, 0ms, {}, "ok"});
    server.script(script);
    const auto o = one(get(server, "/", 100));
    if (hops == 5) {
      ASSERT_TRUE(o.ok) << o.message;
      EXPECT_EQ(o.body, "ok");
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(server.request_count(), 6u);
    }
  }
}

TEST_F(WinHttpsUnderWine, GetBodiesAreCutAtTheLimitAndGzipIsDecoded) {
  const std::string text = std::string(R"({"latestVersion":"0.5.0"})") + std::string(50000, ' ');
  auto packed = gzip_compress(as_bytes(text));
  ASSERT_TRUE(packed);
  const std::string gz = to_text(*packed);
  auto owned = checked_server();
  HttpsServer& server = *owned;
  server.script({{200, 0ms, {}, std::string(4096, 'a')},
                 {200, 0ms, {}, std::string(4097, 'a')},
                 {200, 0ms, {{"Content-Encoding", "gzip"}}, gz},
                 {200, 0ms, {{"Content-Encoding", "gzip"}}, gz}});
  Request r = get(server, "/", 4096);
  r.repeat = 2;
  const auto plain = many(r);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].body.size(), 4096u);
  EXPECT_FALSE(plain[0].over_limit);
  EXPECT_EQ(plain[1].body.size(), 4096u);
  EXPECT_TRUE(plain[1].over_limit);

  r.limit = text.size();
  r.repeat = 1;
  const auto whole = one(r);
  ASSERT_TRUE(whole.ok) << whole.message;
  EXPECT_EQ(whole.body, text);
  EXPECT_FALSE(whole.over_limit);
  // The limit counts decoded bytes.
  r.limit = 100;
  const auto cut = one(r);
  ASSERT_TRUE(cut.ok) << cut.message;
  EXPECT_EQ(cut.body, text.substr(0, 100));
  EXPECT_TRUE(cut.over_limit);
}

// A plain listener that only notices whether anyone connected.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  bool was_contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(WinHttpsUnderWine, GetRefusesARedirectToPlainHttpWithoutContactingIt) {
  PlainListener plain;
  auto owned = checked_server();
  HttpsServer& server = *owned;
  server.script({redirect_to("http://127.0.0.1:" + std::to_string(plain.port()) + "/api/version")});
  const auto o = one(get(server, "/", 4096));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failure, "refused_url") << o.message;
  EXPECT_FALSE(plain.was_contacted());
}

TEST_F(WinHttpsUnderWine, GetTimeOutBoundsTheWholeExchange) {
  auto owned = checked_server();
  HttpsServer& server = *owned;
  server.script({redirect_to(at(server, "/slow")), {200, 5000ms, {}, "late"}});
  Request r = get(server, "/", 4096);
  r.timeout = 300ms;
  const auto o = one(r);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.failure, "timeout") << o.message;
}

}  // namespace
}  // namespace calmhand
