// Endpoint identifiers and secret key files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/secret_key.hpp"

namespace devlink::p2p {
namespace {

const std::string HEX64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(EndpointId, ParsesAndPrintsLowercaseHex) {
  auto id = EndpointId::parse(HEX64);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->bytes()[0], 0x00);
  EXPECT_EQ(id->bytes()[1], 0x11);
  EXPECT_EQ(id->bytes()[31], 0xff);
  EXPECT_EQ(id->to_string(), HEX64);
}

struct BadId {
  std::string text;
  std::string error;
};

class EndpointIdRejects : public ::testing::TestWithParam<BadId> {};

TEST_P(EndpointIdRejects, WithAClearText) {
  auto id = EndpointId::parse(GetParam().text);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointIdRejects,
    ::testing::Values(
        BadId{"", "endpoint id must be 64 lowercase hex digits, got 0 characters"},
        BadId{HEX64.substr(1), "endpoint id must be 64 lowercase hex digits, got 63 characters"},
        BadId{HEX64 + "0", "endpoint id must be 64 lowercase hex digits, got 65 characters"},
        BadId{"A" + HEX64.substr(1), "endpoint id has a character other than 0-9a-f at position 0"},
        BadId{HEX64.substr(0, 63) + "g",
              "endpoint id has a character other than 0-9a-f at position 63"},
        BadId{HEX64.substr(0, 10) + " " + HEX64.substr(11),
              "endpoint id has a character other than 0-9a-f at position 10"}));

TEST(EndpointId, ConstantTimeCompareAgreesWithEquality) {
  auto a = *EndpointId::parse(HEX64);
  auto last = HEX64;
  last.back() = 'e';
  auto b = *EndpointId::parse(last);
  EXPECT_TRUE(a.equals_constant_time(a));
  EXPECT_FALSE(a.equals_constant_time(b));
  EXPECT_FALSE(b.equals_constant_time(a));
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("p2p-key-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The permission bits of a file; Windows has none (its files get their
  // folder's access list), so there the check is skipped.
  static void expect_owner_only(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
#else
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFile, SaveAndLoadKeepTheIdentityWithMode0600) {
  auto key = SecretKey::generate();
  ASSERT_TRUE(key) << key.error().text;
  auto path = dir_ / "identity.pem";
  auto saved = key->save(path);
  ASSERT_TRUE(saved) << saved.error().text;
  expect_owner_only(path);
  auto loaded = SecretKey::load(path);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->public_id(), key->public_id());
  EXPECT_EQ(loaded->pem(), key->pem());
  EXPECT_NE(key->pem().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST_F(KeyFile, OverwritingAWiderFileNarrowsItTo0600) {
  auto path = dir_ / "identity.pem";
  std::ofstream(path) << "old";
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto key = SecretKey::generate();
  ASSERT_TRUE(key->save(path));
  expect_owner_only(path);
  EXPECT_EQ(SecretKey::load(path)->public_id(), key->public_id());
}

TEST_F(KeyFile, FreshKeysDiffer) {
  EXPECT_NE(SecretKey::generate()->public_id(), SecretKey::generate()->public_id());
}

TEST_F(KeyFile, LoadFailuresNameTheFile) {
  auto missing = SecretKey::load(dir_ / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("cannot read key file"), std::string::npos)
      << missing.error().text;
  auto path = dir_ / "garbage.pem";
  std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto garbage = SecretKey::load(path);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text.find(path.string() + ": invalid key"), std::string::npos)
      << garbage.error().text;
}

}  // namespace
}  // namespace devlink::p2p
