// An endpoint's TLS credentials: one self-signed certificate per key.

#include <gtest/gtest.h>

#include "devlink/p2p/secret_key.hpp"
#include "tls.hpp"

namespace devlink::p2p::detail {
namespace {

TEST(Credentials, OneCertificatePerKeySharedByItsCopies) {
  const auto key = SecretKey::generate();
  ASSERT_TRUE(key);
  const SecretKey copy = *key;  // as an endpoint's options hold it, bind after bind
  const auto first = Credentials::of(*key);
  const auto again = Credentials::of(copy);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());

  const auto other_key = SecretKey::generate();
  ASSERT_TRUE(other_key);
  const auto other = Credentials::of(*other_key);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());

  // A key moved into an endpoint carries the certificate along.
  SecretKey moved_from = copy;
  const SecretKey moved_to = std::move(moved_from);
  const auto carried = Credentials::of(moved_to);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->get(), first->get());
}

}  // namespace
}  // namespace devlink::p2p::detail
