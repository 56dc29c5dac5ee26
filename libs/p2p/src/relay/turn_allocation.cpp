/*
 * Drives one TURN allocation from the first Allocate to release, using only the datagrams and
 * times its owner passes in. A request is built, queued in the outbox and kept as a pending
 * transaction until an answer with its id arrives or its deadline passes; one missed deadline
 * fails the whole allocation. Answers update the address, permissions and channels, and these in
 * turn decide readiness, framing and the next timer. Time::max() in a refresh time means nothing
 * is scheduled, usually because a request for that item is in flight. The owner must drain the
 * outbox after calls that can queue requests, release() included, and call on_timer() when
 * next_timer() falls due.
 */
#include "turn_allocation.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "devlink/utf8.hpp"

namespace devlink::p2p::detail {

namespace {

using namespace std::chrono;
using stun::Class;
using stun::Method;

// With timers served on time, copies of one request leave at 0, 250, 750, 1750 and 3750 ms and
// then every 2 s, until the request's deadline.
constexpr milliseconds kFirstRto{250};
constexpr milliseconds kMaxRto{2000};
// Times a request goes again with a fresh nonce after "438 Stale Nonce".
constexpr int kMaxNonceRetries = 2;
// How long shared-secret credentials made for one allocation are valid.
constexpr seconds kSharedSecretValidity{24 * 3600};

// Takes an int because Kind is private to the class. The cases follow the order in which Kind
// declares its values, so reordering that enum must be matched here.
Method method_of(int kind) {
  switch (kind) {
    case 0:
      return Method::allocate;
    case 1:
      return Method::refresh;
    case 2:
      return Method::create_permission;
    default:
      return Method::channel_bind;
  }
}

// When to refresh something granted for `lifetime`: a minute before it ends,
// or halfway through when that is sooner.
TurnAllocation::Time refresh_time(TurnAllocation::Time now, seconds lifetime) {
  // A lifetime of 600 s gives a refresh after 540 s, and 60 s gives one after 30 s. At 120 s both
  // rules give 60 s, so there is no jump between them.
  return now + (lifetime > seconds(120) ? lifetime - seconds(60) : lifetime / 2);
}

}  // namespace

TurnAllocation::TurnAllocation(RelayServer server, RelayTiming timing)
    : server_(std::move(server)), timing_(timing) {
  username_ = server_.username;
  if (server_.shared_secret) {
    // The expiry goes into the username as seconds since the epoch, so it has to come from the
    // wall clock; the steady clock used for timers means nothing to the server.
    auto expiry = system_clock::now() + kSharedSecretValidity;
    username_ = std::to_string(duration_cast<seconds>(expiry.time_since_epoch()).count()) + ":" +
                server_.username;
    // The password is derived from the complete "expiry:name" string, so username_ has to be final
    // first. server_.username keeps the plain name, which on_error() quotes.
    server_.password = stun::shared_secret_password(*server_.shared_secret, username_);
  }
}

std::string TurnAllocation::where() const {
  return "relay " + format_socket_address(server_.address);
}

void TurnAllocation::start(Time now, std::optional<SocketAddress> peer,
                           std::optional<Challenge> known) {
  first_peer_ = std::move(peer);
  if (known) {
    realm_ = std::move(known->realm);
    nonce_ = std::move(known->nonce);
    key_ = stun::long_term_key(username_, realm_, server_.password);
    // Lets on_response() take a 401 to this already authenticated Allocate as a new challenge
    // instead of a refusal of the credentials.
    challenge_reused_ = true;
  }
  send_request(Kind::allocate, now);
}

std::optional<TurnAllocation::Challenge> TurnAllocation::challenge() const {
  // The key is set only together with a realm and nonce, so its presence shows that both are
  // usable.
  if (!key_) return std::nullopt;
  return Challenge{realm_, nonce_};
}

void TurnAllocation::send_request(Kind kind, Time now, const SocketAddress& peer,
                                  std::uint16_t channel) {
  Transaction t;
  t.id = stun::new_transaction_id();
  t.kind = kind;
  t.peer = peer;
  t.channel = channel;
  // Recorded per request: receive() demands MESSAGE-INTEGRITY only on answers to requests that
  // were themselves sent with credentials.
  t.authenticated = key_.has_value();
  t.bytes = build(t);
  t.rto = kFirstRto;
  t.next_send = now;
  t.deadline = now + timing_.request_timeout;
  // Sends the first copy and sets the next send time before the transaction is stored. The
  // push_back below may move the elements of pending_, so callers must not hold references into it
  // across this call.
  transmit(t, now);
  pending_.push_back(std::move(t));
}

std::vector<std::uint8_t> TurnAllocation::build(const Transaction& t) const {
  stun::Builder b(method_of(static_cast<int>(t.kind)), Class::request, t.id);
  switch (t.kind) {
    case Kind::allocate:
      b.add_requested_transport_udp();
      b.add_u32(stun::attr::kLifetime, static_cast<std::uint32_t>(timing_.lifetime.count()));
      break;
    case Kind::refresh:
      // Lifetime 0 tells the server to delete the allocation. release() relies on this by entering
      // the failed state before it builds its Refresh.
      b.add_u32(stun::attr::kLifetime,
                state_ == State::failed ? 0 : static_cast<std::uint32_t>(timing_.lifetime.count()));
      break;
    case Kind::permission:
      b.add_xor_address(stun::attr::kXorPeerAddress, t.peer);
      break;
    case Kind::channel_bind:
      b.add_channel_number(t.channel);
      b.add_xor_address(stun::attr::kXorPeerAddress, t.peer);
      break;
  }
  if (!t.authenticated) return std::move(b).finish(nullptr, true);
  b.add_text(stun::attr::kUsername, username_);
  b.add_text(stun::attr::kRealm, realm_);
  b.add_text(stun::attr::kNonce, nonce_);
  // Dereferences key_, so a transaction may be marked authenticated only while a key exists.
  return std::move(b).finish(&*key_, true);
}

void TurnAllocation::transmit(Transaction& t, Time now) {
  // Queues the same bytes each time, transaction id included, so an answer to any copy matches the
  // pending entry.
  outbox_.push_back(t.bytes);
  t.next_send = now + t.rto;
  t.rto = std::min(t.rto * 2, kMaxRto);
}

std::optional<TurnAllocation::PeerDatagram> TurnAllocation::receive(
    std::span<const std::uint8_t> datagram, Time now) {
  if (state_ == State::failed) return std::nullopt;
  switch (stun::classify(datagram)) {
    case stun::Framing::channel_data: {
      auto cd = stun::decode_channel_data(datagram);
      if (!cd) return std::nullopt;
      // The map holds only channels the server has confirmed, so data on a number still being
      // bound, or refused, is dropped.
      auto it = peer_of_channel_.find(cd->channel);
      if (it == peer_of_channel_.end()) return std::nullopt;
      return PeerDatagram{it->second, cd->payload};
    }
    case stun::Framing::stun:
      break;
    case stun::Framing::other:
      return std::nullopt;
  }
  auto decoded = stun::decode(datagram);
  if (!decoded.message) return std::nullopt;
  const stun::Message& m = *decoded.message;
  if (m.klass == Class::indication) {
    // Indications cannot be authenticated; the QUIC handshake above
    // authenticates the peer. A wrong FINGERPRINT already failed decode().
    if (m.method != Method::data || !m.xor_peer || !m.data) return std::nullopt;
    return PeerDatagram{*m.xor_peer, *m.data};
  }
  if (m.klass != Class::success && m.klass != Class::error) return std::nullopt;
  if (!m.fingerprinted) return std::nullopt;
  // The random transaction id ties an answer to its request. Late or repeated answers find no
  // entry and are dropped.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Transaction& t) { return t.id == m.transaction; });
  if (it == pending_.end()) return std::nullopt;
  if (it->authenticated) {
    // A 401 or 438 to an authenticated request may come without integrity
    // (the server could not verify ours); everything else must carry it.
    const bool challenge =
        m.klass == Class::error && m.error && (m.error->code == 401 || m.error->code == 438);
    if (!challenge && !stun::verify_integrity(datagram, m, *key_)) return std::nullopt;
  }
  // Taken out of pending_ before it is handled, because on_response() may append a new request or
  // clear the list, either of which would invalidate the iterator.
  Transaction t = std::move(*it);
  pending_.erase(it);
  on_response(std::move(t), m, now);
  return std::nullopt;
}

void TurnAllocation::on_response(Transaction t, const stun::Message& m, Time now) {
  if (m.klass == Class::success) {
    on_success(t, m, now);
    return;
  }
  // An error without a readable ERROR-CODE counts as 0, which matches neither retry case and ends
  // in on_error().
  const int code = m.error ? m.error->code : 0;
  // The challenge, also when the one reused from an earlier allocation is
  // no longer good (its first answer is a 401 then).
  const bool reused = std::exchange(challenge_reused_, false) && t.kind == Kind::allocate;
  if (code == 401 && (!t.authenticated || reused) && t.kind == Kind::allocate) {
    // The challenge: the realm and nonce the credentials are made with.
    if (!m.realm || !m.nonce) {
      fail(p2p_error(errc::relay_failed, where() + " sent a challenge without realm or nonce"));
      return;
    }
    realm_ = *m.realm;
    nonce_ = *m.nonce;
    key_ = stun::long_term_key(username_, realm_, server_.password);
    // The key is now set, so this Allocate carries credentials; another 401 to it goes to
    // on_error().
    send_request(t.kind, now, t.peer, t.channel);
    return;
  }
  if (code == 438 && m.nonce && t.nonce_retries < kMaxNonceRetries) {
    nonce_ = *m.nonce;
    if (m.realm) realm_ = *m.realm;
    // The key depends on the realm but not on the nonce, so a new nonce alone leaves it valid.
    if (m.realm) key_ = stun::long_term_key(username_, realm_, server_.password);
    // Copied instead of going through send_request() so that the retry count survives. The
    // original and two retries may each get a 438; the third one is treated as an error. The
    // changed content needs a new id, and the retry gets a full new deadline.
    Transaction again = t;
    again.id = stun::new_transaction_id();
    again.authenticated = key_.has_value();
    again.bytes = build(again);
    again.rto = kFirstRto;
    again.deadline = now + timing_.request_timeout;
    ++again.nonce_retries;
    transmit(again, now);
    pending_.push_back(std::move(again));
    return;
  }
  on_error(t, m);
}

void TurnAllocation::on_success(const Transaction& t, const stun::Message& m, Time now) {
  switch (t.kind) {
    case Kind::allocate: {
      if (!m.xor_relayed) {
        fail(p2p_error(errc::relay_failed, where() + " granted no relayed address"));
        return;
      }
      relayed_ = *m.xor_relayed;
      // Without a LIFETIME attribute 600 s is assumed, so the refresh falls due after 540 s.
      refresh_at_ = refresh_time(now, seconds(m.lifetime.value_or(600)));
      permit(relayed_.address(), now);
      if (first_peer_) bind_channel(*first_peer_, now);
      check_ready();
      return;
    }
    case Kind::refresh:
      refresh_at_ = refresh_time(now, seconds(m.lifetime.value_or(600)));
      return;
    case Kind::permission:
      if (auto p = permissions_.find(t.peer.address()); p != permissions_.end()) {
        // Replaces the pending mark with a real time, which is also what check_ready() takes as
        // proof that the permission was granted.
        p->second = now + timing_.permission_refresh;
      }
      check_ready();
      return;
    case Kind::channel_bind:
      // The number must match as well as the peer before ChannelData may flow in either direction.
      if (auto c = channels_.find(t.peer); c != channels_.end() && c->second.number == t.channel) {
        c->second.bound = true;
        c->second.refresh_at = now + timing_.channel_refresh;
        peer_of_channel_[t.channel] = t.peer;
      }
      // A channel is a permission too.
      if (auto p = permissions_.find(t.peer.address()); p != permissions_.end()) {
        // Taking the minimum turns a pending permission into a granted one, yet never postpones a
        // refresh that is already due sooner.
        p->second = std::min(p->second, now + timing_.permission_refresh);
      } else if (permissions_.size() < kMaxPermissions) {
        permissions_[t.peer.address()] = now + timing_.permission_refresh;
      }
      check_ready();
      return;
  }
}

void TurnAllocation::on_error(const Transaction& t, const stun::Message& m) {
  std::string answer = "error " + std::to_string(m.error ? m.error->code : 0);
  if (m.error && !m.error->reason.empty()) answer += " " + m.error->reason;
  const bool during_setup = state_ == State::allocating;
  switch (t.kind) {
    case Kind::allocate:
      if (m.error && m.error->code == 401) {
        fail(p2p_error(errc::relay_failed, where() + " refused the credentials of user \"" +
                                               utf8::excerpt(server_.username) + "\" (" + answer +
                                               ")"));
      } else {
        fail(p2p_error(errc::relay_failed, where() + " refused the allocation: " + answer));
      }
      return;
    case Kind::refresh:
      fail(p2p_error(errc::relay_failed, where() + " dropped the allocation: " + answer));
      return;
    case Kind::permission:
      // The permission for the relayed address's own IP is essential even after setup, since peers
      // on the same server need it. Losing another one costs only that IP, and erasing the entry
      // lets a later permit() ask again.
      if (during_setup || t.peer.address() == relayed_.address()) {
        fail(p2p_error(errc::relay_failed, where() + " refused a permission: " + answer));
      } else {
        permissions_.erase(t.peer.address());
      }
      return;
    case Kind::channel_bind:
      // A dialler cannot become ready without this channel, so a refusal during setup ends the
      // allocation.
      if (first_peer_ && t.peer == *first_peer_ && during_setup) {
        fail(p2p_error(errc::relay_failed, where() + " refused a channel: " + answer));
        return;
      }
      if (auto c = channels_.find(t.peer); c != channels_.end()) {
        peer_of_channel_.erase(c->second.number);
        c->second.bound = false;
        // The entry stays in channels_, so bind_channel() does not ask again and frame() keeps
        // using Send indications for this peer.
        c->second.failed = true;
        c->second.refresh_at = Time::max();
      }
      return;
  }
}

void TurnAllocation::permit(const boost::asio::ip::address& ip, Time now) {
  if (permissions_.contains(ip) || permissions_.size() >= kMaxPermissions) return;
  // The mark keeps on_timer() from asking again and further calls from sending duplicates.
  // Permissions are per IP, hence port 0 in the request.
  permissions_[ip] = Time::max();  // pending
  send_request(Kind::permission, now, SocketAddress(ip, 0));
}

void TurnAllocation::bind_channel(const SocketAddress& peer, Time now) {
  if (channels_.contains(peer) || channels_.size() >= kMaxChannels ||
      next_channel_ > stun::kLastChannel) {
    return;
  }
  Channel c;
  // Numbers are handed out upwards from 0x4000 and not reused. Entries are never removed from
  // channels_, so the 256-channel limit is reached long before 0x4FFF.
  c.number = next_channel_++;
  channels_[peer] = c;
  send_request(Kind::channel_bind, now, peer, c.number);
}

void TurnAllocation::check_ready() {
  if (state_ != State::allocating) return;
  if (relayed_.port() == 0) return;
  auto own = permissions_.find(relayed_.address());
  // A missing entry or the pending mark both mean the server has not granted the permission yet.
  if (own == permissions_.end() || own->second == Time::max()) return;
  if (first_peer_) {
    auto c = channels_.find(*first_peer_);
    if (c == channels_.end() || !c->second.bound) return;
  }
  state_ = State::ready;
}

void TurnAllocation::frame(const SocketAddress& peer, std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t>& out, Time now) {
  out.clear();
  auto c = channels_.find(peer);
  if (c != channels_.end() && c->second.bound) {
    // A payload of 1200 bytes becomes a datagram of 1204.
    out.resize(stun::kChannelHeader + payload.size());
    stun::write_channel_header(c->second.number, payload.size(), out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + stun::kChannelHeader);
    return;
  }
  // Before a relayed address is granted there is nothing to attach a permission or channel to.
  // Repeated calls for one peer are cheap, as both helpers return early once an entry exists.
  if (state_ != State::failed && relayed_.port() != 0) {
    permit(peer.address(), now);
    bind_channel(peer, now);
  }
  // An indication gets no answer, so it has no pending transaction, no retransmission and no
  // credentials.
  stun::Builder send(Method::send, Class::indication, stun::new_transaction_id());
  send.add_xor_address(stun::attr::kXorPeerAddress, peer).add_bytes(stun::attr::kData, payload);
  out = std::move(send).finish(nullptr, false);
}

void TurnAllocation::on_timer(Time now) {
  if (state_ == State::failed) return;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Transaction& t = pending_[i];
    if (now >= t.deadline) {
      // fail() clears pending_ and leaves t dangling, so the loop must end here.
      fail(p2p_error(errc::relay_failed, where() + " did not answer within " +
                                             std::to_string(timing_.request_timeout.count()) +
                                             " ms"));
      return;
    }
    if (now >= t.next_send) transmit(t, now);
  }
  if (state_ != State::ready && relayed_.port() == 0) return;
  if (now >= refresh_at_) {
    // Parks the timer so that one Refresh is in flight at a time; on_success() sets the next date
    // from the lifetime granted.
    refresh_at_ = Time::max();
    send_request(Kind::refresh, now);
  }
  for (auto& [ip, at] : permissions_) {
    if (now >= at) {
      at = Time::max();
      send_request(Kind::permission, now, SocketAddress(ip, 0));
    }
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && now >= c.refresh_at) {
      // The channel stays bound while it is renewed, so frame() goes on using it. send_request()
      // does not touch channels_, which keeps this iteration valid.
      c.refresh_at = Time::max();
      send_request(Kind::channel_bind, now, peer, c.number);
    }
  }
}

TurnAllocation::Time TurnAllocation::next_timer() const {
  if (state_ == State::failed) return Time::max();
  Time next = refresh_at_;
  for (const auto& t : pending_) next = std::min({next, t.next_send, t.deadline});
  for (const auto& [ip, at] : permissions_) next = std::min(next, at);
  for (const auto& [peer, c] : channels_) {
    // A channel not yet bound needs no entry here, since its request in pending_ already supplies
    // the wake-up time.
    if (c.bound) next = std::min(next, c.refresh_at);
  }
  return next;
}

void TurnAllocation::fail(P2pError error) {
  // The first failure wins: later calls neither replace the reason nor clear anything again.
  if (state_ == State::failed) return;
  state_ = State::failed;
  failure_ = std::move(error);
  // Stops retransmissions and makes late answers unmatched. The outbox is left alone, so requests
  // already queued can still be sent.
  pending_.clear();
  peer_of_channel_.clear();
}

void TurnAllocation::release() {
  if (state_ == State::failed || relayed_.port() == 0 || !key_) return;
  // Must come before build(), which writes lifetime 0 only in the failed state. The Refresh is
  // then put straight into the outbox and not into pending_, so no answer is awaited.
  fail(p2p_error(errc::relay_failed, where() + ": allocation released"));
  Transaction t;
  t.id = stun::new_transaction_id();
  t.kind = Kind::refresh;
  t.authenticated = true;
  outbox_.push_back(build(t));
}

}  // namespace devlink::p2p::detail
