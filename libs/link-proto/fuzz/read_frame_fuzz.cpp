// read_frame over arbitrary bytes: frames are read until the stream fails;
// every frame read must agree with decoding its payload directly, and no read
// may get past the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/memory_stream.hpp"
#include "devlink/proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace devlink;
  using namespace devlink::proto;
  testing::MemoryReader reader(std::string(reinterpret_cast<const char*>(data), size));
  for (int frames = 0; frames < 64; ++frames) {
    const std::size_t start = reader.consumed;
    boost::asio::io_context io;
    auto pending = boost::asio::co_spawn(io, read_frame<Response>(reader), boost::asio::use_future);
    io.run();
    auto got = pending.get();
    if (reader.consumed > size) std::abort();
    if (!got) {
      if (got.error().kind == IoErrorKind::Other) std::abort();  // only the codec's own kinds here
      break;
    }
    const std::string_view payload(reader.bytes.data() + start + 4, reader.consumed - start - 4);
    auto direct = decode_response(payload);
    if (!direct || !(*direct == *got)) std::abort();
  }
  return 0;
}
