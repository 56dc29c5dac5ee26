#pragma once
// One DNS request to one server, and its answer. Over UDP on a socket
// connected to the server (so only the server's datagrams arrive, and the
// kernel's "port unreachable" ends the wait at once), sent again after
// 250 ms, doubling, while the time limit lasts; an answer marked truncated
// is asked for again over TCP within the same limit. Only an answer to this
// request counts: its id and question must match, anything else is dropped.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/result.hpp"

namespace devlink::p2p::detail::dns {

struct ExchangeFailure {
  enum class Kind {
    no_answer,    // nothing matching within the limit
    unreachable,  // the kernel says nothing listens there
    network,      // the socket itself failed
  };
  Kind kind{};
  // The cause for people: "no answer within N ms", "unreachable (nothing
  // listens there)", "udp: <system reason>".
  std::string text;
};

// The answer's bytes (a parsed answer keeps views into them).
Awaitable<Result<std::vector<std::uint8_t>, ExchangeFailure>> exchange(
    boost::asio::any_io_executor executor, SocketAddress server, std::vector<std::uint8_t> request,
    std::chrono::milliseconds limit);

// A fresh random message id.
std::uint16_t random_id();

}  // namespace devlink::p2p::detail::dns
