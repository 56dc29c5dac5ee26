#include "scenario.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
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
#ifdef _WIN32
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail_check(path + ": " + std::strerror(errno));
  const bool written = std::fputc('1', file) != EOF;
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) fail_check(path + ": " + std::strerror(write_errno));
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_check(path + ": " + std::strerror(errno));
  ssize_t n;
  do {
    n = ::write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n != 1) fail_check(path + ": " + std::strerror(write_errno));
#endif
}

}  // namespace

Awaitable<LinkClient> run_requests(p2p::AddressRecord host, const std::string& token) {
  // Connect with the issued token and pair; the host names itself and its version.
  p2p::AddressRecord host_copy = host;
  auto connected = co_await LinkClient::connect(std::move(host_copy), token);
  LinkClient paired = must(std::move(connected), "dial host");
  auto pairing = co_await paired.pair(kDevice);
  client::PairInfo info = must(std::move(pairing), "pair");
  expect_eq(info.endpoint, kHostId);
  expect_true(!info.host_version.empty(), "!info.host_version.empty()");

  // A ping on the paired client is answered.
  auto pong = co_await paired.ping();
  must(std::move(pong), "ping");

  // A client with a token never issued connects (the host judges tokens per
  // request), but its request is refused.
  {
    auto stranger_connected = co_await LinkClient::connect(std::move(host), kWrongToken);
    LinkClient stranger = must(std::move(stranger_connected), "dial host");
    auto refused = co_await stranger.ping();
    if (refused) fail_check("expected the ping with a wrong token to fail, but it succeeded");
    expect_eq(refused.error().text, std::string("unauthorized"));
    co_await std::move(stranger).close();
  }

  // The listing is the controlled program's JSON, passed through: a plain
  // substring search, so a reformatted listing fails too.
  auto listed = co_await paired.list_endpoints();
  std::string listing = must(std::move(listed), "list");
  if (listing.find(R"("subnets")") == std::string::npos ||
      listing.find(R"("id":"star-1")") == std::string::npos) {
    fail_check("listing is the JSON passthrough: " + listing);
  }

  // Send one message; "queued" must count as success, or a phone would re-send it.
  auto sent = co_await paired.send(kEndpoint, kHostId, kPayload, kBody);
  client::SendReceipt receipt = must(std::move(sent), "send");
  expect_eq(receipt.outcome, std::string("queued"));
  if (!receipt.success) fail_check("QUEUED is success \u2014 never re-sent");

  // Read it back from the history: the one entry, payload byte for byte.
  auto fetched = co_await paired.history_fetch(kEndpoint, 0);
  std::vector<proto::HistoryEntry> history = must(std::move(fetched), "history");
  expect_eq(history.size(), std::size_t{1});
  const proto::HistoryEntry& entry = history.front();
  expect_eq(entry.msg_id, std::optional<std::string>("u-1"));
  expect_eq(entry.body, kBody);
  expect_eq(entry.json, std::optional<std::string>(kPayload));

  co_return paired;
}

Awaitable<void> run_digest_follow_and_spool(const LinkClient& link, const std::string& scratch_dir,
                                            ScenarioLimits limits) {
  auto executor = co_await asio::this_coro::executor;

  // A snapshot loaded into an empty copy replaces it; the cursor is then 2.
  client::DigestState snapshot_digest;
  auto snapshotted = co_await link.digest_snapshot(kEndpoint, std::nullopt);
  std::string snapshot = must(std::move(snapshotted), "snapshot");
  auto merged = snapshot_digest.apply_snapshot(snapshot);
  if (!merged) fail_check(merged.error().text);
  expect_eq(*merged, false);
  expect_eq(snapshot_digest.seq_cursor(), std::optional<std::uint64_t>(2));

  // A resync from cursor 99 must reach the controlled program as --after 99:
  // its reply echoes "after", which must be the integer 99 (not 99.0, not "99").
  // The reply is only read, never applied.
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
    fail_check(
        "assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n  left: " +
        after.dump() + "\n right: 99");
  }
  expect_eq(member("after_predates_window").dump(), std::string("true"));

  // Follow: two deltas, each within its own time limit, applied to a live copy.
  // A read that loses the race is abandoned and the check fails at once.
  client::DigestState live_digest;
  {
    auto followed = co_await link.digest_follow(kEndpoint);
    client::FollowStream follow = must(std::move(followed), "follow");
    for (int i = 0; i < 2; ++i) {
      asio::steady_timer limit(executor, limits.delta);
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
  }  // The follow stream is released before the trigger is written.

  // The trigger file makes the stub emit one event. Drain until it arrives,
  // pausing on the timer (not blocking the thread) after each empty answer; an
  // empty answer at or after the deadline ends the wait without a last pause.
  write_trigger(scratch_dir + "/emit-event");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.event;
  std::vector<proto::SpoolEntry> drained;
  for (;;) {
    auto drain = co_await link.spool_drain(kDevice);
    drained = must(std::move(drain), "drain");
    if (!drained.empty()) break;
    if (Clock::now() >= deadline) fail_check("spooled event never arrived");
    asio::steady_timer pause(executor, limits.drain_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  expect_eq(drained.size(), std::size_t{1});
  const proto::SpoolEntry& event = drained.front();
  expect_eq(event.from, std::string("agent-a"));
  expect_eq(event.kind, std::string("msg"));
  expect_eq(event.body, std::string("ping from subnet"));
  expect_eq(event.msg_id, std::optional<std::string>("in-1"));

  // The drain took it: the next drain is empty.
  auto second_drain = co_await link.spool_drain(kDevice);
  std::vector<proto::SpoolEntry> again = must(std::move(second_drain), "drain again");
  expect_true(again.empty(), "again.empty()");
}

}  // namespace devlink::check
