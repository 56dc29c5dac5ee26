/*
 * Signs a DNS request in place and checks the signed answer, both with an HMAC-SHA256 over message
 * bytes followed by one shared layout of TSIG variables. Signing takes the MAC before the TSIG RR
 * is appended and ARCOUNT raised, so verifying first rebuilds that earlier state from the received
 * bytes and puts the request's MAC in front. The caller must therefore hand the MAC returned by
 * signing to the check of the answer. Verification goes from structure to key, server error, MAC
 * and finally time, and the first check that fails decides the status.
 */
#include "tsig.hpp"

#include <algorithm>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace devlink::p2p::detail::dns {
namespace {

// The time field has 48 bits. put48 would silently drop higher bits, so tsig_sign refuses a later
// time.
constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put48(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Built on the first call and shared afterwards. The text's 11 characters take 13 bytes on the
// wire: a length byte, the label and the root.
const std::vector<std::uint8_t>& algorithm_wire() {
  static const std::vector<std::uint8_t> wire = name_to_wire(kTsigAlgorithm);
  return wire;
}

// The TSIG variables the MAC covers after the message: key name and
// algorithm in canonical (lowercase, uncompressed) form, class ANY, TTL 0,
// time signed, fudge, error, other data.
std::vector<std::uint8_t> variables(std::span<const std::uint8_t> key_wire, std::uint64_t time,
                                    std::uint16_t fudge, std::uint16_t error,
                                    std::span<const std::uint8_t> other) {
  std::vector<std::uint8_t> out;
  out.reserve(key_wire.size() + algorithm_wire().size() + 22 + other.size());
  append(out, key_wire);
  put16(out, klass::kAny);
  // The TTL is 32 bits wide, hence two zero halves.
  put16(out, 0);
  put16(out, 0);
  append(out, algorithm_wire());
  put48(out, time);
  put16(out, fudge);
  put16(out, error);
  put16(out, static_cast<std::uint32_t>(other.size()));
  append(out, other);
  return out;
}

// HMAC-SHA256 over the concatenation of `parts`.
bool hmac(std::span<const std::uint8_t> secret,
          std::initializer_list<std::span<const std::uint8_t>> parts, TsigMac& out) {
  gnutls_hmac_hd_t h = nullptr;
  if (gnutls_hmac_init(&h, GNUTLS_MAC_SHA256, secret.data(), secret.size()) < 0) return false;
  bool ok = true;
  for (const auto part : parts) {
    // A failure does not leave the loop, because the handle must still be released below. An empty
    // part adds nothing to the digest and is skipped.
    if (!part.empty() && gnutls_hmac(h, part.data(), part.size()) < 0) ok = false;
  }
  // Releasing the handle also writes the digest, so `out` means something only when true is
  // returned.
  gnutls_hmac_deinit(h, out.data());
  return ok;
}

// A TSIG RR's data.
struct Fields {
  std::vector<std::uint8_t> algorithm;  // uncompressed wire form, as sent
  std::uint64_t time = 0;
  std::uint16_t fudge = 0;
  // A view into the RR data given to read_fields, as `other` is: usable only while the answer's
  // bytes live.
  std::span<const std::uint8_t> mac;
  std::uint16_t original_id = 0;
  std::uint16_t error = 0;
  std::span<const std::uint8_t> other;
};

// The algorithm name must not be compressed: only length labels, ending in
// the root within the data.
std::optional<Fields> read_fields(std::span<const std::uint8_t> rdata) {
  Fields f;
  std::size_t at = 0;
  for (;;) {
    if (at >= rdata.size() || at >= kMaxNameWire) return std::nullopt;
    const std::size_t length = rdata[at];
    // A compression pointer starts with a byte of 0xC0 or more, which is over the label limit and
    // so refused here. `at` is below the size at this point, so the subtraction cannot wrap.
    if (length > kMaxLabel || rdata.size() - at - 1 < length) return std::nullopt;
    at += 1 + length;
    if (length == 0) break;
  }
  f.algorithm.assign(rdata.begin(), rdata.begin() + static_cast<std::ptrdiff_t>(at));
  // Time 6, fudge 2, MAC size 2, then the MAC.
  if (rdata.size() - at < 10) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i) f.time = f.time << 8 | rdata[at + i];
  f.fudge = be16(&rdata[at + 6]);
  const std::size_t mac_size = be16(&rdata[at + 8]);
  at += 10;
  // Sizes are compared with what remains, not added to `at` first. `at` never passes the end, so
  // each such subtraction stays in range.
  if (rdata.size() - at < mac_size) return std::nullopt;
  f.mac = rdata.subspan(at, mac_size);
  at += mac_size;
  // Original id 2, error 2, other length 2, then other data, ending the RR.
  if (rdata.size() - at < 6) return std::nullopt;
  f.original_id = be16(&rdata[at]);
  f.error = be16(&rdata[at + 2]);
  const std::size_t other_size = be16(&rdata[at + 4]);
  at += 6;
  // Must match exactly: bytes left over after the other data are refused just like missing ones.
  if (rdata.size() - at != other_size) return std::nullopt;
  f.other = rdata.subspan(at);
  return f;
}

// Folds ASCII case over whole wire names. Length bytes pass through unchanged, since a label's
// length is at most 63 and 'A' is 65. Names of different sizes compare unequal.
bool same_name_wire(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](std::uint8_t x, std::uint8_t y) {
    const auto lower = [](std::uint8_t c) {
      return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<TsigMac> tsig_sign(std::vector<std::uint8_t>& message, const TsigKey& key,
                                 std::uint64_t now_seconds, std::uint16_t fudge) {
  const auto key_wire = name_to_wire(key.name, true);
  if (key_wire.empty() || message.size() < kHeaderSize || now_seconds > kMaxTime) {
    return std::nullopt;
  }
  const std::uint16_t arcount = be16(&message[10]);
  // One more record would wrap the count to 0.
  if (arcount == 0xFFFF) return std::nullopt;
  // The 16 is time 6, fudge 2, MAC size 2, original id 2, error 2 and other length 2. With the
  // 13-byte algorithm name and a 32-byte MAC the data takes 61 bytes.
  const std::size_t rdata_size = algorithm_wire().size() + 16 + kTsigMacSize;
  // The 10 is the RR's type 2, class 2, TTL 4 and data length 2.
  if (message.size() + key_wire.size() + 10 + rdata_size > kMaxMessage) return std::nullopt;

  const std::uint16_t id = be16(&message[0]);
  const auto vars = variables(key_wire, now_seconds, fudge, 0, {});
  TsigMac mac{};
  // Must run before anything is appended: the MAC covers the message without its TSIG RR and with
  // the old ARCOUNT. This is also the last failure exit, which is why a failed call leaves
  // `message` untouched.
  if (!hmac(key.secret, {message, vars}, mac)) return std::nullopt;

  append(message, key_wire);
  put16(message, type::kTsig);
  put16(message, klass::kAny);
  put16(message, 0);  // TTL 0
  put16(message, 0);
  put16(message, static_cast<std::uint32_t>(rdata_size));
  append(message, algorithm_wire());
  put48(message, now_seconds);
  put16(message, fudge);
  put16(message, kTsigMacSize);
  append(message, mac);
  put16(message, id);
  put16(message, 0);  // error
  put16(message, 0);  // no other data
  // Raised only now, after the MAC was taken over the old count. A count of 0x00FF becomes the
  // bytes 01 00.
  message[10] = static_cast<std::uint8_t>((arcount + 1) >> 8);
  message[11] = static_cast<std::uint8_t>(arcount + 1);
  return mac;
}

TsigResult tsig_verify(std::span<const std::uint8_t> answer, const Message& parsed,
                       const TsigKey& key, std::span<const std::uint8_t> request_mac,
                       std::uint64_t now_seconds) {
  const auto result = [](TsigStatus s, std::uint16_t error = 0) { return TsigResult{s, error}; };
  if (parsed.additional.empty() || parsed.additional.back().type != type::kTsig) {
    return result(TsigStatus::unsigned_answer);
  }
  const Record& tsig = parsed.additional.back();
  // The last additional record is already known to be a TSIG, so the search stops one short of it.
  // That section is not empty here, so `end() - 1` is valid.
  const auto is_tsig = [](const Record& r) { return r.type == type::kTsig; };
  if (std::any_of(parsed.answers.begin(), parsed.answers.end(), is_tsig) ||
      std::any_of(parsed.authority.begin(), parsed.authority.end(), is_tsig) ||
      std::any_of(parsed.additional.begin(), parsed.additional.end() - 1, is_tsig)) {
    return result(TsigStatus::malformed);
  }
  // `parsed` must describe `answer`: the RR lies within it, its data last.
  if (answer.size() < kHeaderSize || tsig.offset < kHeaderSize || tsig.offset >= answer.size() ||
      tsig.rdata.data() < answer.data() + tsig.offset ||
      tsig.rdata.data() + tsig.rdata.size() != answer.data() + answer.size() ||
      be16(&answer[10]) != parsed.additional.size()) {
    // Past this point the RR's offset is at least the header size, so the length of the span
    // hashed between header and RR cannot wrap.
    return result(TsigStatus::malformed);
  }
  if (tsig.klass != klass::kAny || tsig.ttl != 0) return result(TsigStatus::malformed);
  const auto fields = read_fields(tsig.rdata);
  if (!fields) return result(TsigStatus::malformed);

  const auto key_wire = name_to_wire(key.name, true);
  if (key_wire.empty() || !equal_names(tsig.owner, key.name) ||
      !same_name_wire(fields->algorithm, algorithm_wire())) {
    return result(TsigStatus::wrong_key);
  }
  // BADSIG and BADKEY come with an empty MAC: nothing to verify.
  if (fields->error != 0) return result(TsigStatus::server_error, fields->error);
  // Shortened MACs are not accepted. This also guarantees the 32 bytes that the comparison below
  // reads.
  if (fields->mac.size() != kTsigMacSize) return result(TsigStatus::bad_mac);

  // The answer as it was before the server signed it: its header with the
  // original id and without the TSIG RR in ARCOUNT, then everything up to
  // that RR.
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy_n(answer.begin(), kHeaderSize, header.begin());
  header[0] = static_cast<std::uint8_t>(fields->original_id >> 8);
  header[1] = static_cast<std::uint8_t>(fields->original_id);
  // The section's size was checked against the header's ARCOUNT above, so one less is the count
  // before signing.
  const std::size_t arcount = parsed.additional.size() - 1;
  header[10] = static_cast<std::uint8_t>(arcount >> 8);
  header[11] = static_cast<std::uint8_t>(arcount);
  // The request's MAC goes in with a two-byte length before it: 32 bytes give 00 20.
  const std::array<std::uint8_t, 2> request_mac_size = {
      static_cast<std::uint8_t>(request_mac.size() >> 8),
      static_cast<std::uint8_t>(request_mac.size())};
  // Time, fudge and other data are the server's own values, since those are what it signed. The
  // key name can come from `key`, as the owner was found equal to it.
  const auto vars = variables(key_wire, fields->time, fields->fudge, fields->error, fields->other);
  TsigMac mac{};
  if (!hmac(key.secret,
            {request_mac_size, request_mac, header,
             answer.subspan(kHeaderSize, tsig.offset - kHeaderSize), vars},
            mac)) {
    return result(TsigStatus::bad_mac);
  }
  // gnutls_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a MAC matched.
  if (gnutls_memcmp(mac.data(), fields->mac.data(), kTsigMacSize) != 0) {
    return result(TsigStatus::bad_mac);
  }
  // Both times are unsigned, so the smaller is taken from the larger. The check comes after the
  // MAC because time and fudge are only proven genuine by it. Signed at 1000 with fudge 300, an
  // answer passes at 1300 and is bad_time at 1301.
  const std::uint64_t skew =
      now_seconds > fields->time ? now_seconds - fields->time : fields->time - now_seconds;
  if (skew > fields->fudge) return result(TsigStatus::bad_time);
  return result(TsigStatus::ok);
}

std::string tsig_error_name(std::uint16_t error) {
  switch (error) {
    case kTsigBadsig:
      return "BADSIG";
    case kTsigBadkey:
      return "BADKEY";
    case kTsigBadtime:
      return "BADTIME";
  }
  return "error " + std::to_string(error);
}

}  // namespace devlink::p2p::detail::dns
