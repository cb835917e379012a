#include "config/credentials.hpp"

#include <gtest/gtest.h>

#include "support/memory_credentials.hpp"

namespace quillmere::config {
namespace {

TEST(APIKey, StoreLoadAndRemove) {
  testing::MemoryCredentials store;
  EXPECT_EQ(LoadKey(store).value(), "");
  ASSERT_TRUE(StoreKey(store, "sk-1").has_value());
  EXPECT_EQ(store.entries.at("api-key"), "sk-1");
  EXPECT_EQ(LoadKey(store).value(), "sk-1");
  ASSERT_TRUE(StoreKey(store, "").has_value());
  EXPECT_TRUE(store.entries.empty());
  ASSERT_TRUE(StoreKey(store, "").has_value());  // removing an absent key is no error
  store.failReads = true;
  EXPECT_FALSE(LoadKey(store).has_value());
}

}  // namespace
}  // namespace quillmere::config
