#pragma once
// In-memory stream halves for codec tests.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/byte_stream.hpp"
#include "devlink/proto/frame.hpp"

namespace devlink::testing {

// Records everything written, counting the calls.
struct MemoryWriter {
  std::string bytes;
  int writes = 0;
  int flushes = 0;
  std::optional<IoError> fail_writes;  // when set, every write fails with it

  Awaitable<IoResult> write_all(std::span<const std::uint8_t> data) {
    ++writes;
    if (fail_writes) co_return fail(*fail_writes);
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return IoResult{};
  }
  Awaitable<IoResult> flush() {
    ++flushes;
    co_return IoResult{};
  }
};

// Serves a fixed byte sequence, then ends cleanly; `consumed` shows how far a
// reader got.
struct MemoryReader {
  std::string bytes;
  std::size_t consumed = 0;

  explicit MemoryReader(std::string data) : bytes(std::move(data)) {}

  Awaitable<IoResult> read_exact(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes.size() - consumed);
    std::copy_n(bytes.data() + consumed, n, reinterpret_cast<char*>(buffer.data()));
    consumed += n;
    if (n < buffer.size()) co_return fail(unexpected_eof(n));
    co_return IoResult{};
  }
};

static_assert(ByteWriter<MemoryWriter>);
static_assert(ByteReader<MemoryReader>);

// Four big-endian length bytes.
inline std::string be32(std::uint32_t n) {
  const auto prefix = proto::length_prefix(n);
  return std::string(prefix.begin(), prefix.end());
}

}  // namespace devlink::testing
