#pragma once
// The page files compiled into the program and how the shell serves them.
// The table is generated at build time (shell/asset-table, the CMake
// function calmhand_add_asset_table): each file as one brotli stream, the
// SHA-256 hash source of every script and of the root document's inline
// start-up script. Everything here is portable; a backend only moves the
// answer of serve_asset into its engine's response.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/support/files.hpp"

namespace calmhand::shell {

struct AssetEntry {
  std::string_view path;  // "/..." exact and case-sensitive
  std::span<const std::uint8_t> stored;  // one brotli stream
  std::size_t served_size = 0;           // what the stream decodes to
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// A constant table (generated data), sorted by path. Readable from any
// thread at once; nothing is cached.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-...'" of every ".js" file's served bytes, in path order.
  std::span<const std::string_view> script_hashes;
  // Hashes of inline scripts, per document ("/index.html" only).
  std::span<const PageHashes> page_hashes;

  const AssetEntry* find(std::string_view path) const;
  // The served bytes, decoded anew; none when absent or when the stored
  // stream does not decode completely.
  std::optional<Bytes> get(std::string_view path) const;
  // The global script hashes followed by the page hashes of the path.
  std::vector<std::string> hashes(std::string_view path) const;
};

// Decodes one whole brotli stream; none when it is corrupt, truncated or
// followed by anything.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stored, std::size_t size_hint);

// The media type of a page file: by content for PNG, WOFF2 and an HTML
// document type, else by extension; "application/octet-stream" otherwise.
std::string media_type_for(std::string_view path, ByteView bytes);

// The policy with "'self'" and the hash sources added to script-src
// (created when missing); other directives unchanged, in their order.
std::string complete_policy(std::string_view policy, std::span<const std::string> hashes);

// Percent-decoding of a request path; bytes that are not UTF-8 become
// U+FFFD.
std::string percent_decode_lossy(std::string_view text);

struct AssetResponse {
  int status = 200;
  std::string media_type;
  Bytes body;
  // Set for ".html" answers only.
  std::optional<std::string> content_security_policy;
  // The table path that answered (for logs and tests).
  std::string served_path;
};

// The answer to one request path on the asset origin: one trailing "/"
// removed, percent-decoded, "" as "/index.html", then the key, key +
// ".html", key + "/index.html", "/index.html"; ".html" answers carry the
// completed policy. Status 500 "asset not found: <path>" when even the root
// document is missing.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view policy);

}  // namespace calmhand::shell
