// gzip members on zlib.

#include <zlib.h>

#include <limits>

#include "calmhand/support/gzip.hpp"

namespace calmhand {
namespace {

// Packs bytes into one gzip member and unpacks members again under a size limit, in memory and
// with no state kept between calls. Both decompress functions lead to inflate_gzip and differ in
// whether input may go on after the first member. zlib failures pass through zlib_error, which
// sorts them into bad input and other trouble.
constexpr int gzip_window = 15 + 16;  // zlib's way of asking for a gzip wrapper

// stream.msg holds zlib's specific reason when there is one; zError just describes the code.
Error zlib_error(const z_stream& stream, int code, const char* what) {
  std::string text = std::string(what) + ": ";
  text += stream.msg != nullptr ? stream.msg : zError(code);
  if (code == Z_DATA_ERROR || code == Z_BUF_ERROR) return Error::invalid_input(std::move(text));
  return Error::other(std::move(text));
}

}  // namespace

Result<Bytes> gzip_compress(ByteView bytes, std::uint8_t os_byte) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail(Error::invalid_input("input too large to compress"));
  z_stream stream{};
  int code = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return fail(zlib_error(stream, code, "gzip compression failed"));
  // zlib keeps a pointer to this header and reads it while deflate writes, so it has to outlive
  // that call. With the time at 0 and the caller's os_byte, no clock or platform value enters the
  // header.
  gz_header header{};
  header.os = os_byte;
  header.time = 0;
  deflateSetHeader(&stream, &header);

  Bytes out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // This one call must finish the member, so out is sized from deflateBound first; a result other
  // than Z_STREAM_END counts as failure.
  code = deflate(&stream, Z_FINISH);
  const auto produced = stream.total_out;
  deflateEnd(&stream);
  if (code != Z_STREAM_END) return fail(zlib_error(stream, code, "gzip compression failed"));
  out.resize(produced);
  return out;
}

namespace {

Result<Bytes> inflate_gzip(ByteView bytes, std::size_t max_output, bool one_member) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail(Error::invalid_input("input too large"));
  z_stream stream{};
  int code = inflateInit2(&stream, gzip_window);
  if (code != Z_OK) return fail(zlib_error(stream, code, "gzip decompression failed"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());

  Bytes out;
  std::byte chunk[16384];
  for (;;) {
    // Never more than one byte past the limit: that byte is enough to
    // refuse, and what lies beyond it (even a damaged trailer) is not read.
    const std::size_t room = max_output - out.size();
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    // With max_output 20000, a full first round of 16384 bytes leaves room for 3616, so the next
    // offers 3617; if that last byte gets filled, the output is refused.
    stream.avail_out = room >= sizeof chunk ? sizeof chunk : static_cast<uInt>(room + 1);
    const uInt offered = stream.avail_out;
    code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = offered - stream.avail_out;
    if (got > room) {
      inflateEnd(&stream);
      return fail(Error::invalid_input("gzip decompression failed: output too large"));
    }
    if (code != Z_OK && code != Z_STREAM_END) {
      Error e = zlib_error(stream, code == Z_BUF_ERROR ? Z_DATA_ERROR : code, "gzip decompression failed");
      if (code == Z_BUF_ERROR) e.message = "gzip decompression failed: unexpected end of data";
      inflateEnd(&stream);
      return fail(std::move(e));
    }
    out.insert(out.end(), chunk, chunk + got);
    if (code == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      if (one_member) {
        inflateEnd(&stream);
        return fail(Error::invalid_input("gzip decompression failed: data after the gzip member"));
      }
      // The reset leaves next_in and avail_in alone, so decoding goes on at the next byte. out
      // keeps growing, so max_output covers the members together.
      inflateReset(&stream);  // another member follows
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

Result<Bytes> gzip_decompress(ByteView bytes, std::size_t max_output) {
  return inflate_gzip(bytes, max_output, false);
}

Result<Bytes> gzip_decompress_member(ByteView bytes, std::size_t max_output) {
  return inflate_gzip(bytes, max_output, true);
}

}  // namespace calmhand
