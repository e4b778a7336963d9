// Build-time generator of the page's asset table: compresses every file of
// a built page folder into one brotli stream, hashes every script and the
// root document's inline start-up script, and writes the table as C++
// source, a header declaring its accessor, and a manifest that tests read.
//
//   calmhand_asset_table --dir <built page> --inline-script <file>
//       --symbol <name> --source <out.cpp> --header <out.hpp> --manifest <out.json>
//       [--store brotli|uncompressed]
//
// "uncompressed" writes each file as a brotli stream of uncompressed
// meta-blocks: the form a build without a brotli decoder (Windows) reads.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "calmhand/shell/assets.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/json.hpp"
#include "stored_stream.hpp"

namespace fs = std::filesystem;
using calmhand::ByteView;

namespace {

int die(const std::string& message) {
  std::fprintf(stderr, "asset-table: %s\n", message.c_str());
  return 1;
}

bool read_file(const fs::path& path, std::string& out) {
  auto bytes = calmhand::real_files().read(path);
  if (!bytes) return false;
  out = calmhand::to_text(*bytes);
  return true;
}

bool write_file(const fs::path& path, const std::string& text) {
  auto& files = calmhand::real_files();
  if (!files.create_folders(path.parent_path())) return false;
  // A failed run leaves no half-written output behind.
  return static_cast<bool>(calmhand::write_file_atomically(files, path, calmhand::as_bytes(text)));
}

// "'sha256-" + base64 of the digest + "'".
std::string hash_source(std::string_view text) {
  const std::string hex = calmhand::sha256_hex(text);
  std::vector<std::byte> digest;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    digest.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "'sha256-" + calmhand::base64_encode(digest) + "'";
}

std::string base64_sha256(std::string_view text) {
  const std::string source = hash_source(text);
  return source.substr(8, source.size() - 9);
}

bool compress(const std::string& input, std::vector<std::uint8_t>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size, out.data()))
    return false;
  out.resize(size);
  return true;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool valid_symbol(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct File {
  std::string path;
  std::string served;
  std::vector<std::uint8_t> stored;
  std::string media_type;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--dir", "--inline-script", "--symbol", "--source", "--header", "--manifest"})
    if (!args.count(required)) return die(std::string("missing ") + required);
  const fs::path dir = args["--dir"];
  const std::string symbol = args["--symbol"];
  if (!valid_symbol(symbol)) return die("not a C++ name: " + symbol);
  const std::string store = args.count("--store") ? args["--store"] : "brotli";
  if (store != "brotli" && store != "uncompressed") return die("--store is brotli or uncompressed, not " + store);

  std::string inline_script;
  if (!read_file(args["--inline-script"], inline_script)) return die("cannot read " + args["--inline-script"]);

  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), dir).generic_string();
    if (!read_file(it->path(), f.served)) return die("cannot read " + it->path().string());
    if (store == "brotli") {
      if (!compress(f.served, f.stored)) return die("cannot compress " + f.path);
    } else {
      f.stored = calmhand::shell::detail::brotli_store_uncompressed(calmhand::as_bytes(f.served));
      // The reader of the build without a brotli library must take it too.
      auto own = calmhand::shell::detail::brotli_read_uncompressed(f.stored, f.served.size());
      if (!own || calmhand::to_text(*own) != f.served) return die("stored stream does not round-trip: " + f.path);
    }
    // The stream must give the file back, byte for byte, through brotli
    // itself.
    auto back = calmhand::shell::brotli_decode(f.stored, f.served.size());
    if (!back || calmhand::to_text(*back) != f.served) return die("compression does not round-trip: " + f.path);
    f.media_type = calmhand::shell::media_type_for(f.path, calmhand::as_bytes(f.served));
    files.push_back(std::move(f));
  }
  if (ec) return die("cannot list " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  auto index = std::find_if(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; });
  if (index == files.end()) return die("the page has no /index.html");
  // The hash must be of the script the document really carries.
  if (index->served.find("<script>" + inline_script + "</script>") == std::string::npos)
    return die("/index.html does not carry the given inline script exactly");
  const std::string inline_hash = hash_source(inline_script);

  std::vector<std::string> script_hashes;
  for (const auto& f : files)
    if (f.path.size() > 3 && f.path.compare(f.path.size() - 3, 3, ".js") == 0) script_hashes.push_back(hash_source(f.served));

  // --- source
  std::ostringstream src;
  src << "// Generated by the shell's asset-table generator from the built page; do not edit.\n"
      << "#include \"calmhand/shell/assets.hpp\"\n\n#include <cstdint>\n#include <string_view>\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    src << "const std::uint8_t kData" << i << "[] = {";
    for (std::size_t k = 0; k < files[i].stored.size(); ++k) {
      if (k % 24 == 0) src << "\n   ";
      src << ' ' << static_cast<unsigned>(files[i].stored[k]) << ',';
    }
    src << "\n};\n";
  }
  src << "\nconst calmhand::shell::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    src << "    {" << cpp_string(files[i].path) << ", {kData" << i << ", sizeof kData" << i << "}, "
        << files[i].served.size() << "u},\n";
  src << "};\n\n";
  if (!script_hashes.empty()) {
    src << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) src << "    " << cpp_string(h) << ",\n";
    src << "};\n";
  }
  src << "const std::string_view kIndexHashes[] = {" << cpp_string(inline_hash) << "};\n"
      << "const calmhand::shell::PageHashes kPageHashes[] = {{\"/index.html\", kIndexHashes}};\n\n"
      << "const calmhand::shell::AssetTable kTable{kEntries, "
      << (script_hashes.empty() ? "{}" : "kScriptHashes") << ", kPageHashes};\n\n}  // namespace\n\n"
      << "const calmhand::shell::AssetTable& " << symbol << "() { return kTable; }\n";

  std::ostringstream hdr;
  hdr << "// Generated by the shell's asset-table generator; do not edit.\n#pragma once\n\n#include \"calmhand/shell/assets.hpp\"\n\n"
      << "// The page files compiled into the program.\nconst calmhand::shell::AssetTable& " << symbol << "();\n";

  // --- manifest
  nlohmann::json manifest;
  manifest["count"] = files.size();
  manifest["store"] = store;
  std::size_t stored_total = 0, served_total = 0;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    stored_total += f.stored.size();
    served_total += f.served.size();
    nlohmann::json entry = {{"path", f.path},
                            {"stored", f.stored.size()},
                            {"served", f.served.size()},
                            {"media_type", f.media_type},
                            {"sha256", base64_sha256(f.served)}};
    list.push_back(entry);
  }
  manifest["files"] = list;
  manifest["stored_total"] = stored_total;
  manifest["served_total"] = served_total;
  manifest["script_hashes"] = script_hashes;
  manifest["inline_script"] = {{"document", "/index.html"}, {"text", inline_script}, {"hash", inline_hash}};
  manifest["source_dir"] = fs::absolute(dir).string();

  if (!write_file(args["--source"], src.str())) return die("cannot write " + args["--source"]);
  if (!write_file(args["--header"], hdr.str())) return die("cannot write " + args["--header"]);
  if (!write_file(args["--manifest"], calmhand::json::dump(manifest) + "\n")) return die("cannot write " + args["--manifest"]);
  return 0;
}
