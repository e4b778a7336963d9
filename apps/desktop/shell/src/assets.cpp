#include "calmhand/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if CALMHAND_SHELL_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include "calmhand/support/utf8.hpp"
#include "stored_stream.hpp"
#include "text.hpp"

namespace calmhand::shell {

namespace detail {

// Invalid sequences become U+FFFD, one per broken start.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto seq = support::decode_utf8(text, i);
    if (seq.length > 0) {
      out.append(text.substr(i, seq.length));
      i += seq.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += seq.valid_prefix;
    }
  }
  return out;
}

}  // namespace detail

using detail::utf8_lossy;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A table path: "/" first, parts joined by one "/", empty and "." parts
// dropped.
std::string table_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool starts_with_bytes(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_html_document(ByteView bytes) {
  std::size_t i = 0;
  // A byte-order mark and white space may come first.
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) i = 3;
  while (i < bytes.size()) {
    char c = static_cast<char>(bytes[i]);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') break;
    ++i;
  }
  constexpr std::string_view doctype = "<!doctype html";
  if (bytes.size() - i < doctype.size()) return false;
  for (std::size_t k = 0; k < doctype.size(); ++k) {
    char c = static_cast<char>(bytes[i + k]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != doctype[k]) return false;
  }
  return true;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<Bytes> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->stored, entry->stored.size());
}

std::vector<std::string> AssetTable::hashes(std::string_view path) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  for (const auto& page : page_hashes)
    if (page.path == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

#if CALMHAND_SHELL_HAVE_BROTLI
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stored, std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  Bytes out;
  out.reserve(size_hint);
  std::array<std::uint8_t, 4096> buffer{};
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = 0;
  std::size_t offered = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (offered == stored.size()) break;  // truncated
      std::size_t chunk = std::min<std::size_t>(4096, stored.size() - offered);
      next_in = stored.data() + offered;
      avail_in = chunk;
      offered += chunk;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = buffer.size() - avail_out;
    const auto* first = reinterpret_cast<const std::byte*>(buffer.data());
    out.insert(out.end(), first, first + produced);
    if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_SUCCESS) break;
    // NEEDS_MORE_OUTPUT loops with the input it still holds.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in != 0) break;
  }
  // Anything after the end of the stream is corruption too.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && offered == stored.size();
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}
#else
// Without a brotli library (the Windows build) the table holds streams of
// uncompressed meta-blocks, read here; any other stream answers nothing.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stored, std::size_t size_hint) {
  return detail::brotli_read_uncompressed(stored, size_hint);
}
#endif

std::string media_type_for(std::string_view path, ByteView bytes) {
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "wOF2")) return "application/font-woff";
  if (is_html_document(bytes)) return "text/html";
  struct Ext {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Ext, 11> kTypes{{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "application/font-woff"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".html", "text/html"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  for (const auto& t : kTypes)
    if (ends_with(path, t.ext)) return std::string(t.type);
  return "application/octet-stream";
}

std::string complete_policy(std::string_view policy, std::span<const std::string> hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    std::string_view part = trim(policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!part.empty()) directives.emplace_back(part);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!hashes.empty()) {
    auto is_script_src = [](const std::string& d) {
      return d == "script-src" || d.rfind("script-src ", 0) == 0 || d.rfind("script-src\t", 0) == 0;
    };
    auto it = std::find_if(directives.begin(), directives.end(), is_script_src);
    if (it == directives.end()) {
      directives.emplace_back("script-src");
      it = directives.end() - 1;
    }
    // The sources of the directive, to see whether 'self' is there.
    bool has_self = false;
    std::string_view sources = std::string_view(*it).substr(std::string_view("script-src").size());
    std::size_t p = 0;
    while (p < sources.size()) {
      while (p < sources.size() && (sources[p] == ' ' || sources[p] == '\t')) ++p;
      std::size_t q = p;
      while (q < sources.size() && sources[q] != ' ' && sources[q] != '\t') ++q;
      if (sources.substr(p, q - p) == "'self'") has_self = true;
      p = q;
    }
    if (!has_self) it->append(" 'self'");
    for (const auto& h : hashes) {
      it->push_back(' ');
      it->append(h);
    }
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out.append("; ");
    out.append(d);
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return utf8_lossy(raw);
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode_lossy(path);
  const std::string key = decoded.empty() ? std::string("/index.html") : table_key(decoded);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = table.get(candidate);
    if (!bytes) continue;
    AssetResponse response;
    response.status = 200;
    response.served_path = candidate;
    response.media_type = media_type_for(candidate, *bytes);
    if (ends_with(candidate, ".html")) {
      std::string text = utf8_lossy(to_text(*bytes));
      response.body = to_bytes(text);
      const auto hashes = table.hashes(candidate);
      response.content_security_policy = complete_policy(policy, hashes);
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  AssetResponse missing;
  missing.status = 500;
  missing.media_type = "text/plain";
  missing.body = to_bytes("asset not found: " + key);
  missing.served_path = key;
  return missing;
}

}  // namespace calmhand::shell
