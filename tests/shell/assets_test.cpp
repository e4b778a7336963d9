// The page's asset table and how the shell serves it: the path rules, the
// media types, the completed policy, and the generated table checked
// against the files it came from and against an independent SHA-256.

#include <openssl/evp.h>
#include <brotli/encode.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calmhand/shell/assets.hpp"
#include "calmhand/shell/config.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::shell {
namespace {

// Binary mode keeps the bytes as they lie on disk, which the hash and size comparisons need. A
// file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Read and parsed afresh on every call, so tests share no state. A missing or empty manifest makes
// the parse throw, which fails the calling test.
nlohmann::json manifest() { return nlohmann::json::parse(slurp(CALMHAND_FIXTURE_MANIFEST)); }

// SHA-256 and base64 straight from OpenSSL, not through the project's seam.
std::string independent_hash_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters plus a terminating NUL, so 128 bytes leave ample
  // room. The returned length leaves the NUL out.
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string text_of(const Bytes& bytes) { return to_text(bytes); }

std::vector<std::uint8_t> compress(std::string_view text) {
  // Passed in as the capacity of the output and overwritten by the encoder with the length it
  // wrote, to which the vector is then cut.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Built by plain appending, so it holds as long as the configured policy has no script-src of its
// own and does not end in a semicolon. The order matters, as the result is compared as one string:
// 'self', the script hashes in manifest order, then the inline script's hash.
std::string expected_root_policy() {
  std::string policy(kContentSecurityPolicy);
  policy += "; script-src 'self'";
  const auto m = manifest();
  for (const auto& h : m["script_hashes"]) policy += " " + h.get<std::string>();
  policy += " " + m["inline_script"]["hash"].get<std::string>();
  return policy;
}

TEST(AssetPaths, RequestsResolveByTheFallbackRules) {
  struct Case {
    std::string request;
    std::string served;
    std::string type;
    // Whether the answer must carry a policy. In the cases below the HTML answers do and the other
    // media types do not.
    bool policy;
  };
  // Percent escapes are decoded (%5F is an underscore), and doubled slashes, "." segments and a
  // trailing slash are dropped before the lookup. "/_app/util" gets the root document because
  // ".js" is not an ending the lookup adds. Bytes that are not UTF-8 and malformed escapes are no
  // error either: they too end at the root document with status 200.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index.html/", "/index.html", "text/html", true},
      {"/history", "/index.html", "text/html", true},
      {"/INDEX.HTML", "/index.html", "text/html", true},
      {"/%5Fapp/util.js", "/_app/util.js", "text/javascript", false},
      {"/_app//util.js", "/_app/util.js", "text/javascript", false},
      {"/_app/./util.js", "/_app/util.js", "text/javascript", false},
      {"/_app/util", "/index.html", "text/html", true},
      {"/_app/style.css", "/_app/style.css", "text/css", false},
      {"/_app/version.json", "/_app/version.json", "application/json", false},
      {"/favicon.png", "/favicon.png", "image/png", false},
      {"/favicon.png/", "/favicon.png", "image/png", false},
      {"/%FF%FE", "/index.html", "text/html", true},
      {"/%zz", "/index.html", "text/html", true},
  };
  const auto& table = calmhand_fixture_assets();
  for (const auto& c : cases) {
    SCOPED_TRACE("request " + c.request);
    auto r = serve_asset(table, c.request, kContentSecurityPolicy);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.served_path, c.served);
    EXPECT_EQ(r.media_type, c.type);
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy);
    if (c.policy) {
      EXPECT_EQ(*r.content_security_policy, expected_root_policy());
    }
    // The body is the decoded content of the served entry, not the stored stream.
    EXPECT_EQ(r.body, *table.get(c.served));
  }
}

// A table of its own, to reach the ".html" and "/index.html" fallbacks and
// streams that do not decode.
struct OwnTable {
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> scripts{"'sha256-AAAA'"};
  AssetTable table;

  explicit OwnTable(const std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>>& files) {
    // With the room reserved, adding a stream does not move the earlier elements while entries are
    // being made from them.
    data.reserve(files.size());
    for (const auto& [path, stored] : files) {
      // The served size stays 0 although the good streams decode to more, and the lookups on this
      // table must still succeed. The paths are views onto the callers' string literals, which
      // outlive the table.
      data.push_back(stored);
      entries.push_back({path, data.back(), 0});
    }
    // Sorted by path in byte order, so a test may list its files in whatever order reads best.
    // "/about.html" comes before "/about/index.html", as '.' is 0x2E and '/' is 0x2F.
    std::sort(entries.begin(), entries.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
    table = AssetTable{entries, scripts, {}};
  }
};

TEST(AssetPaths, HtmlAndFolderFallbacksAndCorruptStreamsFallThrough) {
  // Half a stream never reaches its end mark, so "/about.html" cannot be decoded, and "/about" has
  // to go on to the folder's index.
  auto truncated = compress("<!doctype html><p>about</p>");
  truncated.resize(truncated.size() / 2);
  // The stream itself is whole, but one byte follows it. Such an entry must be refused too, not
  // served up to the point where the stream ends.
  auto trailing = compress("console.log(1)");
  trailing.push_back(0x42);
  OwnTable own({
      {"/index.html", compress("<!doctype html><p>root</p>")},
      {"/about.html", truncated},
      {"/about/index.html", compress("<!doctype html><p>about folder</p>")},
      {"/docs.html", compress("<!doctype html><p>docs</p>")},
      {"/broken.js", trailing},
      {"/garbage.js", {0xde, 0xad, 0xbe, 0xef}},
      {"/empty.js", {}},
  });
  struct Case {
    std::string request;
    std::string served;
  };
  // A broken entry counts as absent even when the request names it exactly: "/broken.js" is
  // answered with the root document and its policy. The zero-length entry is treated the same way,
  // since no bytes at all are not a valid stream, not even one of an empty file.
  for (const Case& c : std::vector<Case>{{"/docs", "/docs.html"},
                                         {"/about", "/about/index.html"},
                                         {"/broken.js", "/index.html"},
                                         {"/garbage.js", "/index.html"},
                                         {"/empty.js", "/index.html"}}) {
    SCOPED_TRACE(c.request);
    auto r = serve_asset(own.table, c.request, "default-src 'self'");
    EXPECT_EQ(r.served_path, c.served);
    ASSERT_TRUE(r.content_security_policy);
    // No page hashes for these documents: 'self' and the script hashes.
    EXPECT_EQ(*r.content_security_policy, "default-src 'self'; script-src 'self' 'sha256-AAAA'");
  }
}

TEST(AssetPaths, NoRootDocumentAnswers500) {
  // Without "/index.html" the last fallback has nothing to serve, so the answer is a 500 whose
  // text names the request.
  OwnTable own({{"/a.js", compress("1")}});
  auto r = serve_asset(own.table, "/nothing", kContentSecurityPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.media_type, "text/plain");
  EXPECT_EQ(text_of(r.body), "asset not found: /nothing");
}

TEST(AssetPolicy, CompletionAddsSelfAndHashesToScriptSrcOnly) {
  const std::vector<std::string> hashes{"'sha256-x'", "'sha256-y'"};
  struct Case {
    std::string policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  // With no script-src, one is added at the end. An existing one is extended in place, and 'self'
  // is added after its sources unless already there. The directive name must match as a whole, so
  // script-src-elem is left alone. Empty directives are dropped, and with no hashes no script-src
  // is added.
  const std::vector<Case> cases = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'", hashes,
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-x' 'sha256-y'"},
      {"script-src 'self' https://a; img-src data:", hashes, "script-src 'self' https://a 'sha256-x' 'sha256-y'; img-src data:"},
      {"script-src https://a", hashes, "script-src https://a 'self' 'sha256-x' 'sha256-y'"},
      {"script-src-elem 'none'", hashes, "script-src-elem 'none'; script-src 'self' 'sha256-x' 'sha256-y'"},
      {"default-src 'self';  ; img-src data: ", {}, "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(complete_policy(c.policy, c.hashes), c.expected);
  }
  // The configured policy text, byte for byte.
  EXPECT_EQ(kContentSecurityPolicy.size(), 167u);
}

TEST(AssetTableGenerated, EveryEntryDecodesToItsFileAndEveryScriptIsHashed) {
  const auto m = manifest();
  const auto& table = calmhand_fixture_assets();
  const std::filesystem::path source = m["source_dir"].get<std::string>();
  // The loop below walks the manifest, so an entry the manifest does not list would go unnoticed
  // without this count.
  ASSERT_EQ(table.entries.size(), m["count"].get<std::size_t>());
  std::size_t scripts = 0, stored_total = 0, served_total = 0;
  for (const auto& f : m["files"]) {
    const std::string path = f["path"];
    SCOPED_TRACE(path);
    // The leading slash has to go: joining a folder with an absolute path would discard the
    // folder.
    const std::string original = slurp(source / path.substr(1));
    auto served = table.get(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(text_of(*served), original);
    const AssetEntry* entry = table.find(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->stored.size(), f["stored"].get<std::size_t>());
    EXPECT_EQ(entry->served_size, original.size());
    stored_total += entry->stored.size();
    served_total += original.size();
    EXPECT_EQ(f["media_type"], media_type_for(path, *served));
    if (path.ends_with(".js")) {
      ++scripts;
      // Hashed from the file on disk, not from the decoded entry, so the table's hash is checked
      // against its source.
      const auto h = independent_hash_source(original);
      EXPECT_NE(std::find(table.script_hashes.begin(), table.script_hashes.end(), h), table.script_hashes.end());
    }
  }
  // The loop proves that no script lacks its hash; the equal count proves that no hash is left
  // over from a script that is gone.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_EQ(m["stored_total"].get<std::size_t>(), stored_total);
  EXPECT_EQ(m["served_total"].get<std::size_t>(), served_total);
}

TEST(AssetTableGenerated, InlineScriptHashIsTheDocumentsOwnScript) {
  const auto m = manifest();
  const auto& table = calmhand_fixture_assets();
  const std::string document = text_of(*table.get("/index.html"));
  const auto open = document.find("<script>");
  const auto close = document.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The 8 is the length of "<script>". With the tag at 10 and the text "run()", the closing tag is
  // at 23, so 23 - 10 - 8 = 5 characters are taken from 18. Whitespace inside the tags stays, as
  // it is part of what a browser hashes.
  const std::string script = document.substr(open + 8, close - open - 8);
  EXPECT_EQ(script, m["inline_script"]["text"].get<std::string>());
  const std::string hash = independent_hash_source(script);
  EXPECT_EQ(hash, m["inline_script"]["hash"].get<std::string>());
  // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 for the closing quote.
  EXPECT_EQ(hash.size(), 53u);
  const auto hashes = table.hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  // The document's own hash follows the shared script hashes, the order expected_root_policy
  // relies on. Another path gets just the shared ones.
  EXPECT_EQ(hashes.back(), hash);
  EXPECT_EQ(table.hashes("/favicon.png").size(), table.script_hashes.size());
  // One changed character is another hash: the old one would block it.
  std::string changed = script;
  changed[0] = 'D';
  EXPECT_NE(independent_hash_source(changed), hash);
}

TEST(AssetMediaTypes, ContentWinsOverExtensionThenExtensionsDecide) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string type;
  };
  // The first three are told by their leading bytes, whatever the extension, and for HTML leading
  // blanks and letter case do not matter. An empty body leaves the extension to decide, and an
  // unknown extension gives the general binary type. The PNG text has an explicit length of 13:
  // the 8-byte signature and 5 more.
  const std::vector<Case> cases = {
      {"/icon", std::string("\x89PNG\r\n\x1a\n rest", 13), "image/png"},
      {"/font.bin", "wOF2....", "application/font-woff"},
      {"/page", "  <!DOCTYPE HTML><html>", "text/html"},
      {"/a.js", "export {}", "text/javascript"},
      {"/a.css", "a{}", "text/css"},
      {"/v.json", "{}", "application/json"},
      {"/f.woff2", "", "application/font-woff"},
      {"/x.unknown", "?", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_type_for(c.path, as_bytes(c.bytes)), c.type);
  }
}

TEST(AssetGenerator, RefusesAnInlineScriptTheDocumentDoesNotCarry) {
  test::TempDir dir;
  dir.write("page/index.html", "<!doctype html><script>run()</script>");
  dir.write("page/a.js", "1");
  dir.write("good.js", "run()");
  // Differs from the document's script by a single semicolon, enough to give another hash.
  dir.write("bad.js", "run();");
  auto run = [&](const std::string& inline_script) {
    const std::string cmd = std::string(CALMHAND_ASSET_TABLE_TOOL) + " --dir " + (dir / "page").string() +
                            " --inline-script " + (dir / inline_script).string() + " --symbol t --source " +
                            (dir / "out/t.cpp").string() + " --header " + (dir / "out/t.hpp").string() +
                            " --manifest " + (dir / "out/m.json").string() + " 2>/dev/null";
    return std::system(cmd.c_str());
  };
  // The refused run has to come first: only while no run has succeeded does a missing manifest
  // show that the refusal wrote none.
  EXPECT_NE(run("bad.js"), 0);
  EXPECT_FALSE(dir.exists("out/m.json"));
  ASSERT_EQ(run("good.js"), 0);
  auto m = nlohmann::json::parse(dir.read("out/m.json"));
  // The page folder holds index.html and a.js; the two inline script files lie outside it and are
  // not counted. The one script hash is that of a.js, as the inline script's hash is kept apart.
  EXPECT_EQ(m["count"], 2);
  EXPECT_EQ(m["inline_script"]["hash"], independent_hash_source("run()"));
  EXPECT_EQ(m["script_hashes"].size(), 1u);
}

}  // namespace
}  // namespace calmhand::shell
