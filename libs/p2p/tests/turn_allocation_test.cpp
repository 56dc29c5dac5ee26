// The allocation state machine against a scripted server: the way to ready,
// and what it does with every kind of answer a hostile or broken relay
// could send.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay/turn_allocation.hpp"

namespace devlink::p2p::detail {
namespace {

using namespace std::chrono_literals;
using stun::Class;
using stun::Method;
using Time = TurnAllocation::Time;
namespace attr = stun::attr;

const SocketAddress SERVER(boost::asio::ip::make_address("127.0.0.1"), 3478);
const SocketAddress RELAYED(boost::asio::ip::make_address("127.0.0.1"), 50000);
// Shares its IP with RELAYED and differs only in port. A permission covers an IP, so the one
// make_ready gets for the relayed address already covers this peer, and no further permission
// comes before its channel.
const SocketAddress PEER(boost::asio::ip::make_address("127.0.0.1"), 50001);
// The realm is also an input of key_, so a challenge with another realm would make the integrity
// checks on later requests fail.
const std::string kRealm = "devlink-test", kNonce = "nonce-1";

// Lays out the value of an ERROR-CODE attribute: two zero bytes, the hundreds, the rest, then the
// reason text. 438 "Stale Nonce" starts with 0, 0, 4, 38.
std::vector<std::uint8_t> error_value(int code, std::string_view reason) {
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100),
                              static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return v;
}

// A scripted TURN server: reads what the allocation sent, answers as told.
class ScriptedRelay : public ::testing::Test {
 protected:
  ScriptedRelay() : turn_({SERVER, "phone", "phonepw", std::nullopt}, timing()) {}

  // Static because the constructor calls it before the members exist. Only the request timeout is
  // set; the text "did not answer within 1000 ms" and the 2 s wait in CannotMisleadTheAllocation
  // depend on it.
  static RelayTiming timing() {
    RelayTiming t;
    t.request_timeout = 1000ms;
    return t;
  }

  // The oldest request the allocation sent and has not been looked at.
  stun::Message next_request() {
    // EXPECT does not leave the function, so the check is repeated below: front() on an empty
    // vector is undefined.
    EXPECT_FALSE(turn_.outbox().empty());
    if (turn_.outbox().empty()) return {};
    // The raw bytes are kept because verify_integrity needs them beside the decoded message.
    // sent_.back() belongs to the request returned last, so check it before calling next_request
    // again.
    sent_.push_back(turn_.outbox().front());
    turn_.outbox().erase(turn_.outbox().begin());
    auto d = stun::decode(sent_.back());
    EXPECT_TRUE(d.message);
    return d.message ? *d.message : stun::Message{};
  }

  // Copies method and transaction from the request, so the answer matches it unless a test alters
  // the request first. By default it carries both integrity under key_ and a fingerprint; the two
  // flags leave out one or the other.
  std::vector<std::uint8_t> answer(const stun::Message& request, Class klass,
                                   const std::function<void(stun::Builder&)>& attrs,
                                   bool integrity = true, bool fingerprint = true) {
    stun::Builder b(request.method, klass, request.transaction);
    attrs(b);
    return std::move(b).finish(integrity ? &key_ : nullptr, fingerprint);
  }

  // For answers to the allocation's own requests: receive yields a value only for peer data, so
  // nothing may come back here. Tests that expect data call receive themselves.
  void deliver(const std::vector<std::uint8_t>& datagram) {
    EXPECT_FALSE(turn_.receive(datagram, now_));
  }

  // Allocate, the challenge, Allocate again with credentials: the answer to
  // that one is the test's.
  stun::Message challenged_allocate() {
    // The first Allocate has no integrity, since the realm that the key is derived from arrives
    // only with the 401. That 401 is itself sent without integrity, and the allocation must still
    // act on it.
    turn_.start(now_);
    auto first = next_request();
    EXPECT_EQ(first.method, Method::allocate);
    EXPECT_FALSE(first.integrity_at);
    deliver(answer(
        first, Class::error,
        [](stun::Builder& b) {
          b.add_bytes(attr::kErrorCode, error_value(401, "Unauthorized"));
          b.add_text(attr::kRealm, kRealm);
          b.add_text(attr::kNonce, kNonce);
        },
        false));
    auto second = next_request();
    EXPECT_EQ(second.method, Method::allocate);
    EXPECT_TRUE(second.integrity_at);
    EXPECT_EQ(second.nonce, kNonce);
    // Holds because next_request has just pushed the second Allocate onto sent_.
    EXPECT_TRUE(stun::verify_integrity(sent_.back(), second, key_));
    return second;
  }

  // The 600 s lifetime sets the refresh schedule the timing tests expect: 600 - 60 = 540 s after
  // the grant.
  std::vector<std::uint8_t> allocated(const stun::Message& request) {
    return answer(request, Class::success, [](stun::Builder& b) {
      b.add_xor_address(attr::kXorRelayedAddress, RELAYED);
      b.add_u32(attr::kLifetime, 600);
    });
  }

  // Through to ready: the permission for the relayed IP granted.
  void make_ready() {
    // A granted Allocate is not enough for ready: the allocation asks for a permission next and
    // stays in allocating until that is answered.
    deliver(allocated(challenged_allocate()));
    auto permission = next_request();
    EXPECT_EQ(permission.method, Method::create_permission);
    EXPECT_EQ(permission.xor_peer->address(), RELAYED.address());
    EXPECT_EQ(turn_.state(), TurnAllocation::State::allocating);
    deliver(answer(permission, Class::success, [](stun::Builder&) {}));
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(turn_.state(), TurnAllocation::State::ready);
    EXPECT_EQ(turn_.relayed(), RELAYED);
  }

  // Runs the timers until `until`, as an owner would.
  void run_timers(Time until) {
    // The limit of 1000 rounds ends the loop if next_timer never moves past `until`. Nothing
    // answers the outbox here, so pending requests run into their timeout.
    for (int i = 0; i < 1000 && turn_.next_timer() <= until; ++i) {
      // An overdue timer fires at the current time, so the simulated clock never runs backwards.
      now_ = std::max(now_, turn_.next_timer());
      turn_.on_timer(now_);
    }
  }

  // Runs the timers until `until` with a server that grants every request
  // (except a `kept` method, left in the outbox); the methods it saw, with
  // the seconds since `start` each was sent at.
  std::vector<std::pair<Method, long>> serve_until(Time start, Time until,
                                                   std::optional<Method> kept = {}) {
    // An answer may queue another request, so the outbox is drained before the next timer is
    // looked at. On meeting `kept` the function returns with that request still first in the
    // outbox, where next_request finds it.
    std::vector<std::pair<Method, long>> seen;
    for (int i = 0; i < 1000 && turn_.next_timer() <= until; ++i) {
      now_ = std::max(now_, turn_.next_timer());
      turn_.on_timer(now_);
      while (!turn_.outbox().empty()) {
        auto d = stun::decode(turn_.outbox().front());
        // Decoded from the outbox without removing it. With the default `kept` no method compares
        // equal to the empty optional, so every request is served.
        if (d.message && d.message->method == kept) return seen;
        auto request = next_request();
        // The cast drops fractions of a second, so 240.9 s would be recorded as 240.
        seen.emplace_back(request.method,
                          std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count());
        // The lifetime goes into every answer, whatever the method. The expected times show that a
        // permission's answer does not shift the refresh: those granted at 720 s and 960 s leave
        // it at 1080 s.
        deliver(answer(request, Class::success,
                       [](stun::Builder& b) { b.add_u32(attr::kLifetime, 600); }));
      }
    }
    return seen;
  }

  // Must be derived from the user and password given to turn_ and the realm of the challenge;
  // otherwise neither side's integrity would verify.
  const stun::IntegrityKey key_ = stun::long_term_key("phone", kRealm, "phonepw");
  TurnAllocation turn_;
  // Simulated time: it starts at the real clock and then moves only in run_timers and serve_until,
  // so no test waits.
  Time now_ = TurnAllocation::Clock::now();
  // Datagrams taken by next_request, oldest first.
  std::vector<std::vector<std::uint8_t>> sent_;
};

TEST_F(ScriptedRelay, BecomesReadyAndRefreshesOnTime) {
  // make_ready runs no timers, so the allocation and its permission are both granted at `start`
  // exactly. The refreshes then fall at 540 s and 540 + 540 = 1080 s; the next permission, at 1200
  // s, lies beyond the 1100 s served.
  const Time start = now_;
  make_ready();
  // Permissions every 240 s, the allocation a minute before its 600 s end,
  // then 540 s after each granted refresh.
  auto seen = serve_until(start, start + 1100s);
  std::vector<std::pair<Method, long>> expected{
      {Method::create_permission, 240}, {Method::create_permission, 480}, {Method::refresh, 540},
      {Method::create_permission, 720}, {Method::create_permission, 960}, {Method::refresh, 1080}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(turn_.state(), TurnAllocation::State::ready);
}

// Declared early because the parameter type and the fixture refer to each other; a reference to an
// incomplete class is enough for the std::function signature.
class HostileRelay;

struct HostileAnswer {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Builds the answer to the authenticated Allocate.
  std::function<std::vector<std::uint8_t>(HostileRelay&, const stun::Message&)> make;
  // Empty: dropped, so the request times out.
  std::string failure;
};

// The `make` functions are not members, so the protected answer and key_ are made public for them.
class HostileRelay : public ScriptedRelay, public ::testing::WithParamInterface<HostileAnswer> {
 public:
  using ScriptedRelay::answer;
  using ScriptedRelay::key_;
};

TEST_P(HostileRelay, CannotMisleadTheAllocation) {
  auto request = challenged_allocate();
  deliver(GetParam().make(*this, request));
  std::string expected = GetParam().failure;
  // A dropped answer must leave the allocation waiting, neither granted nor failed. Checking for
  // allocating before the clock moves tells a drop from an immediate failure; the 2 s that follow
  // then exceed the 1000 ms timeout.
  if (expected.empty()) {
    EXPECT_EQ(turn_.state(), TurnAllocation::State::allocating);
    run_timers(now_ + 2s);
    expected = "did not answer within 1000 ms";
  }
  ASSERT_EQ(turn_.state(), TurnAllocation::State::failed);
  EXPECT_EQ(turn_.failure().text, "relay 127.0.0.1:3478 " + expected);
  // The failure text may name the user but not the password.
  EXPECT_EQ(turn_.failure().text.find("phonepw"), std::string::npos);
}

// The same attributes as allocated() gives. The cases that are to be dropped start from this valid
// grant, so the one thing each changes is what gets it dropped.
auto relayed_attrs = [](stun::Builder& b) {
  b.add_xor_address(attr::kXorRelayedAddress, RELAYED);
  b.add_u32(attr::kLifetime, 600);
};

// The first six cases leave the failure text empty and must end in the timeout; the last three are
// answers the allocation accepts as genuine and must fail on at once, each with its own text.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileRelay,
    ::testing::Values(
        HostileAnswer{"UnknownTransaction",
                      [](HostileRelay& r, const stun::Message& m) {
                        // One bit of the transaction is flipped before the answer is built, so
                        // integrity and fingerprint are correct for the altered message and only
                        // the match with the request is missing.
                        stun::Message other = m;
                        other.transaction[0] ^= 1;
                        return r.answer(other, Class::success, relayed_attrs);
                      },
                      ""},
        HostileAnswer{"NoFingerprint",
                      [](HostileRelay& r, const stun::Message& m) {
                        return r.answer(m, Class::success, relayed_attrs, true, false);
                      },
                      ""},
        HostileAnswer{"NoIntegrity",
                      [](HostileRelay& r, const stun::Message& m) {
                        // The fingerprint stays. It needs no key, so it cannot take the place of
                        // integrity on a success answer.
                        return r.answer(m, Class::success, relayed_attrs, false);
                      },
                      ""},
        HostileAnswer{"IntegrityWithAnotherKey",
                      [](HostileRelay&, const stun::Message& m) {
                        // Built by hand because answer() can only use key_. The fingerprint is
                        // correct, which leaves the wrong password as the sole reason to drop it.
                        auto other = stun::long_term_key("phone", kRealm, "guess");
                        stun::Builder b(m.method, Class::success, m.transaction);
                        relayed_attrs(b);
                        return std::move(b).finish(&other, true);
                      },
                      ""},
        HostileAnswer{"OversizedRealm",
                      [](HostileRelay& r, const stun::Message& m) {
                        // Used only if finish returns nothing for the oversized message. It has
                        // neither integrity nor fingerprint, so it must be dropped as well and the
                        // expected outcome stays the same.
                        auto bytes = r.answer(m, Class::success, relayed_attrs, false, false);
                        // A REALM longer than any allowed, then integrity and
                        // fingerprint over it: decoding refuses it.
                        std::string big(stun::kMaxText + 1, 'r');
                        stun::Builder b(m.method, Class::success, m.transaction);
                        relayed_attrs(b);
                        b.add_bytes(
                            attr::kRealm,
                            {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
                        auto out = std::move(b).finish(&r.key_, true);
                        return out.empty() ? bytes : out;
                      },
                      ""},
        HostileAnswer{"Truncated",
                      [](HostileRelay& r, const stun::Message& m) {
                        auto bytes = r.answer(m, Class::success, relayed_attrs);
                        // The header still states the full length, so the datagram is three bytes
                        // shorter than it claims and its last attribute, the fingerprint, is cut.
                        bytes.resize(bytes.size() - 3);
                        return bytes;
                      },
                      ""},
        HostileAnswer{"QuotaReached",
                      [](HostileRelay& r, const stun::Message& m) {
                        // Carries integrity, and the allocation fails straight away with the code
                        // and the reason taken from the attribute.
                        return r.answer(m, Class::error, [](stun::Builder& b) {
                          b.add_bytes(attr::kErrorCode,
                                      error_value(486, "Allocation Quota Reached"));
                        });
                      },
                      "refused the allocation: error 486 Allocation Quota Reached"},
        HostileAnswer{"CredentialsRefused",
                      [](HostileRelay& r, const stun::Message& m) {
                        // A second 401, with the same realm and nonce the request has just used,
                        // means the credentials themselves were refused. It must end the
                        // allocation and not start another round, although it carries no
                        // integrity.
                        return r.answer(
                            m, Class::error,
                            [](stun::Builder& b) {
                              b.add_bytes(attr::kErrorCode, error_value(401, "Unauthorized"));
                              b.add_text(attr::kRealm, kRealm);
                              b.add_text(attr::kNonce, kNonce);
                            },
                            false);
                      },
                      "refused the credentials of user \"phone\" (error 401 Unauthorized)"},
        HostileAnswer{"NoRelayedAddress",
                      [](HostileRelay& r, const stun::Message& m) {
                        // Correctly authenticated, but without the address there is nothing to
                        // relay through, so the grant counts as a failure and not as a dropped
                        // datagram.
                        return r.answer(m, Class::success,
                                        [](stun::Builder& b) { b.add_u32(attr::kLifetime, 600); });
                      },
                      "granted no relayed address"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ScriptedRelay, AStaleNonceIsReplacedAndTheRequestSentAgain) {
  auto request = challenged_allocate();
  // The answer brings a new nonce but no realm, so the realm from the first challenge has to be
  // kept: the repeated request must still verify under key_.
  deliver(answer(
      request, Class::error,
      [](stun::Builder& b) {
        b.add_bytes(attr::kErrorCode, error_value(438, "Stale Nonce"));
        b.add_text(attr::kNonce, "nonce-2");
      },
      false));
  auto again = next_request();
  EXPECT_EQ(again.method, Method::allocate);
  EXPECT_EQ(again.nonce, "nonce-2");
  // The repeat is a new request with a transaction of its own, so an answer to the old one no
  // longer matches.
  EXPECT_NE(again.transaction, request.transaction);
  EXPECT_TRUE(stun::verify_integrity(sent_.back(), again, key_));
}

TEST_F(ScriptedRelay, AnEarlierChallengeSavesARoundTripAndAStaleOneCostsIt) {
  for (bool stale : {false, true}) {
    // Each round needs an allocation that has not started, so the fixture's turn_ is left alone.
    // next_request works on turn_ only, which is why the outbox is read by hand here.
    TurnAllocation turn({SERVER, "phone", "phonepw", std::nullopt}, timing());
    turn.start(now_, std::nullopt, TurnAllocation::Challenge{kRealm, kNonce});
    ASSERT_EQ(turn.outbox().size(), 1u);
    // A copy, since clear() destroys the element front() refers to.
    auto first_bytes = turn.outbox().front();
    turn.outbox().clear();
    auto first = *stun::decode(first_bytes).message;
    // Given a known challenge, the very first Allocate is already authenticated; that is the round
    // trip saved.
    EXPECT_TRUE(stun::verify_integrity(first_bytes, first, key_));
    if (stale) {
      turn.receive(answer(
                       first, Class::error,
                       [](stun::Builder& b) {
                         b.add_bytes(attr::kErrorCode, error_value(401, "Unauthorized"));
                         b.add_text(attr::kRealm, kRealm);
                         b.add_text(attr::kNonce, "nonce-2");
                       },
                       false),
                   now_);
      ASSERT_EQ(turn.outbox().size(), 1u) << "sent again with the new nonce";
      auto again_bytes = turn.outbox().front();
      turn.outbox().clear();
      // Replaces the earlier request, so allocated() below answers the transaction now pending.
      first = *stun::decode(again_bytes).message;
      EXPECT_EQ(first.nonce, "nonce-2");
    }
    turn.receive(allocated(first), now_);
    EXPECT_EQ(turn.state(), TurnAllocation::State::allocating);  // its permission is next
    EXPECT_EQ(turn.outbox().size(), 1u);
    // The reported challenge follows the newest nonce, not the one passed to start.
    EXPECT_EQ(turn.challenge()->nonce, stale ? "nonce-2" : kNonce);
  }
}

TEST_F(ScriptedRelay, PeersDataTravelsAsSendIndicationsUntilTheirChannelIsBound) {
  make_ready();
  const std::vector<std::uint8_t> packet{0x40, 1, 2, 3, 4};
  std::vector<std::uint8_t> framed;
  // Writes the datagram for the peer into `framed` and, as a side effect, queues the channel
  // request in the outbox.
  turn_.frame(PEER, packet, framed, now_);
  auto send = stun::decode(framed);
  ASSERT_TRUE(send.message);
  EXPECT_EQ(send.message->method, Method::send);
  EXPECT_EQ(send.message->xor_peer, PEER);
  ASSERT_TRUE(send.message->data);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), send.message->data->begin()));
  // A channel is asked for at once (the peer's IP is already permitted).
  auto bind = next_request();
  ASSERT_EQ(bind.method, Method::channel_bind);
  ASSERT_TRUE(bind.channel);
  // ChannelData on a channel not yet bound is nobody's.
  std::vector<std::uint8_t> channel_data(stun::kChannelHeader + packet.size());
  // Header, then payload. This one buffer serves three checks: ignored before the channel is
  // bound, equal to what frame produces afterwards, and accepted as input from the peer.
  stun::write_channel_header(*bind.channel, packet.size(), channel_data.data());
  std::copy(packet.begin(), packet.end(), channel_data.begin() + stun::kChannelHeader);
  EXPECT_FALSE(turn_.receive(channel_data, now_));

  // From this answer on the same call to frame yields ChannelData in place of a Send indication.
  // `framed` still holds the indication, so the comparison also shows that frame replaces the old
  // contents.
  deliver(answer(bind, Class::success, [](stun::Builder&) {}));
  turn_.frame(PEER, packet, framed, now_);
  EXPECT_EQ(framed, channel_data);
  auto in = turn_.receive(channel_data, now_);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, PEER);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), in->payload.begin()));
}

TEST_F(ScriptedRelay, DataIndicationsReachTheOwnerFingerprintedOrNot) {
  make_ready();
  const std::vector<std::uint8_t> packet{0xc0, 9, 9};
  for (bool fingerprint : {true, false}) {
    // Indications are built without integrity, and here the fingerprint is optional too, unlike in
    // the success answer of the NoFingerprint case.
    stun::Builder b(Method::data, Class::indication, stun::new_transaction_id());
    b.add_xor_address(attr::kXorPeerAddress, PEER).add_bytes(attr::kData, packet);
    auto datagram = std::move(b).finish(nullptr, fingerprint);
    auto in = turn_.receive(datagram, now_);
    ASSERT_TRUE(in) << fingerprint;
    EXPECT_EQ(in->peer, PEER);
    EXPECT_EQ(std::vector<std::uint8_t>(in->payload.begin(), in->payload.end()), packet);
  }
}

TEST_F(ScriptedRelay, ALostAllocationFailsAtItsRefresh) {
  const Time start = now_;
  make_ready();
  // Permissions at 240 s and 480 s are granted on the way; the refresh due at 540 s is left in the
  // outbox for the test to answer.
  serve_until(start, start + 600s, Method::refresh);
  auto refresh = next_request();
  ASSERT_EQ(refresh.method, Method::refresh);
  // The refusal must end the allocation at once, although 60 s of the granted lifetime remain.
  deliver(answer(refresh, Class::error, [](stun::Builder& b) {
    b.add_bytes(attr::kErrorCode, error_value(437, "Allocation Mismatch"));
  }));
  ASSERT_EQ(turn_.state(), TurnAllocation::State::failed);
  EXPECT_EQ(turn_.failure().text,
            "relay 127.0.0.1:3478 dropped the allocation: error 437 Allocation Mismatch");
}

}  // namespace
}  // namespace devlink::p2p::detail
