#pragma once
// The two halves of an asynchronous byte stream, as the frame codec needs them.
// QUIC stream halves (devlink::p2p) and in-memory pipes (tests) both model these.
//
// Every operation is an Asio coroutine that completes with a Result rather than
// throwing, and answers Asio cancellation (so `op() || timer` bounds it).

#include <concepts>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "devlink/io_error.hpp"
#include "devlink/result.hpp"

namespace devlink {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

using IoResult = Result<void, IoError>;

// The sending half: one operation queues all bytes for the peer (continuing
// after partial writes) and, with `fin`, ends the half after them. What is
// queued leaves without a separate flush.
template <class S>
concept ByteWriter = requires(S& s, std::span<const std::uint8_t> bytes, bool fin) {
  { s.write(bytes, fin) } -> std::same_as<Awaitable<IoResult>>;
};

// The receiving half: fills the whole buffer, or fails with UnexpectedEof when
// the stream ends first (IoError::transferred tells a clean end from a cut one).
template <class S>
concept ByteReader = requires(S& s, std::span<std::uint8_t> buffer) {
  { s.read_exact(buffer) } -> std::same_as<Awaitable<IoResult>>;
};

}  // namespace devlink
