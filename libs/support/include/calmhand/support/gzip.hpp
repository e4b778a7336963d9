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

// The content of exactly one gzip member: any byte after the member's
// trailer fails with invalid_input, as do damaged data and output beyond
// `max_output` (refused once the limit is passed, before anything later in
// the member, its trailer included, is checked).
Result<Bytes> gzip_decompress_member(ByteView bytes, std::size_t max_output);

}  // namespace calmhand
