#pragma once
// TSIG with HMAC-SHA256: signing a request and verifying the signed answer
// to it. No I/O and no state: the caller keeps the request's MAC between the
// two.
//
// The answer's MAC covers the request's MAC, so an answer verifies only
// against the request it answers; its time must be within the fudge the
// server chose of the caller's clock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns_message.hpp"

namespace devlink::p2p::detail::dns {

// The only algorithm, by its name on the wire.
inline constexpr std::string_view kTsigAlgorithm = "hmac-sha256";
inline constexpr std::size_t kTsigMacSize = 32;
// TSIG's own error values, which a server puts in its TSIG RR (the header
// then says NOTAUTH).
inline constexpr std::uint16_t kTsigBadsig = 16;
inline constexpr std::uint16_t kTsigBadkey = 17;
inline constexpr std::uint16_t kTsigBadtime = 18;

// "BADSIG", "BADKEY", "BADTIME"; "error <n>" for other values.
std::string tsig_error_name(std::uint16_t error);

struct TsigKey {
  std::string name;  // a name as the builders accept it, e.g. "hostkey"
  std::vector<std::uint8_t> secret;
};

using TsigMac = std::array<std::uint8_t, kTsigMacSize>;

// Appends a TSIG RR to `message` (a whole message without one: the original
// id is its id) and counts it in ARCOUNT. Returns the MAC, which verifies the
// answer; empty, with `message` unchanged, when the key's name is not one,
// `message` is shorter than a header, ARCOUNT is full or the result would be
// over kMaxMessage bytes.
std::optional<TsigMac> tsig_sign(std::vector<std::uint8_t>& message, const TsigKey& key,
                                 std::uint64_t now_seconds, std::uint16_t fudge = 300);

enum class TsigStatus {
  ok,
  unsigned_answer,  // no TSIG RR, or one that is not the last additional RR
  malformed,        // the TSIG RR's fields do not parse, or it appears twice
  wrong_key,        // signed with another key name or algorithm
  server_error,     // the server refused the request's signature (see error)
  bad_mac,          // the MAC does not verify (or is not a full HMAC-SHA256)
  bad_time,         // signed outside its fudge of now
};

struct TsigResult {
  TsigStatus status = TsigStatus::malformed;
  // The TSIG RR's error field when status is server_error: kTsigBadsig,
  // kTsigBadkey, kTsigBadtime or another value the server sent.
  std::uint16_t error = 0;
};

// Checks the answer's TSIG RR against `key` and the request's MAC.
// `parsed` is parse_message(answer).
TsigResult tsig_verify(std::span<const std::uint8_t> answer, const Message& parsed,
                       const TsigKey& key, std::span<const std::uint8_t> request_mac,
                       std::uint64_t now_seconds);

}  // namespace devlink::p2p::detail::dns
