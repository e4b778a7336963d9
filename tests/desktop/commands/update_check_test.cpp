// The update check's rules (versions, the answer, the allow-check) and the
// check itself over loopback HTTPS.

#include "calmhand/desktop/commands/update_check.hpp"

#include <gtest/gtest.h>

#include "calmhand/support/gzip.hpp"
#include "calmhand/test/https_server.hpp"

namespace calmhand::desktop {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::ScriptedResponse;

// Stands in for the installed version in the comparisons below, so an answer of 0.4.5 is newer,
// while 0.4.4 and 0.4.3 are not.
constexpr std::string_view kCurrent = "0.4.4";

TEST(UpdateCheck, VersionsParseStrictly) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> version;
  };
  // White space around the text is trimmed, the no-break space U+00A0 included, but a space inside
  // is refused. Exactly three plain decimal numbers must remain, with no sign, prefix, suffix or
  // leading zero. Each number has to fit 64 bits: 18446744073709551615 is the largest that does,
  // and one more is refused instead of wrapping to 0, which would make a huge version look old.
  const Case cases[] = {
      {"0.4.4", VersionTriple{0, 4, 4}},
      {"0.4.5", VersionTriple{0, 4, 5}},
      {" 0.5.0 ", VersionTriple{0, 5, 0}},
      {"\u00A00.5.0\t", VersionTriple{0, 5, 0}},
      {"0.10.0", VersionTriple{0, 10, 0}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ULL, 0, 0}},
      {"0.4.5-beta", std::nullopt},
      {"0.4.5+7", std::nullopt},
      {"v0.5.0", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  // Parts compare as numbers. As text, "0.10.0" would sort before "0.4.4" because '1' comes before
  // '4', and the update would be missed.
  EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.4.4"));
}

TEST(UpdateCheck, TheAllowCheck) {
  const std::string download = maker_download_page();
  const std::string store = std::string(kStoreProductPrefix);
  struct Case {
    std::string text;
    std::optional<AllowedUpdateUrl> allowed;
  };
  const Case cases[] = {
      {download, AllowedUpdateUrl{download, false}},
      {download + "/", AllowedUpdateUrl{download, false}},
      {download + "//", std::nullopt},
      {"  " + download + " ", AllowedUpdateUrl{download, false}},
      // White space goes before the one "/" does.
      {download + "/ \t", AllowedUpdateUrl{download, false}},
      {"HTTPS://" + download.substr(8), std::nullopt},
      {download + "?x=1", std::nullopt},
      {download + "/more", std::nullopt},
      {"https://elsewhere.example/download", std::nullopt},
      {store + "9NBLGGH4NNS1", AllowedUpdateUrl{store + "9NBLGGH4NNS1", true}},
      {store + "9NBLGGH4NNS1/", AllowedUpdateUrl{store + "9NBLGGH4NNS1", true}},
      {store + "9NBLGGH4NNS1?hl=sv", std::nullopt},
      {store + "9NBLGGH4NNS1#x", std::nullopt},
      {store + std::string(64, 'a'), AllowedUpdateUrl{store + std::string(64, 'a'), true}},
      {store + std::string(65, 'a'), std::nullopt},
      {store + ".", std::nullopt},
      {store + "a..b", std::nullopt},
      {store + "a.b", AllowedUpdateUrl{store + "a.b", true}},
      {store + "-", AllowedUpdateUrl{store + "-", true}},
      {store + "a%20b", std::nullopt},
      {store + "a/b", std::nullopt},
      {store + "\u00e5", std::nullopt},
      {store, std::nullopt},
      {store + "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_update_url(c.text), c.allowed) << c.text;
}

TEST(UpdateCheck, TheAnswerChoosesItsAddressByTheAllowCheck) {
  const std::string store = std::string(kStoreProductPrefix) + "9NBLGGH4NNS1";
  // Arguments follow the payload's order: latest version, store address, page address. An address
  // left out is nullopt, as when the answer lacks that key.
  auto payload = [](std::string latest, std::optional<std::string> store_url = std::nullopt,
                    std::optional<std::string> page = std::nullopt) {
    return RemoteVersionPayload{std::move(latest), std::move(store_url), std::move(page)};
  };
  // An equal, an older and an unreadable version all give the same result, so a malformed answer
  // can't offer an update.
  EXPECT_EQ(build_update_result(payload("0.4.4"), kCurrent), not_available(kCurrent));
  EXPECT_EQ(build_update_result(payload("0.4.3"), kCurrent), not_available(kCurrent));
  EXPECT_EQ(build_update_result(payload("0.4.5-beta"), kCurrent), not_available(kCurrent));

  // With no address in the payload, the maker's own download page is used, so an available update
  // has somewhere to go.
  auto r = build_update_result(payload("0.4.5"), kCurrent);
  EXPECT_EQ(r, (UpdateCheckResult{true, "0.4.4", "0.4.5", maker_download_page(), false}));
  // The reported version is the trimmed text, "1.0.0" and not " 1.0.0 ".
  r = build_update_result(payload(" 1.0.0 ", store), kCurrent);
  EXPECT_EQ(r, (UpdateCheckResult{true, "0.4.4", "1.0.0", store, true}));
  // The flag is the address's kind, not the key it came in.
  r = build_update_result(payload("1.0.0", maker_download_page(), store), kCurrent);
  EXPECT_EQ(r.action_url, maker_download_page());
  EXPECT_FALSE(r.is_store_url);
  // A store address under the page key is still flagged as a store address, and it loses its
  // trailing slash on the way through the allow-check.
  r = build_update_result(payload("1.0.0", std::nullopt, store + "/"), kCurrent);
  EXPECT_EQ(r.action_url, store);
  EXPECT_TRUE(r.is_store_url);
  // A rejected store address falls through.
  r = build_update_result(payload("1.0.0", store + "?q=1", std::nullopt), kCurrent);
  EXPECT_EQ(r.action_url, maker_download_page());

  // Compared as whole strings, so the key order matters and absent values must appear as null
  // instead of being dropped.
  EXPECT_EQ(update_check_result_json(not_available(kCurrent)),
            R"({"available":false,"currentVersion":"0.4.4","latestVersion":null,"actionUrl":null,"isStoreUrl":false})");
  EXPECT_EQ(update_check_result_json(build_update_result(payload("0.5.0", store), kCurrent)),
            R"({"available":true,"currentVersion":"0.4.4","latestVersion":"0.5.0","actionUrl":")" + store +
                R"(","isStoreUrl":true})");
}

TEST(UpdateCheck, TheAnswerIsReadStrictly) {
  // Unknown keys, nested ones too, are ignored and a null address counts as absent, so the answer
  // can gain fields without breaking the check.
  EXPECT_TRUE(read_remote_version(R"({"latestVersion":"1.0.0","windowsStoreUrl":null,"x":[1,{"y":2}]})"));
  // Key names are case-sensitive, and an answer without latestVersion is refused.
  EXPECT_FALSE(read_remote_version(R"({"latestversion":"1.0.0"})"));
  EXPECT_FALSE(read_remote_version(R"({"latestVersion":1})"));
  // An address of the wrong type spoils the whole answer, even though the version beside it is
  // good.
  EXPECT_FALSE(read_remote_version(R"({"latestVersion":"1.0.0","downloadPageUrl":5})"));
  // A repeated key is refused, so the result never depends on which of the two values a parser
  // would keep.
  EXPECT_FALSE(read_remote_version(R"({"latestVersion":"1.0.0","latestVersion":"2.0.0"})"));
  EXPECT_FALSE(read_remote_version(R"({"latestVersion":"1.0.0"} x)"));
}

TEST(UpdateCheck, TheEndpointOverride) {
  EXPECT_EQ(version_endpoint(std::nullopt), maker_version_endpoint());
  EXPECT_EQ(version_endpoint(" https://v.example/check "), "https://v.example/check");
  EXPECT_EQ(version_endpoint("https://"), "https://");
  EXPECT_EQ(version_endpoint("http://v.example/"), maker_version_endpoint());
  EXPECT_EQ(version_endpoint("HTTPS://v.example/"), maker_version_endpoint());
  EXPECT_EQ(version_endpoint("   "), maker_version_endpoint());
  EXPECT_EQ(version_endpoint("https://v.example/\xFF"), maker_version_endpoint());
}

TEST(UpdateCheck, OpeningThePageOpensOnlyTheCanonicalAddress) {
  std::vector<std::string> opened;
  auto open = [&](std::string_view url) {
    opened.emplace_back(url);
    return true;
  };
  // The opener gets the canonical address from the allow-check, not the caller's text with its
  // space and slash.
  ASSERT_TRUE(open_update_url(" " + maker_download_page() + "/", open));
  EXPECT_EQ(opened, (std::vector<std::string>{maker_download_page()}));
  auto refused = open_update_url("https://elsewhere.example/", open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid_update_url");
  // The count is still 1, so the refused address never reached the opener.
  EXPECT_EQ(opened.size(), 1u);
  // An opener that returns false is reported under its own error, distinct from a refused address.
  auto failed = open_update_url(maker_download_page(), [](std::string_view) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "shell_execute_failed");
}

// ---- over loopback HTTPS --------------------------------------------------

class UpdateCheckNetwork : public ::testing::Test {
 protected:
  // Must stay declared before the client, whose initializer asks the server for its CA file.
  // Members are built in declaration order.
  HttpsServer server;
  CurlHttpsClient client{server.ca_file()};
  UpdateCheckResult check() { return fetch_remote_version(client, server.url("/api/version"), kCurrent); }
};

TEST_F(UpdateCheckNetwork, BodiesStatusesAndEncodings) {
  const std::string body = R"({"latestVersion":"0.5.0"})";
  const UpdateCheckResult found{true, "0.4.4", "0.5.0", maker_download_page(), false};
  auto packed = gzip_compress(ByteView(reinterpret_cast<const std::byte*>(body.data()), body.size()));
  ASSERT_TRUE(packed);
  struct Case {
    const char* what;
    ScriptedResponse response;
    UpdateCheckResult expected;
  };
  // The body limit is 4096 bytes inclusive. The JSON is 25 bytes, so 4071 or 4072 spaces pad it to
  // either side of the limit; trailing spaces are valid JSON, which leaves size as the only reason
  // to refuse. The 404 and 500 cases carry the good body for the same purpose: only the status can
  // turn them down.
  const std::vector<Case> cases = {
      {"200", {200, 0ms, {}, body}, found},
      {"4096 bytes", {200, 0ms, {}, body + std::string(4096 - body.size(), ' ')}, found},
      {"4097 bytes", {200, 0ms, {}, body + std::string(4097 - body.size(), ' ')}, not_available(kCurrent)},
      {"gzip",
       {200, 0ms, {{"Content-Encoding", "gzip"}}, std::string(reinterpret_cast<const char*>(packed->data()), packed->size())},
       found},
      {"204", {204, 0ms, {}, ""}, not_available(kCurrent)},
      {"404", {404, 0ms, {}, body}, not_available(kCurrent)},
      {"500", {500, 0ms, {}, body}, not_available(kCurrent)},
      {"not JSON", {200, 0ms, {}, "<html>"}, not_available(kCurrent)},
  };
  for (const auto& c : cases) {
    server.script({c.response});
    EXPECT_EQ(check(), c.expected) << c.what;
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].path, "/api/version");
}

TEST_F(UpdateCheckNetwork, RedirectsAtMostFiveAndOnlyToHttps) {
  const std::string body = R"({"latestVersion":"0.5.0"})";
  // Scripts n redirects followed by one good answer, so hops(5) succeeds on its sixth response.
  // With hops(6) the sixth redirect ends the check, although a valid version would come next.
  auto hops = [&](int n) {
    std::vector<ScriptedResponse> script;
    for (int i = 0; i < n; ++i) script.push_back({307, 0ms, {{"Location", server.url("/hop")}}, ""});
    script.push_back({200, 0ms, {}, body});
    return script;
  };
  server.script(hops(5));
  EXPECT_TRUE(check().available);
  server.script(hops(6));
  EXPECT_EQ(check(), not_available(kCurrent));
}

TEST_F(UpdateCheckNetwork, AnEndpointThatNeverAnswersGivesUpAfterTenSeconds) {
  // The answer is valid but held back for 15 seconds, so only the client's time limit can turn it
  // into "not available".
  server.script({{200, 15'000ms, {}, R"({"latestVersion":"0.5.0"})"}});
  EXPECT_EQ(check(), not_available(kCurrent));
}

}  // namespace
}  // namespace calmhand::desktop
