// The TXT record a lookup reads, as a name server or a spoofer could send it:
// no record verifies against an identifier whose key the sender lacks, and
// the address record's JSON (what a verified record carries) decodes to a
// record that encodes back to a text decoding to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/secret_key.hpp"
#include "lookup/dns_message.hpp"
#include "lookup/signed_record.hpp"

namespace {

using namespace devlink::p2p;

void check(bool ok) {
  if (!ok) std::abort();
}

// A key made for this run: no input can carry its signature.
const EndpointId& stranger() {
  static const EndpointId id = [] {
    auto key = SecretKey::generate();
    check(key.has_value());
    return key->public_id();
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> rdata(data, size);
  if (auto strings = detail::dns::parse_txt_strings(rdata)) {
    check(!detail::verify_record(*strings, stranger()).has_value());
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = AddressRecord::from_json(text)) {
    auto again = AddressRecord::from_json(record->to_json());
    check(again.has_value() && *again == *record);
  }
  return 0;
}
