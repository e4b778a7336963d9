// SHA-256 and base64 against known values.

#include <gtest/gtest.h>

#include "calmhand/support/crypto.hpp"

namespace calmhand {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The default settings text that the config hash covers.
  EXPECT_EQ(sha256_hex(std::string_view(
                R"({"enabled":true,"precision_key_code":18,"preset":"steady_smoother","schema_version":2})")),
            "cfeb2b337ae57db48cc27a1b6a0de12ffae8646dc4d6aaabef59997a4e0deb6a");
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(std::string_view(with_nul)), sha256_hex(std::string_view("a")));
}

TEST(Base64, RoundTripAndStrictDecoding) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(to_text(*decoded), c.plain);
  }
  // Non-zero bits under the padding would give two texts for one value.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9*", "Zm9=", "Zm/=", "Zh==", "Zv=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace calmhand
