#include "update/sign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "update/publisher.hpp"

namespace quillmere::update {
namespace {

using testing::Publisher;

const char* kSum = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

TEST(Verify, ChecksTheSignatureOverVersionNameAndChecksum) {
  Publisher publisher;
  Asset asset;
  asset.url = "https://dl.example/releases/Quillmere-1.2.3.zip";
  asset.sha256 = kSum;
  asset.signature = publisher.Sign(std::string("quillmere-update\n1.2.3\nQuillmere-1.2.3.zip\n") + kSum);
  EXPECT_EQ(SignedMessage("1.2.3", asset), std::string("quillmere-update\n1.2.3\nQuillmere-1.2.3.zip\n") + kSum);
  EXPECT_TRUE(VerifyWith(publisher.Key(), "1.2.3", asset));
  EXPECT_TRUE(VerifyWith("  " + publisher.Key() + "\n", "1.2.3", asset));  // the key is trimmed

  // An upper-case checksum in the manifest is lower-cased before checking.
  Asset upper = asset;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyWith(publisher.Key(), "1.2.3", upper));

  // "file" names the file when set.
  Asset named = asset;
  named.file = "Other.zip";
  EXPECT_FALSE(VerifyWith(publisher.Key(), "1.2.3", named));
  named.signature = publisher.Sign(std::string("quillmere-update\n1.2.3\nOther.zip\n") + kSum);
  EXPECT_TRUE(VerifyWith(publisher.Key(), "1.2.3", named));

  Publisher stranger;
  Asset unsigned_ = asset;
  unsigned_.signature.clear();
  Asset garbled = asset;
  garbled.signature = "not*base64";
  Asset shortSig = asset;
  shortSig.signature = "c2ln";
  Asset otherSum = asset;
  otherSum.sha256[0] = '4';
  struct Case {
    const char* name;
    std::string key;
    std::string version;
    Asset asset;
    std::string error;
  } cases[] = {
      {"version as written", publisher.Key(), "v1.2.3", asset, "signature check failed: not signed by the publisher"},
      {"another key", stranger.Key(), "1.2.3", asset, "signature check failed: not signed by the publisher"},
      {"another checksum", publisher.Key(), "1.2.3", otherSum, "signature check failed: not signed by the publisher"},
      {"short signature", publisher.Key(), "1.2.3", shortSig, "signature check failed: not signed by the publisher"},
      {"no signature", publisher.Key(), "1.2.3", unsigned_, "signature check failed: unsigned"},
      {"signature not Base64", publisher.Key(), "1.2.3", garbled, "signature check failed: unsigned"},
      {"empty key", "", "1.2.3", asset, "signature check failed: bad public key"},
      {"key too short", "c2ln", "1.2.3", asset, "signature check failed: bad public key"},
      {"key not Base64", publisher.Key().substr(1), "1.2.3", asset, "signature check failed: bad public key"},
  };
  for (const auto& c : cases) {
    auto verified = VerifyWith(c.key, c.version, c.asset);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().Text(), c.error) << c.name;
    EXPECT_TRUE(verified.error().Is(Sentinel::SignatureCheckFailed)) << c.name;
  }
}

TEST(Verify, ABuildWithoutAPublisherKeyOffersNoSelfUpdate) {
  if (!PublisherKey().empty()) GTEST_SKIP() << "this build carries a publisher key";
  EXPECT_FALSE(SelfUpdateOffered());
}

}  // namespace
}  // namespace quillmere::update
