// The DNS codec over arbitrary messages, as a lookup reads a name server's
// answers: what parses stays within the message and shows as printable
// text; TXT data split into strings that account for every byte; base32
// labels decode only to what encodes back to them; TSIG verification of
// whatever parsed refuses it without reading out of bounds.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/base32.hpp"
#include "lookup/dns_message.hpp"
#include "lookup/tsig.hpp"

namespace {

using namespace devlink::p2p::detail::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::span<const std::uint8_t> view, std::span<const std::uint8_t> message) {
  return view.data() >= message.data() &&
         view.data() + view.size() <= message.data() + message.size();
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void check_label(std::string_view owner) {
  const std::string_view label = owner.substr(0, owner.find('.'));
  const auto bytes = base32_decode(label);
  if (!bytes) return;
  std::string lower(label);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(base32_encode(*bytes) == lower);
  check(endpoint_from_label(label).has_value() == (bytes->size() == 32));
}

void check_txt(const Record& r) {
  const auto strings = parse_txt_strings(r.rdata);
  if (!strings) return;
  std::size_t total = 0;
  for (const std::string_view s : *strings) {
    check(within({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, r.rdata));
    total += 1 + s.size();
  }
  check(total == r.rdata.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const Parsed parsed = parse_message(message);
  if (!parsed.message) {
    check(!describe(parsed.error).empty());
    return 0;
  }
  const Message& m = *parsed.message;
  for (const Question& q : m.questions) check(q.name.empty() || printable(q.name));
  // Each RR starts where the one before ends, the first after the
  // questions; the last one ends the message.
  std::size_t end = 0;
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const Record& r : *section) {
      check(within(r.rdata, message));
      const auto rdata_at = static_cast<std::size_t>(r.rdata.data() - message.data());
      check(r.offset >= kHeaderSize && r.offset + 11 <= rdata_at);
      check(end == 0 || r.offset == end);
      end = rdata_at + r.rdata.size();
      check(r.owner.empty() || printable(r.owner));
      if (r.type == type::kTxt) check_txt(r);
      check_label(r.owner);
    }
  }
  check(end == 0 || end == message.size());

  static const TsigKey key{"hostkey", std::vector<std::uint8_t>(32, 0x5A)};
  const TsigMac request_mac{};
  const TsigResult result = tsig_verify(message, m, key, request_mac, 1700000000);
  check(result.status != TsigStatus::server_error || result.error != 0);
  return 0;
}
