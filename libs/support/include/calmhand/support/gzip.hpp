#pragma once
// gzip members on zlib (the mingw-w64 build on Windows); in
// calmhand::support_net.

#include <cstdint>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand {

// One gzip member (RFC 1952) with no name, no time stamp (MTIME 0) and the
// header's OS byte set to `os_byte` (255 = unknown), at the default level.
Result<Bytes> gzip_compress(ByteView bytes, std::uint8_t os_byte = 255);

// The content of a gzip stream (concatenated members are joined). Fails
// with invalid_input on damaged data, or when the output would exceed
// `max_output` bytes.
Result<Bytes> gzip_decompress(ByteView bytes, std::size_t max_output = 256u * 1024u * 1024u);

}  // namespace calmhand
