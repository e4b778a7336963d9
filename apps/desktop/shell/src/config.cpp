/*
 * Builds the fixed window and security settings, and parses version numbers and URLs, handing
 * malformed text back as an invalid_input error. Both parsers cut delimited parts off a view of
 * the input and copy what they keep, so a result does not depend on the caller's buffer. Nothing
 * here holds state, so the functions can be called in any order.
 */
#include "calmhand/shell/config.hpp"

#include <charconv>

namespace calmhand::shell {

ShellConfig shell_config() {
  ShellConfig config;
  config.identifier = std::string(kIdentifier);
  config.product_name = std::string(kProductName);
  config.main_window.label = std::string(kMainWindowLabel);
  config.main_window.title = "CalmHand";
  config.main_window.width = 880;
  config.main_window.height = 640;
  config.main_window.min_width = 460;
  config.main_window.min_height = 600;
  config.main_window.resizable = true;
  config.main_window.maximizable = true;
  // Created hidden, because Core::run makes the window before it calls the setup handler; it has
  // to be shown later, for instance through Window::show.
  config.main_window.visible = false;
  config.main_window.zoom_hotkeys = false;
  config.main_window.url = "/";
  config.content_security_policy = std::string(kContentSecurityPolicy);
  return config;
}

namespace {

bool is_alnum_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail(Error::invalid_input(std::string("empty ") + std::string(what) + " number"));
  // A lone "0" passes, while "01" and "00" do not, as Semantic Versioning forbids leading zeros.
  if (part.size() > 1 && part[0] == '0')
    return fail(Error::invalid_input(std::string(what) + " number has a leading zero"));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Both tests are needed: a number too large for 64 bits sets ec, while "12x" parses as 12 and
  // only shows up because end stops before the "x".
  if (ec != std::errc() || end != part.data() + part.size())
    return fail(Error::invalid_input("invalid " + std::string(what) + " number: " + std::string(part)));
  return value;
}

// Dot-separated, non-empty identifiers of letters, digits and "-".
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches leading, doubled and trailing dots alike. For "a." the next start equals
    // text.size(), where substr is still legal and gives an empty part.
    if (part.empty()) return false;
    for (char c : part)
      if (!is_alnum_or_dash(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata comes off first because it may itself contain "-". In "1.0.0+b-7" a search for
  // the dash first would split inside the metadata.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata)) return fail(Error::invalid_input("invalid build metadata"));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return fail(Error::invalid_input("invalid pre-release"));
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return fail(Error::invalid_input("version needs major.minor.patch"));
  std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail(Error::invalid_input("version needs major.minor.patch"));
  auto major = parse_number(rest.substr(0, d1), "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl url;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail(Error::invalid_input("relative URL without a base"));
  url.scheme = std::string(text.substr(0, colon));
  for (char c : url.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return fail(Error::invalid_input("invalid scheme"));
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  // With no slash, npos makes this the whole rest, and the path becomes "/".
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto port_colon = authority.rfind(':');
  std::string_view host = authority;
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    // The 16-bit type sets the upper limit: from_chars reports 65536 as out of range.
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size())
      return fail(Error::invalid_input("invalid port number"));
    url.port = value;
  }
  if (host.empty()) return fail(Error::invalid_input("empty host"));
  for (char c : host)
    if (c == ' ' || c == '@' || static_cast<unsigned char>(c) < 0x21) return fail(Error::invalid_input("invalid domain character"));
  url.host = std::string(host);
  return url;
}

}  // namespace calmhand::shell
