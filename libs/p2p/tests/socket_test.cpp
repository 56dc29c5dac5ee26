// The socket hands every datagram over on its own, with its own bytes, however
// the kernel delivered them: one by one, or several of a flow coalesced into
// one read (UDP GRO, where a segmented send on loopback arrives in one piece).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "socket.hpp"

namespace devlink::p2p::detail {
namespace {

using namespace std::chrono_literals;

struct SendCase {
  const char* name;
  std::vector<std::size_t> sizes;  // one entry per send
  std::size_t segment;             // 0: each send is one datagram
  std::vector<std::size_t> expected;
};

class SocketReceive : public ::testing::TestWithParam<SendCase> {};

// Reads until `count` datagrams came or two seconds passed.
std::vector<std::vector<std::uint8_t>> receive(UdpSocket& socket, std::size_t count) {
  ReceiveBatch batch;
  std::vector<std::vector<std::uint8_t>> got;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (socket.receive_batch(batch) != 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      got.emplace_back(batch.data(i), batch.data(i) + batch[i].size);
    }
  }
  return got;
}

TEST_P(SocketReceive, EveryDatagramArrivesAloneWithItsBytes) {
  const SendCase& c = GetParam();
  boost::asio::io_context io;
  UdpSocket receiver(io.get_executor());
  ASSERT_TRUE(receiver.bind({boost::asio::ip::address_v4::loopback(), 0}));
  ReceiveBatch nothing;
  EXPECT_NE(receiver.receive_batch(nothing), 0);  // nothing waits yet; asks for coalescing
  UdpSocket sender(io.get_executor());
  ASSERT_TRUE(sender.connect(receiver.local(), boost::asio::ip::address_v4::loopback()));

  // Each datagram's bytes count up from a value of its own, so a datagram cut
  // at the wrong place or handed over twice shows.
  std::vector<std::uint8_t> sent_bytes;
  std::uint8_t next = 0;
  for (std::size_t size : c.sizes) {
    std::vector<std::uint8_t> data(size);
    const std::size_t step = c.segment ? c.segment : size;
    for (std::size_t at = 0; at < size; at += step, next += 31) {
      for (std::size_t k = at; k < std::min(size, at + step); ++k) {
        data[k] = static_cast<std::uint8_t>(next + k - at);
      }
    }
    ngtcp2_path path{};
    std::size_t sent = 0;
    ASSERT_EQ(sender.send_segments(path, data.data(), size, c.segment, sent), 0);
    ASSERT_EQ(sent, size);
    sent_bytes.insert(sent_bytes.end(), data.begin(), data.end());
  }

  auto got = receive(receiver, c.expected.size());
  ASSERT_EQ(got.size(), c.expected.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), c.expected[i]);
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), sent_bytes.begin() + offset));
    offset += got[i].size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sends, SocketReceive,
    ::testing::Values(
        SendCase{"one_datagram", {1200}, 0, {1200}},
        SendCase{"segments_last_shorter", {2500}, 1000, {1000, 1000, 500}},
        SendCase{"segments_all_equal", {3000}, 1000, {1000, 1000, 1000}},
        SendCase{"thirty_two_segments", {32 * 1400}, 1400, std::vector<std::size_t>(32, 1400)},
        SendCase{
            "two_sends_of_different_segments", {2000, 2100}, 700, {700, 700, 600, 700, 700, 700}},
        SendCase{"datagrams_then_segments", {300, 400, 2400}, 1200, {300, 400, 1200, 1200}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::p2p::detail
