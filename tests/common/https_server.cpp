// The loopback HTTPS server: certificates made with OpenSSL when the
// fixture starts, cpp-httplib serving scripted answers.

#include "calmhand/test/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "calmhand/test/temp_dir.hpp"

namespace calmhand::test {
namespace {

// Throws instead of exiting, so the owners of keys and certificates release them when setup fails.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error("test HTTPS server: " + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("key generation failed");
  return key;
}

// Adds one extension from its OpenSSL text form. The context names issuer and subject because
// values such as "hash" and "keyid:always" are computed from those certificates, whose keys must
// therefore be set already.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die(std::string("extension failed: ") + value);
  // The certificate stores its own duplicate, at the end of the list, so this one still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const char* alt_names, long serial) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour before now until 7 * 24 * 3600 = 604800 seconds after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The identifier is a hash of the public key. A CA needs one as well, because the server
  // certificate's authority key identifier is taken from it.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // alt_names is read in this branch alone, so CA certificates may pass null.
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("signing failed");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) die("could not write " + path.string());
  std::fclose(f);
}

void write_pem(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // No cipher and no password: the key is written unencrypted, so the server can load it without
  // asking for one.
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("could not write " + path.string());
  }
  std::fclose(f);
}

}  // namespace

// Ignores case, as HTTP header names do, and returns the first match. A missing header and an
// empty one both give an empty string.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Equal sizes keep std::equal from reading past the end of name.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

// State shared between the test's thread and the server's threads. The mutex guards script,
// fallback, requests and stopping; the path, server and port are set during construction.
struct HttpsServer::Impl {
  TempDir folder;
  std::filesystem::path ca_path;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Signals two events, a newly recorded request and the start of stopping, so each waiter checks
  // its own condition.
  mutable std::condition_variable changed;
  std::deque<ScriptedResponse> script;
  ScriptedResponse fallback;
  std::vector<RecordedRequest> requests;
  bool stopping = false;

  // cpp-httplib parses multipart bodies into parts and inflates encoded
  // ones before a handler sees them; tests need the bytes as sent. Before
  // routing, the two headers that trigger this are moved under private
  // names, and restored in the recording.
  static constexpr const char* hidden_prefix = "X-Recorded-Original-";

  static void hide_body_headers(httplib::Request& req) {
    for (const char* name : {"Content-Type", "Content-Encoding"}) {
      auto it = req.headers.find(name);
      if (it == req.headers.end()) continue;
      // Copied out first, since erasing the entry destroys its value.
      std::string value = it->second;
      req.headers.erase(it);
      req.headers.emplace(std::string(hidden_prefix) + name, value);
    }
  }

  // Records the request, picks an answer and waits out its delay, on a thread of the server.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    // For the target "/a?b=1" the query is "b=1"; without a question mark it stays empty.
    if (const auto q = req.target.find('?'); q != std::string::npos) record.query = req.target.substr(q + 1);
    const std::string_view prefix(hidden_prefix);
    for (const auto& [key, value] : req.headers) {
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
        // Undoes hide_body_headers: "X-Recorded-Original-Content-Type" is recorded as
        // "Content-Type".
        record.headers.emplace_back(key.substr(prefix.size()), value);
      } else {
        record.headers.emplace_back(key, value);
      }
    }
    record.body = req.body;

    ScriptedResponse answer;
    {
      std::unique_lock lock(mutex);
      requests.push_back(std::move(record));
      // Scripted answers are used once each, in order; after that the fallback is copied for each
      // further request.
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      } else {
        answer = fallback;
      }
      // Notifies before the delay, so a test can see that a request arrived while its answer is
      // still held back.
      changed.notify_all();
      if (answer.delay.count() > 0) {
        // Waiting releases the mutex, so other requests are served meanwhile. Notifications about
        // them do not end the delay, but stopping does.
        changed.wait_for(lock, answer.delay, [this] { return stopping; });
      }
    }
    res.status = answer.status;
    for (const auto& [key, value] : answer.headers) res.set_header(key, value);
    if (!answer.body.empty()) res.set_content(answer.body, "text/plain");
  }
};

// Creates certificates, loads them into the server, registers handlers, binds, and then starts the
// listening thread. The file given to clients always holds the first CA, whatever the mode.
HttpsServer::HttpsServer(CertificateMode mode) : impl_(std::make_unique<Impl>()) {
  // A client that gives up mid-answer must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "CalmHand Test CA", nullptr, ca_key.get(), true, nullptr, 1);
  impl_->ca_path = impl_->folder / "ca.pem";
  write_pem(impl_->ca_path, ca.get());

  // Declared outside the branch because issuer and issuer_key may point into them until the server
  // certificate is signed.
  Key other_ca_key;
  Cert other_ca;
  X509* issuer = ca.get();
  EVP_PKEY* issuer_key = ca_key.get();
  if (mode == CertificateMode::untrusted) {
    // The server certificate is then signed by a CA that is absent from ca.pem, so a client
    // trusting just that file rejects it.
    other_ca_key = make_key();
    other_ca = make_cert(other_ca_key.get(), "CalmHand Untrusted CA", nullptr, other_ca_key.get(), true, nullptr, 2);
    issuer = other_ca.get();
    issuer_key = other_ca_key.get();
  }
  const bool wrong = mode == CertificateMode::wrong_host;
  Key server_key = make_key();
  Cert server_cert = make_cert(server_key.get(), wrong ? "wrong-host.invalid" : "127.0.0.1", issuer, issuer_key,
                               false, wrong ? "DNS:wrong-host.invalid" : "IP:127.0.0.1,DNS:localhost", 3);
  const auto cert_path = impl_->folder / "server.pem";
  const auto key_path = impl_->folder / "server-key.pem";
  write_pem(cert_path, server_cert.get());
  write_pem(key_path, server_key.get());

  impl_->server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  if (!impl_->server->is_valid()) die("server could not load its certificate");
  auto& server = *impl_->server;
  // One request per connection, so that stopping never waits on an idle
  // keep-alive connection.
  server.set_keep_alive_max_count(1);
  // Five seconds bound how long a stalled client can occupy a connection.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // The request object is the server's own mutable one; httplib only hands
  // it out as const.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    Impl::hide_body_headers(const_cast<httplib::Request&>(req));
    // Unhandled lets routing continue to the handlers registered below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The raw pointer stays usable because Impl lives on the heap and stop() joins the listening
  // thread before it is destroyed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Post(".*", handler);
  server.Delete(".*", handler);
  server.Put(".*", handler);
  server.Get(".*", handler);

  // The system picks a free port. Binding before the thread starts makes the number available to
  // url() at once.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) die("could not bind to 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Polls for about a second at most: 500 rounds of 2 ms.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  if (!impl_ || !impl_->server) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a delayed handler cannot miss it between checking its condition and
    // going to sleep.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // Delayed answers were woken first; otherwise the join could last as long as the longest delay.
  impl_->server->stop();
  // After an explicit stop() the thread is no longer joinable, so the destructor's call skips
  // this.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpsServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string HttpsServer::url(std::string_view path) const {
  // The path is appended unchanged, so it should bring its own leading slash.
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca_path; }

void HttpsServer::script(std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  // Replaces scripted answers that are still unserved, whereas push() adds behind them.
  impl_->script.assign(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end()));
}

void HttpsServer::push(ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(response));
}

void HttpsServer::set_default(ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, since handlers may append to the list as soon as the lock is released.
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool HttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all recorded requests, not just new ones: with 2 recorded, n = 3 waits for one more.
  // The result is false on timeout.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void HttpsServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Also restarts the count that wait_for_requests() compares with n.
  impl_->requests.clear();
}

// Finds a port that refuses connections by binding a socket without listening, reading the number
// and closing it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname then fills in the real number.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    die("could not find a free port");
  }
  ::close(fd);  // nothing listens there now
  // The port is stored in network byte order: bytes 1F 90 become 8080.
  return ntohs(address.sin_port);
}

std::string refused_url(std::string_view path) {
  // Each call looks up a port anew, so two URLs may differ.
  return "https://127.0.0.1:" + std::to_string(closed_port()) + std::string(path);
}

}  // namespace calmhand::test
