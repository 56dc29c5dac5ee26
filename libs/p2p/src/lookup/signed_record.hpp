#pragma once
// An address record as the TXT record that carries it in DNS: one resource
// record whose character-strings are, in order,
//   "v=1"  "ts=<seconds since 1970>"  "sig=<base64 of 64 bytes>"  <JSON...>
// the record's JSON cut into strings of at most 255 bytes (strings keep their
// order inside one resource record; records of a set do not, hence one).
// The signature is Ed25519 by the record's own endpoint over
//   "devlink address record v=1|<label>|<ts>|<json>"
// where <label> is the identifier's base32 label: it binds the record to the
// name it is published under and to the time it was made.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/p2p/lookup.hpp"
#include "devlink/p2p/secret_key.hpp"

namespace devlink::p2p::detail {

// The strings of the TXT record for `record`, signed with `key` (whose
// identifier must be the record's), made at `signed_at` (whole seconds).
P2pResult<std::vector<std::string>> sign_record(const SecretKey& key, const AddressRecord& record,
                                                std::chrono::system_clock::time_point signed_at);

// Why a TXT record was not taken.
enum class RecordRejection {
  not_ours,       // not "v=1" first: some other TXT record at the name
  malformed,      // the strings are out of shape, or the JSON does not decode
  wrong_id,       // the JSON names another endpoint
  bad_signature,  // the signature does not verify against `expected`
};

// Checks a TXT record's strings against the identifier asked for; only a
// record `expected`'s key signed comes back.
Result<FoundRecord, RecordRejection> verify_record(std::span<const std::string_view> strings,
                                                   const EndpointId& expected);

}  // namespace devlink::p2p::detail
