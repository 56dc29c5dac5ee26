#pragma once
// The frame codec: every message crosses a stream as a four-byte big-endian
// payload length followed by the message's compact JSON text. Both sides
// enforce kMaxFrameLen: the writer before sending anything, the reader before
// reading (or allocating) the payload.
//
// The codec works on any stream halves modelling devlink::ByteWriter /
// devlink::ByteReader: QUIC streams in production, in-memory pipes in tests.
// Each call needs exclusive use of its half for its whole run.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "devlink/byte_stream.hpp"
#include "devlink/proto/json.hpp"

namespace devlink::proto {

// The largest payload a frame may carry, inclusive: 1 MiB.
inline constexpr std::size_t kMaxFrameLen = 1'048'576;

inline constexpr std::string_view kFrameTooLarge = "frame too large";

// The four-byte big-endian length that starts a frame of `length` payload bytes.
inline std::array<std::uint8_t, 4> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A whole frame as bytes, prefix and payload, without the size check: for
// peers and tests that write frames (or deliberately bad ones) by hand.
inline std::string frame_bytes(std::string_view payload) {
  const auto prefix = length_prefix(static_cast<std::uint32_t>(payload.size()));
  std::string out(prefix.begin(), prefix.end());
  out.append(payload);
  return out;
}

// Writes an already encoded payload as one frame (the length and the payload
// in one write) and, with `fin`, ends the half after it in the same operation.
// Nothing is written when the payload is over the limit.
template <ByteWriter Writer>
Awaitable<IoResult> write_payload(Writer& writer, std::string_view payload, bool fin = false) {
  if (payload.size() > kMaxFrameLen) co_return fail(invalid_data(std::string(kFrameTooLarge)));
  const std::string frame = frame_bytes(payload);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                            frame.size());
  co_return co_await writer.write(bytes, fin);
}

// Encodes a message (a Request, a Response) and writes it as one frame,
// ending the half after it when `fin` is set.
template <ByteWriter Writer, class Message>
Awaitable<IoResult> write_frame(Writer& writer, const Message& message, bool fin = false) {
  const std::string payload = encode(message);
  co_return co_await write_payload(writer, payload, fin);
}

inline constexpr std::string_view kPayloadRefused = "payload over the reader's memory budget";

// The read_payload budget that grants everything.
struct UnboundedPayload {
  bool operator()(std::size_t) const { return true; }
};

// Reads one frame's payload. A length over the limit fails with
// "frame too large" and leaves the payload unread. The buffer is allocated
// only after that check and grows as the payload arrives (doubling from
// 4 KiB, never past the announced length), so a peer that announces a large
// frame and then stalls costs little. Before each growth by n bytes,
// `grant(n)` is asked; a refusal fails the read with invalid data
// kPayloadRefused and leaves the rest unread. An end of the stream inside the
// frame reports every frame byte delivered so far as transferred.
template <ByteReader Reader, class Grant = UnboundedPayload>
Awaitable<Result<std::string, IoError>> read_payload(Reader& reader, Grant grant = {}) {
  std::array<std::uint8_t, 4> prefix{};
  IoResult got = co_await reader.read_exact(std::span<std::uint8_t>(prefix));
  if (!got) co_return fail(std::move(got).error());
  const std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                        (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  if (n > kMaxFrameLen) co_return fail(invalid_data(std::string(kFrameTooLarge)));
  constexpr std::size_t kFirstChunk = 4096;
  std::string payload;
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    const std::size_t chunk = std::min(n - have, std::max(kFirstChunk, have));
    if (!grant(chunk)) co_return fail(invalid_data(std::string(kPayloadRefused)));
    payload.resize(have + chunk);
    got = co_await reader.read_exact(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(payload.data() + have), chunk));
    if (!got) {
      IoError e = std::move(got).error();
      if (e.kind == IoErrorKind::UnexpectedEof) e.transferred += prefix.size() + have;
      co_return fail(std::move(e));
    }
  }
  co_return payload;
}

// Reads one frame and decodes it as a Message. An undecodable payload (an
// empty one included) is invalid data carrying the reader's message.
template <class Message, ByteReader Reader>
Awaitable<Result<Message, IoError>> read_frame(Reader& reader) {
  Result<std::string, IoError> payload = co_await read_payload(reader);
  if (!payload) co_return fail(std::move(payload).error());
  Result<Message, DecodeError> message = decode<Message>(*payload);
  if (!message) co_return fail(invalid_data(std::move(message).error().message));
  co_return std::move(message).value();
}

}  // namespace devlink::proto
