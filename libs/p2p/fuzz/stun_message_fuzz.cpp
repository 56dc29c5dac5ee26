// The STUN/TURN codec over arbitrary datagrams. What decodes is rebuilt from
// what the decoder understood and must decode again to the same fields; views
// stay inside the datagram; error reasons are safe to show; ChannelData and
// the first-byte classification agree with the decoders.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "devlink/utf8.hpp"
#include "relay/stun_message.hpp"

namespace {

using namespace devlink::p2p::detail::stun;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::span<const std::uint8_t> view, std::span<const std::uint8_t> datagram) {
  return view.data() >= datagram.data() &&
         view.data() + view.size() <= datagram.data() + datagram.size();
}

bool safe_text(std::string_view text) {
  if (!devlink::utf8::is_valid(text)) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Writes what `m` carries, in one fixed order, sealed as the original was.
std::vector<std::uint8_t> rebuild(const Message& m, const IntegrityKey& key) {
  Builder b(m.method, m.klass, m.transaction);
  if (m.xor_mapped) b.add_xor_address(attr::kXorMappedAddress, *m.xor_mapped);
  if (m.xor_relayed) b.add_xor_address(attr::kXorRelayedAddress, *m.xor_relayed);
  if (m.xor_peer) b.add_xor_address(attr::kXorPeerAddress, *m.xor_peer);
  if (m.lifetime) b.add_u32(attr::kLifetime, *m.lifetime);
  if (m.channel) b.add_channel_number(*m.channel);
  if (m.error) {
    // The reason is shown escaped, not as sent: only the code goes back.
    const std::uint8_t value[4] = {0, 0, static_cast<std::uint8_t>(m.error->code / 100),
                                   static_cast<std::uint8_t>(m.error->code % 100)};
    b.add_bytes(attr::kErrorCode, value);
  }
  if (m.realm) b.add_text(attr::kRealm, *m.realm);
  if (m.nonce) b.add_text(attr::kNonce, *m.nonce);
  if (m.data) b.add_bytes(attr::kData, *m.data);
  for (const std::uint16_t type : m.unknown_required) b.add_bytes(type, {});
  return std::move(b).finish(m.integrity_at ? &key : nullptr, m.fingerprinted);
}

void check_stun(std::span<const std::uint8_t> datagram) {
  const Decoded first = decode(datagram);
  if (!first.message) return;
  const Message& m = *first.message;
  check(classify(datagram) == Framing::stun);
  check(!m.data || within(*m.data, datagram));
  check(!m.realm || m.realm->size() <= kMaxText);
  check(!m.nonce || m.nonce->size() <= kMaxText);
  check(m.unknown_required.size() <= 8);
  check(!m.error || (m.error->code >= 300 && m.error->code <= 699 &&
                     m.error->reason.size() <= 1024 && safe_text(m.error->reason)));

  const IntegrityKey key = long_term_key("user", "realm", "password");
  const bool verified = verify_integrity(datagram, m, key);
  check(!verified || m.integrity_at);

  // The rebuilt message holds no more than the original did; it only fails
  // to fit when the original left no room for the builder's reserve for
  // MESSAGE-INTEGRITY and FINGERPRINT.
  const std::vector<std::uint8_t> again = rebuild(m, key);
  if (again.empty()) {
    check(datagram.size() - kHeaderSize > 0xFFFC - 32);
    return;
  }
  const Decoded second = decode(again);
  check(second.message.has_value());
  const Message& n = *second.message;
  check(n.method == m.method && n.klass == m.klass && n.transaction == m.transaction);
  check(n.xor_mapped == m.xor_mapped && n.xor_relayed == m.xor_relayed && n.xor_peer == m.xor_peer);
  check(n.lifetime == m.lifetime && n.channel == m.channel);
  check(n.error.has_value() == m.error.has_value() && (!n.error || n.error->code == m.error->code));
  check(n.realm == m.realm && n.nonce == m.nonce);
  check(n.data.has_value() == m.data.has_value() &&
        (!n.data || std::equal(n.data->begin(), n.data->end(), m.data->begin(), m.data->end())));
  check(n.unknown_required == m.unknown_required);
  check(n.integrity_at.has_value() == m.integrity_at.has_value());
  check(n.fingerprinted == m.fingerprinted);
  check(!n.integrity_at || verify_integrity(again, n, key));
}

void check_channel_data(std::span<const std::uint8_t> datagram) {
  const auto frame = decode_channel_data(datagram);
  if (!frame) return;
  check(classify(datagram) == Framing::channel_data);
  check(frame->channel >= kFirstChannel && frame->channel <= kLastChannel);
  check(within(frame->payload, datagram));
  check(datagram.size() - kChannelHeader - frame->payload.size() <= 3);
  std::uint8_t header[kChannelHeader];
  write_channel_header(frame->channel, frame->payload.size(), header);
  check(std::equal(header, header + kChannelHeader, datagram.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  check_stun(datagram);
  check_channel_data(datagram);
  return 0;
}
