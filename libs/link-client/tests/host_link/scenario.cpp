#include "scenario.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "devlink/client/digest.hpp"
#include "expect.hpp"

namespace devlink::check {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using client::LinkClient;

const std::string kDevice = "int-phone";
const std::string kHostId = "mobile-gw";
const std::string kEndpoint = "star-1";
const std::string kWrongToken = "bad-pairing";
const std::string kPayload =
    R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})";
const std::string kBody = "transcript text";

// Writes the stub's trigger: the one byte "1", creating or emptying the file.
void write_trigger(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_check(path + ": " + std::strerror(errno));
  ssize_t n;
  do {
    n = ::write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n != 1) fail_check(path + ": " + std::strerror(write_errno));
}

}  // namespace

Awaitable<LinkClient> run_requests(p2p::AddressRecord host, const std::string& token) {
  // 1. Connect and pair.
  p2p::AddressRecord host_copy = host;
  auto connected = co_await LinkClient::connect(std::move(host_copy), token);
  LinkClient paired = must(std::move(connected), "dial host");
  auto pairing = co_await paired.pair(kDevice);
  client::PairInfo info = must(std::move(pairing), "pair");
  expect_eq(info.endpoint, kHostId);
  expect_true(!info.host_version.empty(), "!info.host_version.empty()");

  // 3. Ping.
  auto pong = co_await paired.ping();
  must(std::move(pong), "ping");

  // 4.-6. A client with a token never issued connects, but its request is refused.
  {
    auto stranger_connected = co_await LinkClient::connect(std::move(host), kWrongToken);
    LinkClient stranger = must(std::move(stranger_connected), "dial host");
    auto refused = co_await stranger.ping();
    if (refused) fail_check("expected the ping with a wrong token to fail, but it succeeded");
    expect_eq(refused.error().text, std::string("unauthorized"));
    co_await std::move(stranger).close();
  }

  // 7. The listing is the controlled program's JSON, passed through.
  auto listed = co_await paired.list_endpoints();
  std::string listing = must(std::move(listed), "list");
  if (listing.find(R"("subnets")") == std::string::npos ||
      listing.find(R"("id":"star-1")") == std::string::npos) {
    fail_check("listing is the JSON passthrough: " + listing);
  }

  // 8. Send one message.
  auto sent = co_await paired.send(kEndpoint, kHostId, kPayload, kBody);
  client::SendReceipt receipt = must(std::move(sent), "send");
  expect_eq(receipt.outcome, std::string("queued"));
  if (!receipt.success) fail_check("QUEUED is success \u2014 never re-sent");

  // 9. Read it back from the history.
  auto fetched = co_await paired.history_fetch(kEndpoint, 0);
  std::vector<proto::HistoryEntry> history = must(std::move(fetched), "history");
  expect_eq(history.size(), std::size_t{1});
  const proto::HistoryEntry& entry = history.front();
  expect_eq(entry.msg_id, std::optional<std::string>("u-1"));
  expect_eq(entry.body, kBody);
  expect_eq(entry.json, std::optional<std::string>(kPayload));

  co_return paired;
}

Awaitable<void> run_digest_follow_and_spool(const LinkClient& link, const std::string& scratch_dir) {
  auto executor = co_await asio::this_coro::executor;

  // D1-D4. Snapshot into an empty copy: it replaces, and the cursor is 2.
  client::DigestState snapshot_digest;
  auto snapshotted = co_await link.digest_snapshot(kEndpoint, std::nullopt);
  std::string snapshot = must(std::move(snapshotted), "snapshot");
  auto merged = snapshot_digest.apply_snapshot(snapshot);
  if (!merged) fail_check(merged.error().text);
  expect_eq(*merged, false);
  expect_eq(snapshot_digest.seq_cursor(), std::optional<std::uint64_t>(2));

  // D5-D8. A resync from cursor 99 reaches the controlled program as --after 99.
  auto resynced = co_await link.digest_snapshot(kEndpoint, 99);
  std::string resync_text = must(std::move(resynced), "resync");
  nlohmann::json resync;
  try {
    resync = nlohmann::json::parse(resync_text);
  } catch (const nlohmann::json::exception& e) {
    fail_check(e.what());
  }
  const auto member = [&](const char* name) {
    return resync.is_object() && resync.contains(name) ? resync.at(name) : nlohmann::json();
  };
  const nlohmann::json after = member("after");
  const bool after_is_99 = after.is_number_integer() && after == 99;
  if (!after_is_99) {
    fail_check("assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n  left: " +
               after.dump() + "\n right: 99");
  }
  expect_eq(member("after_predates_window").dump(), std::string("true"));

  // D9-D14. Follow: two deltas, each within 30 s, applied to a live copy.
  client::DigestState live_digest;
  {
    auto followed = co_await link.digest_follow(kEndpoint);
    client::FollowStream follow = must(std::move(followed), "follow");
    for (int i = 0; i < 2; ++i) {
      asio::steady_timer limit(executor, std::chrono::seconds(30));
      auto next = follow.next_delta();
      auto expiry = limit.async_wait(asio::use_awaitable);
      auto raced = co_await (std::move(next) || std::move(expiry));
      if (raced.index() == 1) fail_check("delta within 30s: deadline has elapsed");
      auto delta = std::move(std::get<0>(raced));
      if (!delta) fail_check("follow stream healthy: " + delta.error().text);
      if (!*delta) fail_check("stream still open");
      auto applied = live_digest.apply_delta(**delta);
      if (!applied) fail_check("delta applies: " + applied.error().text);
    }
    expect_eq(live_digest.version(), std::uint64_t{2});
    expect_eq(live_digest.seqs(), std::vector<std::uint64_t>{1, 2, 3});
  }  // D14: the follow stream is released before the trigger.

  // D15-D18. The trigger file makes the stub emit one event, drained from the spool.
  write_trigger(scratch_dir + "/emit-event");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<proto::SpoolEntry> drained;
  for (;;) {
    auto drain = co_await link.spool_drain(kDevice);
    drained = must(std::move(drain), "drain");
    if (!drained.empty()) break;
    if (Clock::now() >= deadline) fail_check("spooled event never arrived");
    asio::steady_timer pause(executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  expect_eq(drained.size(), std::size_t{1});
  const proto::SpoolEntry& event = drained.front();
  expect_eq(event.from, std::string("agent-a"));
  expect_eq(event.kind, std::string("msg"));
  expect_eq(event.body, std::string("ping from subnet"));
  expect_eq(event.msg_id, std::optional<std::string>("in-1"));

  // D19. The drain took it: the spool is empty now.
  auto second_drain = co_await link.spool_drain(kDevice);
  std::vector<proto::SpoolEntry> again = must(std::move(second_drain), "drain again");
  expect_true(again.empty(), "again.empty()");
}

}  // namespace devlink::check
