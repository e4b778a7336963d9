// The Windows build's asset table, as the Windows shell reads it: every
// entry (stored uncompressed) gives back its page file, and the answers
// carry the media types and the completed policy. The manifest and the
// page files are read through Wine's Z: drive.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calmhand/shell/assets.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::shell {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetTableWin, EveryEntryGivesBackItsFileAndTheRootDocumentCarriesTheHashes) {
  const auto m = nlohmann::json::parse(slurp(CALMHAND_FIXTURE_MANIFEST));
  EXPECT_EQ(m["store"], "uncompressed");
  const std::filesystem::path source = "Z:" + m["source_dir"].get<std::string>();
  const auto& table = calmhand_fixture_assets();
  ASSERT_EQ(table.entries.size(), m["count"].get<std::size_t>());
  for (const auto& f : m["files"]) {
    const std::string path = f["path"];
    SCOPED_TRACE(path);
    const std::string original = slurp(source / path.substr(1));
    ASSERT_FALSE(original.empty());
    auto served = table.get(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(to_text(*served), original);
    EXPECT_EQ(f["media_type"], media_type_for(path, *served));
  }
  const auto root = serve_asset(table, "/", "default-src 'self'");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.served_path, "/index.html");
  EXPECT_EQ(root.media_type, "text/html");
  ASSERT_TRUE(root.content_security_policy);
  EXPECT_NE(root.content_security_policy->find(m["inline_script"]["hash"].get<std::string>()), std::string::npos);
  EXPECT_EQ(serve_asset(table, "/no/such/page/", "").served_path, "/index.html");
}

}  // namespace
}  // namespace calmhand::shell
