// Pairing tokens: fresh random text, stored only as hashes, and a registry
// that accepts tokens issued later by another process.

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "harness/test_dir.hpp"
#include "state/sql_connection.hpp"
#include "state/state_store.hpp"
#include "state/token_registry.hpp"
#include "state/tokens.hpp"

namespace kiv_host {
namespace {

using kiv_host_test::ScopedDir;

TEST(Tokens, AreUnpaddedBase64UrlOf32RandomBytesAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = generate_token();
    ASSERT_TRUE(t) << t.error();
    // 32 bytes are 256 bits at 6 bits a character: 42 characters carry 252 and the 43rd the last
    // 4. Padding would make it 44.
    ASSERT_EQ(t->size(), 43u);
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*t);
  }
  // The set drops duplicates, so it reaches 200 only if no two tokens were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Tokens, HashIsSha256) {
  const TokenHash h = hash_token("abc");
  // The well-known SHA-256 test vector for "abc", which pins the algorithm and the byte order.
  const TokenHash want = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(h, want);
  EXPECT_TRUE(hashes_equal(h, want));
  TokenHash last_differs = want;
  // Flips one bit of the last byte (0xad becomes 0xac), so a comparison that stops short of byte
  // 31 would wrongly report equality.
  last_differs[31] ^= 1;
  EXPECT_FALSE(hashes_equal(h, last_differs));
}

TEST(TokenRegistry, AcceptsIssuedTokensIncludingOnesIssuedAfterLoading) {
  ScopedDir dir{"tokens"};
  auto serving = StateStore::open(dir.path / "host.db");
  // The registry is given only `serving`, so a token added through this second store can reach it
  // only by way of the shared database file.
  auto pairing = StateStore::open(dir.path / "host.db");  // a later pair-code
  ASSERT_TRUE(serving && pairing);
  ASSERT_TRUE((*pairing)->add_token(hash_token("first"), 1));
  TokenRegistry registry(**serving);
  ASSERT_TRUE(registry.load());
  EXPECT_TRUE(registry.check("first"));
  // This refusal must not stick: the same text has to be accepted below, once its hash has been
  // added.
  EXPECT_FALSE(registry.check("later"));
  EXPECT_FALSE(registry.known(hash_token("later")));

  ASSERT_TRUE((*pairing)->add_token(hash_token("later"), 2));
  // known() answers from memory, while check() falls back to the database, so the order of these
  // two calls matters.
  EXPECT_FALSE(registry.known(hash_token("later"))) << "memory alone does not see it yet";
  auto accepted = registry.check("later");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, hash_token("later"));
  // The empty text takes the same path as any other token that was not issued: an error, not a
  // special case.
  for (const char* never : {"bad-pairing", ""}) {
    auto refused = registry.check(never);
    ASSERT_FALSE(refused) << never;
    EXPECT_TRUE(refused.error().is(state_errc::token_unknown)) << refused.error();
  }
}

// A token not in memory is looked up in the database; when that fails, the
// failure comes back as it is: the token may have been issued, so it is not
// called unknown (a paired phone would take itself for unpaired).
TEST(TokenRegistry, AFailedLookupIsNotAnUnknownToken) {
  ScopedDir dir{"tokens"};
  auto store = StateStore::open(dir.path / "host.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->add_token(hash_token("issued"), 1));
  TokenRegistry registry(**store);
  ASSERT_TRUE(registry.load());
  // Dropped only after load(), so that "issued" is already in memory while any further lookup has
  // to fail.
  kiv_host_test::exec_sql(dir.path / "host.db", "DROP TABLE tokens");
  EXPECT_TRUE(registry.check("issued")) << "a token in memory needs no database";
  auto looked_up = registry.check("never-issued");
  ASSERT_FALSE(looked_up);
  EXPECT_TRUE(looked_up.error().is(state_errc::database_failed)) << looked_up.error();
}

TEST(TokenRegistry, DatabaseHoldsNoTokenInTheClear) {
  ScopedDir dir{"tokens"};
  auto token = generate_token();
  ASSERT_TRUE(token);
  {
    // The inner scope destroys the store before the files are read back.
    auto store = StateStore::open(dir.path / "host.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->add_token(hash_token(*token), 1));
  }
  // Scans the whole directory, so files the database may leave beside host.db are checked too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(*token), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kiv_host
