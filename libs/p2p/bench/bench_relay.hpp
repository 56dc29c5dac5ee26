#pragma once
// The TURN server and the two users the relay benchmarks use, read from
// DEVLINK_BENCH_RELAY: two entries in DEVLINK_RELAY's form (see
// devlink/p2p/relay.hpp), on one server, the accepting side's ("host")
// first, then the dialling side's ("phone"). scripts/bench-compare sets it
// for the coturn it starts. The entries hold passwords: nothing here prints
// them (the parser's failure texts name an entry by its position only).

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "devlink/p2p/relay.hpp"

namespace devlink::p2p::bench {

inline constexpr const char* BENCH_RELAY_ENV = "DEVLINK_BENCH_RELAY";

struct BenchRelay {
  RelayServer host;
  RelayServer phone;
};

// Empty, after saying why on stderr, when the variable is unset or unusable.
inline std::optional<BenchRelay> bench_relay_from_environment(const char* program) {
  const char* text = std::getenv(BENCH_RELAY_ENV);
  if (text == nullptr) {
    std::fprintf(stderr,
                 "%s: set %s to two entries turn://USER:PASSWORD@HOST:PORT (host, then phone)\n",
                 program, BENCH_RELAY_ENV);
    return std::nullopt;
  }
  auto relays = parse_relay_setting(text);
  if (!relays) {
    std::fprintf(stderr, "%s: %s, in %s's form: %s\n", program, BENCH_RELAY_ENV,
                 std::string(kRelayEnv).c_str(), relays.error().text.c_str());
    return std::nullopt;
  }
  if (relays->size() != 2 || (*relays)[0].address != (*relays)[1].address) {
    std::fprintf(stderr, "%s: %s needs two entries on the same server (host, then phone)\n",
                 program, BENCH_RELAY_ENV);
    return std::nullopt;
  }
  return BenchRelay{(*relays)[0], (*relays)[1]};
}

}  // namespace devlink::p2p::bench
