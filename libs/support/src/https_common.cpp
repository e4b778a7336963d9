// The platform-free parts of the HTTPS seam: which URLs may be requested,
// and the class of a transport error.

#include <cctype>

#include "calmhand/support/https.hpp"
#include "https_texts.hpp"

namespace calmhand {
namespace {

// Sorts transport errors by the fixed phrase that opens their text, checks URLs before a request,
// and supplies HttpsClient's fallback bodies for GET and for DELETE with a body. The text is the
// only link between an error and its class, so a phrase must come from the shared constants to be
// recognised.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

TransportFailure transport_failure_of(const Error& error) {
  const std::string_view text = error.message;
  if (starts_with(text, detail::refused_url_prefix)) return TransportFailure::refused_url;
  if (starts_with(text, detail::connect_prefix)) return TransportFailure::connect;
  if (starts_with(text, detail::tls_prefix)) return TransportFailure::tls;
  if (starts_with(text, detail::timeout_prefix)) return TransportFailure::timeout;
  // Also reached by an error whose text opens with none of the shared phrases.
  return TransportFailure::other;
}

Result<HttpGetResponse> HttpsClient::get(const std::string&, const HttpHeaders&, std::chrono::milliseconds,
                                        std::size_t) {
  return fail(Error::other(std::string(detail::other_prefix) + "this client makes no GET requests"));
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The bare scheme is refused too, which keeps url[scheme.size()] below in range.
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  const char first = url[scheme.size()];
  return first != '/' && first != '?' && first != '#';
}

}  // namespace calmhand

namespace calmhand {

Result<HttpResponse> HttpsClient::del_with_body(const std::string&, const std::string&, ByteView, const HttpHeaders&,
                                                std::chrono::milliseconds) {
  return fail(Error::other(std::string(detail::other_prefix) + "this client cannot send a DELETE with a body"));
}

}  // namespace calmhand
