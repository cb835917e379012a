// The API key against a real Secret Service (the desktop session's unlocked gnome-keyring).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "config/credentials.hpp"

namespace quillmere::config {
namespace {

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(SecretService, APIKeyRoundTrips) {
  ASSERT_STREQ(std::getenv("QUILLMERE_TEST_SECRET_SERVICE"), "1")
      << "run inside scripts/desktop-session, which starts an unlocked keyring";
  auto store = PlatformCredentialStore();
  ASSERT_TRUE(StoreKey(*store, "").has_value());
  EXPECT_EQ(LoadKey(*store).value(), "");

  const std::string key = "sk-ключ-密钥-" + std::string(200, 'x');
  ASSERT_TRUE(StoreKey(*store, key).has_value());
  EXPECT_EQ(LoadKey(*store).value(), key);
  // Other programs find it under the same attributes.
  EXPECT_EQ(shell("secret-tool lookup service Quillmere user api-key"), key);

  ASSERT_TRUE(StoreKey(*store, "sk-2").has_value());  // replaces, never duplicates
  EXPECT_EQ(LoadKey(*store).value(), "sk-2");
  EXPECT_EQ(shell("secret-tool search --all service Quillmere user api-key 2>&1 | grep -c '^secret'"),
            "1\n");

  ASSERT_TRUE(StoreKey(*store, "").has_value());
  EXPECT_EQ(LoadKey(*store).value(), "");
  ASSERT_TRUE(StoreKey(*store, "").has_value());
}

}  // namespace
}  // namespace quillmere::config
