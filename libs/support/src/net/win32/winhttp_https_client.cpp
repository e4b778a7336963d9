// The HTTPS seam on WinHTTP, with the rules of the libcurl client: checks
// always on, POST and DELETE never follow redirects, GET follows at most 5
// and each hop must be https, one deadline for the whole request, header
// texts with line breaks refused. gzip answers are decoded here with zlib
// rather than by WinHTTP's own decompression, so the body limit applies to
// the decoded bytes as they arrive and the behaviour does not depend on the
// Windows version.

#include <windows.h>
// winhttp.h and wincrypt.h need the types of windows.h first.
#include <wincrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>
#include <cwctype>
#include <functional>
#include <memory>

#include "calmhand/support/https.hpp"
#include "https_texts.hpp"
#include "winhttp_session.hpp"

namespace calmhand {

namespace detail {

// Sends HTTPS requests over one WinHTTP session, opened by the constructor and shared by the
// requests of a client. POST and DELETE pass through State::perform to a single exchange; get
// calls exchange once per hop and resolves and checks each redirect target in between. exchange
// builds the request, sends it, reads the status and feeds a GET's body through BodySink. A failed
// setup is kept as text in State and returned by later requests instead of being thrown. With a
// test CA, the certificate check runs in a callback during the send, and exchange refuses the
// answer unless that check has passed.
static_assert(kWinHttpAutomaticProxy == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY);
// These two asserts tie the project's own constants to the values of winhttp.h, since
// open_winhttp_session passes them on as plain numbers.
static_assert(kWinHttpDefaultProxy == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);

// The second access type is tried only when the first gives no session. If both fail the result is
// null, and the thread's last error comes from the second attempt.
void* open_winhttp_session(const std::function<void*(std::uint32_t access_type)>& open) {
  if (void* session = open(kWinHttpAutomaticProxy)) return session;
  return open(kWinHttpDefaultProxy);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::connect_prefix;
using detail::other_prefix;
using detail::refused_url_prefix;
using detail::timeout_prefix;
using detail::tls_prefix;

// get counts hops from 0, so up to six exchanges can happen: the first request and five redirects.
constexpr int kMaxGetRedirects = 5;

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted. Empty text returns early because the API treats a length of 0 as an
// error.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Works like widen in the other direction; a failed measurement gives an empty string.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// The prefix tells callers the kind of failure, the number the exact cause. A time-out while
// waiting for the answer becomes timeout_prefix followed by "no answer (WinHTTP error 12002)".
// Refused URLs are the one group reported as invalid input.
Error transport_error(DWORD code, std::string_view what) {
  std::string text = std::string(what) + " (WinHTTP error " + std::to_string(code) + ")";
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error::other(std::string(connect_prefix) + text);
    case ERROR_WINHTTP_TIMEOUT:
      return Error::other(std::string(timeout_prefix) + text);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Error::other(std::string(tls_prefix) + text);
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return Error::invalid_input(std::string(refused_url_prefix) + text);
    default:
      return Error::other(std::string(other_prefix) + text);
  }
}

// Call this directly after the failed API call, since a later call on the thread may replace the
// error code. In a return statement it still runs before the Handle destructors.
Error last_error(std::string_view what) { return transport_error(GetLastError(), what); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A colon in the name would move the border between name and value: name "A:B" with value "c"
// would be read as header A with value "B: c". The block is left unchanged on refusal, and the
// error shows the name but not the value.
Result<void> add_header_line(std::string& block, std::string_view name, std::string_view value) {
  if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string_view::npos) {
    return fail(Error::invalid_input("invalid request header `" + std::string(name) + "`"));
  }
  block.append(name).append(": ").append(value).append("\r\n");
  return {};
}

// Sole owner of a WinHTTP handle; a copy would close it twice. h stays open to others because
// on_status has to clear it when it closes the request itself.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The parts of an https URL WinHTTP needs.
struct Target {
  // crack fills these so that host is not empty and path_and_query starts with a slash and holds
  // no fragment.
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring path_and_query;
};

Result<Target> crack(const std::string& url) {
  if (!is_https_url(url)) {
    return fail(Error::invalid_input(std::string(refused_url_prefix) + "only https URLs are allowed"));
  }
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given text instead
  // of copying. The parts therefore have no terminator of their own, must be read with their
  // lengths, and are valid only while `wide` lives.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
    return fail(Error::invalid_input(std::string(refused_url_prefix) + "malformed URL"));
  }
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  // Path and extra info arrive apart: "/a" and "?b=1#c" are joined to "/a?b=1#c", and the cut at
  // the fragment leaves "/a?b=1".
  if (parts.dwUrlPathLength > 0) t.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0) t.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is the client's own; it is never sent.
  if (const auto hash = t.path_and_query.find(L'#'); hash != std::wstring::npos) t.path_and_query.resize(hash);
  // A URL with a query but no path gives "?x=1" here, which becomes "/?x=1"; an empty path becomes
  // "/".
  if (t.path_and_query.empty() || t.path_and_query[0] != L'/') t.path_and_query.insert(0, L"/");
  return t;
}

// The address a Location header names, resolved against the address that
// answered with it.
std::string resolve_location(const std::string& base, const std::string& location) {
  // A colon marks a scheme only when it comes before the first slash, question mark or hash. In
  // "a/b:c" the slash is at 1 and the colon at 3, so the text is a relative path. An absolute
  // target is returned whatever its scheme, and get does the https check.
  const auto scheme_end = location.find(':');
  const auto first_delimiter = location.find_first_of("/?#");
  if (scheme_end != std::string::npos && (first_delimiter == std::string::npos || scheme_end < first_delimiter)) {
    return location;  // absolute, with its own scheme
  }
  const auto authority_start = base.find("://");
  if (authority_start == std::string::npos) return location;
  const std::string scheme = base.substr(0, authority_start);  // "https"
  // A target starting with two slashes brings its own host and takes over just the scheme: "//h/x"
  // becomes "https:" followed by "//h/x". This test must come before the one for a single slash,
  // which would match too.
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  // The 3 skips the "://", so the search finds the slash that begins the path.
  const auto path_start = base.find('/', authority_start + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  // The query of the answering address is not inherited. For "/a/b?p=1" the path is cut to "/a/b",
  // and a location of "?p=2" then gives "/a/b?p=2".
  if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!location.empty() && (location[0] == '?' || location[0] == '#')) return origin + path + location;
  // Drops the last segment and keeps its slash: "/a/b" with location "c" becomes "/a/" and then
  // "/a/c". The path starts with a slash at this point, so rfind finds one.
  path.resize(path.rfind('/') + 1);
  return origin + path + location;
}

// What the test-only trust needs: the CA as the only root, checked in the
// status callback after the handshake and before anything is sent.
struct TestTrust {
  HCERTSTORE roots = nullptr;
  // A null engine means the system's default engine to CertGetCertificateChain, which would trust
  // the system's roots. The constructor therefore records a setup_error when it has no engine, and
  // no request gets as far as the check.
  HCERTCHAINENGINE engine = nullptr;
  ~TestTrust() {
    // The engine was configured with the root store, so it goes first.
    if (engine != nullptr) CertFreeCertificateChainEngine(engine);
    if (roots != nullptr) CertCloseStore(roots, 0);
  }
};

// Carries the certificate check between exchange and on_status. It lives on the stack of exchange
// and is handed to the callback by address. checked and rejected both false means that the
// callback has not run, which exchange treats as a refusal when a trust is set.
struct SendContext {
  const TestTrust* trust = nullptr;
  std::wstring host;
  bool checked = false;
  bool rejected = false;
  std::string why;
  Handle* request = nullptr;
};

// Builds the chain with the test engine, then applies the SSL policy for the host name. Both the
// policy result and the chain's own error bits must be clear. `why` is written only when the
// answer is false.
bool chain_is_trusted(const TestTrust& trust, PCCERT_CONTEXT cert, const std::wstring& host, std::string& why) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The certificate's own store is passed along so that intermediates held there can be used to
  // reach the root. A null time means the current time.
  if (!CertGetCertificateChain(trust.engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
    why = "could not build the certificate chain";
    return false;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Names the host that the certificate must be valid for; without it the policy would have no
  // name to compare.
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL ran = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  // The chain context owns this status, so it is copied out before the context is freed.
  const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (!ran || status.dwError != 0 || chain_errors != CERT_TRUST_NO_ERROR) {
    why = "the server's certificate is not trusted (policy " + std::to_string(status.dwError) + ", chain " +
          std::to_string(chain_errors) + ")";
    return false;
  }
  return true;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  // Of the events the callback is registered for, only the one just before sending matters: by
  // then the handshake has delivered a certificate. A context of 0 means that no SendContext is
  // attached.
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* ctx = reinterpret_cast<SendContext*>(context);
  // After a rejection the request is already closed, so a further event must not touch it.
  if (ctx->trust == nullptr || ctx->rejected) return;
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    ctx->why = "the server's certificate could not be read";
    ctx->rejected = true;
  } else {
    ctx->rejected = !chain_is_trusted(*ctx->trust, cert, ctx->host, ctx->why);
    // The query hands over a reference to the certificate context, which has to be released here.
    CertFreeCertificateContext(cert);
  }
  // A later event on the same request runs the check again, and its result replaces the earlier
  // one.
  ctx->checked = !ctx->rejected;
  if (ctx->rejected) {
    // Closing the request here cancels it before its headers or body go
    // out; the send then fails and the recorded reason is reported.
    ctx->request->h = nullptr;
    // The owner's pointer is already null here, so the destructor in exchange will not close the
    // handle a second time.
    WinHttpCloseHandle(handle);
  }
}

// Milliseconds left before the deadline, at least 1; 0 once it passed.
int remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left already counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

Error deadline_error() { return Error::other(std::string(timeout_prefix) + "the request took longer than allowed"); }

// WinHTTP reads 0 as no time limit, so an expired deadline has to fail here instead of being
// passed on. The four values limit resolving, connecting, sending and receiving. They are fixed
// when set, so exchange calls this again before its blocking steps to hand over what is left by
// then.
Result<void> arm_timeouts(HINTERNET request, Clock::time_point deadline) {
  const int left = remaining_ms(deadline);
  if (left == 0) return fail(deadline_error());
  if (!WinHttpSetTimeouts(request, left, left, left, left)) return fail(last_error("could not set the time-outs"));
  return {};
}

// A GET's body, kept up to the limit: raw bytes, or decoded as they come
// through one gzip stage per gzip coding the answer lists (a server may
// apply it more than once).
class BodySink {
 public:
  BodySink(std::string* body, std::size_t limit, int gzip_layers) : body_(body), limit_(limit) {
    for (int i = 0; i < gzip_layers; ++i) {
      // zlib's inflate state points back to its z_stream, so a stage must not move once started.
      // Allocating each one separately keeps its address stable while the vector grows.
      auto stage = std::make_unique<Stage>();
      // A constructor has no Result to return, so a failed start is remembered and reported by the
      // first feed that reaches this stage.
      stage->ready = inflateInit2(&stage->stream, 15 + 16) == Z_OK;
      stages_.push_back(std::move(stage));
    }
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  bool over_limit() const { return over_limit_; }
  // Tells the read loop and the decoding stages that further input is pointless.
  bool done() const { return over_limit_; }

  // Takes the next bytes of the answer.
  Result<void> take(const char* data, std::size_t n) { return feed(0, data, n); }

  // The answer ended: every gzip stream must have ended with it.
  Result<void> finish() {
    // Beyond the limit decoding was cut short on purpose, so an unfinished stream is no error
    // then.
    if (over_limit_) return {};
    for (const auto& stage : stages_) {
      // This also catches an answer that announces gzip but has an empty body, because no stage
      // has ended in that case.
      if (!stage->ended) return fail(Error::other(std::string(other_prefix) + "the gzip answer ended early"));
    }
    return {};
  }

 private:
  struct Stage {
    z_stream stream{};
    bool ready = false;
    // finish relies on this flag; it goes back to false as soon as another member begins.
    bool ended = false;  // the last member ended with the input so far
    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
      // Only a stream that inflateInit2 accepted has state to release.
      if (ready) inflateEnd(&stream);
    }
  };

  // Pushes bytes through the stage at `level` and hands its output to the next one by recursion;
  // past the last stage the bytes go to keep. With no gzip layers, level 0 is already past the end
  // and the raw body is kept.
  Result<void> feed(std::size_t level, const char* data, std::size_t n) {
    if (level == stages_.size()) {
      keep(data, n);
      return {};
    }
    Stage& stage = *stages_[level];
    if (!stage.ready) return fail(Error::other(std::string(other_prefix) + "could not start gzip decoding"));
    // A stage that produced no output, for example after reading just a gzip header, hands over
    // zero bytes. The next stage and its ended flag then stay as they were.
    if (n == 0) return {};
    z_stream& z = stage.stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    char chunk[16384];
    // keep may set the limit flag deep in the recursion, and this test then stops the loops of the
    // outer stages as well.
    while (!done()) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      const int code = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no damage: it means that zlib cannot go on without more input, which may
      // come with the next read.
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
        return fail(Error::other(std::string(other_prefix) + "the gzip answer is damaged"));
      }
      // Output is passed on before the code is looked at, because the last bytes of a member can
      // arrive together with Z_STREAM_END.
      if (auto ok = feed(level + 1, chunk, sizeof chunk - z.avail_out); !ok) return ok;
      if (code == Z_STREAM_END) {
        stage.ended = true;
        // The stream is left in its ended state here. If the next read brings more bytes, inflate
        // reports Z_STREAM_END again without consuming them, and the reset below then starts the
        // new member.
        if (z.avail_in == 0) break;
        inflateReset(&z);  // another member follows
        // If 100 bytes come in and the first member takes 60, the other 40 must form a further
        // member. Until that one ends the answer is incomplete, and bytes that are not gzip fail
        // as damaged.
        stage.ended = false;
        continue;
      }
      stage.ended = false;
      // All input taken and nothing more held back by zlib.
      if (code == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    return {};
  }

  void keep(const char* data, std::size_t n) {
    // Cannot wrap around: get empties the body before each exchange, and nothing beyond `room` is
    // appended. With a limit of 10, a body of 10 bytes fits; an eleventh sets over_limit_ while
    // the first 10 are kept.
    const std::size_t room = limit_ - body_->size();
    if (n > room) {
      body_->append(data, room);
      over_limit_ = true;
      return;
    }
    body_->append(data, n);
  }

  // Borrowed from the caller, and must outlive the sink.
  std::string* body_;
  std::size_t limit_;
  std::vector<std::unique_ptr<Stage>> stages_;
  bool over_limit_ = false;
};

// How many times the answer says gzip was applied, over every
// Content-Encoding header it carries.
int gzip_layers(HINTERNET request) {
  // Other codings are not counted, so an answer in one of them is kept undecoded.
  int layers = 0;
  for (DWORD index = 0;;) {
    DWORD size = 0;
    // WinHttpQueryHeaders may move the index on. The start is remembered so that the second call
    // reads the same header that the first one measured.
    const DWORD asked = index;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, L"Content-Encoding", WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) break;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    index = asked;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, L"Content-Encoding", value.data(), &size, &index)) break;
    // After success the size is in bytes without the terminator, so this trims the spare
    // characters of the buffer.
    value.resize(size / sizeof(wchar_t));
    // Coding names are case-insensitive, and the search below is not.
    for (auto& c : value) c = static_cast<wchar_t>(towlower(c));
    // "gzip, gzip" counts as 2. The search resumes 4 characters on, behind the match.
    for (std::size_t at = value.find(L"gzip"); at != std::wstring::npos; at = value.find(L"gzip", at + 4)) ++layers;
    // Without this stop an index that stays put would count the same header forever.
    if (index == asked) break;  // no next header
  }
  return layers;
}

// A response header by name, empty when absent.
std::wstring query_header(HINTERNET request, const wchar_t* name) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  // An existing header fails the measuring call for lack of a buffer; another error, such as
  // header not found, gives the empty result.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Other 3xx codes, such as 304, name no address to go to and are handed back as normal answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Borrows everything it refers to, so the caller's values must live until exchange returns.
// headers must be set, as it is read without a null test; a null content_type leaves out the
// Content-Type line.
struct Exchange {
  const std::string* content_type = nullptr;  // with a body
  ByteView body;
  const HttpHeaders* headers = nullptr;
};

// GET only: where the kept body goes.
struct GetParts {
  // body and limit go in, over_limit comes out; it is set once the body has been read.
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool over_limit = false;
};

// A non-empty location is the signal for get to follow a hop; otherwise the answer is final.
struct Answer {
  int status = 0;
  std::string location;  // a GET's redirect target, empty otherwise
};

// One request and its answer on one address. A GET's body goes to `get`
// (unless the answer is a redirect to follow); other bodies are read and
// dropped so the exchange ends cleanly.
Result<Answer> exchange(HINTERNET session, const TestTrust* trust, const std::string& url, const wchar_t* method,
                        const Exchange& ex, Clock::time_point deadline, GetParts* get) {
  // The URL and the headers are checked before a handle is opened, so invalid input causes no
  // network traffic.
  auto target = crack(url);
  if (!target) return fail(target.error());

  std::string header_block;
  if (ex.content_type != nullptr) {
    if (auto ok = add_header_line(header_block, "Content-Type", *ex.content_type); !ok) return fail(ok.error());
  }
  for (const auto& [name, value] : *ex.headers) {
    if (auto ok = add_header_line(header_block, name, value); !ok) return fail(ok.error());
  }
  // Only a GET offers gzip, because only its body is passed to the decoder.
  if (get != nullptr) {
    if (auto ok = add_header_line(header_block, "Accept-Encoding", "gzip"); !ok) return fail(ok.error());
  }
  // WinHTTP takes the length as a DWORD, and a larger size would be cut off by the cast below.
  if (ex.body.size() > std::numeric_limits<DWORD>::max()) {
    return fail(Error::invalid_input(std::string(other_prefix) + "the body is too large"));
  }

  // This does not contact the server yet; that happens in the send. Declared before the request,
  // the connection is closed after it.
  Handle connection(WinHttpConnect(session, target->host.c_str(), target->port, 0));
  if (connection.h == nullptr) return fail(last_error("could not open a connection"));
  Handle request(WinHttpOpenRequest(connection.h, method, target->path_and_query.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (request.h == nullptr) return fail(last_error("could not create a request"));

  // WinHTTP never follows a redirect itself: POST and DELETE return the
  // 3xx, and GET checks and counts each hop in the caller.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  // A failure here ends the exchange, since the default policy could follow redirects unchecked.
  if (!WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) {
    return fail(last_error("could not turn redirects off"));
  }
  SendContext ctx;
  if (trust != nullptr) {
    // The test CA is not in the system's store, so WinHTTP's own check of
    // the root is replaced by the callback's check against that CA alone.
    // Every other check of WinHTTP stays (host name, dates, usage).
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return fail(last_error("could not set the test trust"));
    }
    ctx.trust = trust;
    ctx.host = target->host;
    // Lets the callback clear the owner's handle when it closes the request.
    ctx.request = &request;
    if (WinHttpSetStatusCallback(request.h, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return fail(last_error("could not watch the handshake"));
    }
  }
  if (auto ok = arm_timeouts(request.h, deadline); !ok) return fail(ok.error());

  const std::wstring wide_headers = widen(header_block);
  const auto body_size = static_cast<DWORD>(ex.body.size());
  LPVOID body_data = body_size == 0 ? WINHTTP_NO_REQUEST_DATA
                                    : const_cast<void*>(static_cast<const void*>(ex.body.data()));
  // The body is given as both the optional data and the total length, so it goes out with this
  // call and nothing is written afterwards. The last argument is the context that on_status
  // receives.
  const BOOL sent = WinHttpSendRequest(
      request.h, wide_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
      static_cast<DWORD>(wide_headers.size()), body_data, body_size, body_size, reinterpret_cast<DWORD_PTR>(&ctx));
  // Saved at once, before other calls can replace it.
  const DWORD send_error = sent ? 0 : GetLastError();
  // Tested before `sent`, because closing the request makes the send fail with an error that hides
  // the real reason. request.h is null in this case and must not be used again.
  if (ctx.rejected) return fail(Error::other(std::string(tls_prefix) + ctx.why));
  if (!sent) return fail(transport_error(send_error, "could not send the request"));
  // WinHTTP was told to ignore an unknown CA, so a send that went through without the callback's
  // check must not count as success.
  if (trust != nullptr && !ctx.checked) {
    return fail(Error::other(std::string(tls_prefix) + "the server's certificate was not checked"));
  }

  if (auto ok = arm_timeouts(request.h, deadline); !ok) return fail(ok.error());
  if (!WinHttpReceiveResponse(request.h, nullptr)) return fail(last_error("no answer"));
  // The time-outs limit single steps, so the total is compared with the deadline once more.
  if (remaining_ms(deadline) == 0) return fail(deadline_error());

  DWORD status = 0;
  DWORD size = sizeof status;
  // The number flag makes WinHTTP write a DWORD into status instead of text.
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(last_error("the answer has no status"));
  }
  Answer answer;
  answer.status = static_cast<int>(status);

  if (get != nullptr && is_redirect(answer.status)) {
    answer.location = narrow(query_header(request.h, L"Location"));
    // The body of a followed redirect is not read; the handles close on return. A redirect status
    // without a Location falls through and is treated as a final answer.
    if (!answer.location.empty()) return answer;  // the caller checks and follows it
  }

  std::optional<BodySink> sink;
  // Without a sink, as for POST and DELETE, the loop below still reads to the end but keeps
  // nothing.
  if (get != nullptr) {
    sink.emplace(get->body, get->limit, gzip_layers(request.h));
  }
  char buffer[16384];
  for (;;) {
    // Once the limit is passed the rest of the body is left unread.
    if (sink && sink->done()) break;
    // Arming again before each read makes a server that sends a few bytes at a time use up the one
    // deadline instead of getting a fresh time-out per read.
    if (auto ok = arm_timeouts(request.h, deadline); !ok) return fail(ok.error());
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer, sizeof buffer, &got)) return fail(last_error("the answer broke off"));
    // A successful read of zero bytes marks the end of the answer.
    if (got == 0) break;
    if (sink) {
      if (auto ok = sink->take(buffer, got); !ok) return fail(ok.error());
    }
  }
  if (sink) {
    // An incomplete gzip stream can be recognised only after the last read, so a GET may still
    // fail here although a status arrived.
    if (auto ok = sink->finish(); !ok) return fail(ok.error());
    get->over_limit = sink->over_limit();
  }
  return answer;
}

// At least 1 ms (0 must never mean "no time-out"), and at most what
// WinHttpSetTimeouts can take, which also keeps the sum from overflowing.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  // A timeout of 0 or -5 becomes 1 ms, and the upper bound is 2147483647 ms, about 24 days.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, std::numeric_limits<int>::max());
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// Holds what outlives a single request. The constructors fill it, and the request methods then
// only read it.
struct WinHttpsClient::State {
  HINTERNET session = nullptr;
  TestTrust trust;
  // Set before the CA is loaded, so a failed load cannot fall back to the system's trust
  // unnoticed.
  bool has_trust = false;
  std::string setup_error;  // why the client cannot make requests, if it cannot

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }

  // Null means that WinHTTP's own certificate check applies unchanged.
  const TestTrust* test_trust() const { return has_trust ? &trust : nullptr; }

  // Shared path of POST and DELETE: the null GetParts makes exchange drop the body and return a
  // 3xx as an ordinary status.
  Result<HttpResponse> perform(const std::string& url, const wchar_t* method, const std::string* content_type,
                               ByteView body, const HttpHeaders& headers, std::chrono::milliseconds timeout) const {
    if (!is_https_url(url)) {
      return fail(Error::invalid_input(std::string(refused_url_prefix) + "only https URLs are allowed"));
    }
    // A failed setup leaves the session or the trust unusable, so this has to come before
    // exchange.
    if (!setup_error.empty()) return fail(Error::other(std::string(other_prefix) + setup_error));
    Exchange ex{content_type, body, &headers};
    auto answer = exchange(session, test_trust(), url, method, ex, deadline_after(timeout), nullptr);
    if (!answer) return fail(answer.error());
    return HttpResponse{answer->status};
  }
};

WinHttpsClient::WinHttpsClient() : state_(std::make_unique<State>()) {
  state_->session = static_cast<HINTERNET>(detail::open_winhttp_session([](std::uint32_t access_type) -> void* {
    // Flags of 0 open the session in synchronous mode; exchange depends on this, as it uses the
    // result directly after each call.
    return WinHttpOpen(L"CalmHand", access_type, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }));
  // The constructor still completes; the stored text comes back as an error from each request with
  // an https URL.
  if (state_->session == nullptr) {
    state_->setup_error = "could not open a WinHTTP session (error " + std::to_string(GetLastError()) + ")";
  }
}

// The delegated constructor opens the session first. An error it recorded is kept, and the steps
// below add theirs only if none is there yet.
WinHttpsClient::WinHttpsClient(std::filesystem::path test_ca_file) : WinHttpsClient() {
  // From here on the client refuses every request unless the CA loads.
  state_->has_trust = true;
  // A file that cannot be opened gives empty text and ends in the error about a missing CA
  // certificate.
  std::ifstream in(test_ca_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  TestTrust& trust = state_->trust;
  // The store lives in memory, so the system's certificate stores are not changed.
  trust.roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (trust.roots == nullptr) {
    if (state_->setup_error.empty()) state_->setup_error = "could not create the test root store";
    return;
  }
  // Every certificate block of the PEM file becomes a root.
  std::size_t added = 0;
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    // The search starts at the block's own beginning; a block without an end marker ends the loop,
    // and the ones added before it stay.
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    // Both marker lines are included, since the decoder is told to expect the header form.
    const std::string block = pem.substr(at, stop + end.size() - at);
    DWORD der_size = 0;
    // The call without a buffer yields the decoded size. A block that cannot be decoded is skipped
    // and does not count as added.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &der_size, nullptr, nullptr)) {
      continue;
    }
    std::string der(der_size, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &der_size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(trust.roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         der_size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    if (state_->setup_error.empty()) state_->setup_error = "no CA certificate in " + test_ca_file.string();
    return;
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  // Makes this store the engine's only source of trusted roots, so a certificate from a public CA
  // is refused as well.
  config.hExclusiveRoot = trust.roots;
  if (!CertCreateCertificateChainEngine(&config, &trust.engine)) {
    // Older chain engines know the structure without its last member.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    if (!CertCreateCertificateChainEngine(&config, &trust.engine)) {
      trust.engine = nullptr;
      if (state_->setup_error.empty()) {
        state_->setup_error = "could not create the test chain engine (error " + std::to_string(GetLastError()) + ")";
      }
    }
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
WinHttpsClient::~WinHttpsClient() = default;

Result<HttpResponse> WinHttpsClient::post(const std::string& url, const std::string& content_type, ByteView body,
                                          const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return state_->perform(url, L"POST", &content_type, body, headers, timeout);
}

Result<HttpResponse> WinHttpsClient::del(const std::string& url, const HttpHeaders& headers,
                                         std::chrono::milliseconds timeout) {
  // Without a content type or a body, the request carries only the caller's headers.
  return state_->perform(url, L"DELETE", nullptr, {}, headers, timeout);
}

Result<HttpResponse> WinHttpsClient::del_with_body(const std::string& url, const std::string& content_type,
                                                   ByteView body, const HttpHeaders& headers,
                                                   std::chrono::milliseconds timeout) {
  return state_->perform(url, L"DELETE", &content_type, body, headers, timeout);
}

Result<HttpGetResponse> WinHttpsClient::get(const std::string& url, const HttpHeaders& headers,
                                            std::chrono::milliseconds timeout, std::size_t body_limit) {
  if (!is_https_url(url)) {
    return fail(Error::invalid_input(std::string(refused_url_prefix) + "only https URLs are allowed"));
  }
  if (!state_->setup_error.empty()) return fail(Error::other(std::string(other_prefix) + state_->setup_error));
  // Taken once before the loop, so the redirects share one time allowance.
  const auto deadline = deadline_after(timeout);
  HttpGetResponse response;
  std::string current = url;
  const Exchange ex{nullptr, {}, &headers};
  for (int hop = 0;; ++hop) {
    // Each hop starts with an empty body, as BodySink needs for its room calculation.
    response.body.clear();
    GetParts parts{&response.body, body_limit, false};
    auto answer = exchange(state_->session, state_->test_trust(), current, L"GET", ex, deadline, &parts);
    if (!answer) return fail(answer.error());
    if (!answer->location.empty()) {
      // With hop at 5, five redirects have been followed and this answer asks for a sixth.
      if (hop == kMaxGetRedirects) {
        return fail(Error::other(std::string(other_prefix) + "more than 5 redirects"));
      }
      // Resolved against the address of this hop, not the original URL, so a chain of relative
      // targets works.
      const std::string next = resolve_location(current, answer->location);
      // Checked before the next exchange, so no request goes to a target that is not https.
      if (!is_https_url(next)) {
        return fail(Error::invalid_input(std::string(refused_url_prefix) + "a redirect led away from https"));
      }
      current = next;
      continue;
    }
    response.status = answer->status;
    response.final_url = current;
    // Passing the limit is no failure: the response then holds the first body_limit bytes after
    // decoding, and the caller has to look at this flag.
    response.body_over_limit = parts.over_limit;
    return response;
  }
}

}  // namespace calmhand
