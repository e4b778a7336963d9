#pragma once
// Brotli streams made only of uncompressed meta-blocks (RFC 7932, 9.2): what
// the Windows asset table stores, since no brotli library is built for
// Windows here. Any brotli decoder reads them; the reader below reads only
// this form and refuses every other stream, truncation and trailing bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calmhand/support/files.hpp"

namespace calmhand::shell::detail {

std::vector<std::uint8_t> brotli_store_uncompressed(ByteView data);

std::optional<Bytes> brotli_read_uncompressed(std::span<const std::uint8_t> stored, std::size_t size_hint);

}  // namespace calmhand::shell::detail
