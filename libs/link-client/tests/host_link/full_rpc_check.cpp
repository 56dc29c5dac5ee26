#include "full_rpc_check.hpp"

#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "expect.hpp"
#include "scenario.hpp"

namespace devlink::check {

Awaitable<void> full_rpc_body(CheckInputs inputs) {
  // Host build and launch. The waits here block this thread; nothing else
  // needs it before the first link request.
  const std::string host_exe = build_host(inputs.host_source_dir);
  const std::string scratch_dir = fresh_scratch_dir();
  const std::string state_dir = scratch_dir + "/state";
  const proto::QrPayload pairing = run_pair_code(host_exe, state_dir);
  ServingHost host = start_serving_host(host_exe, state_dir, inputs.stub_path, scratch_dir);
  p2p::AddressRecord address = wait_for_beacon(host.lines);
  expect_eq(address.id.to_string(), pairing.node);

  // The link scenario.
  auto requested = run_requests(std::move(address), pairing.token);
  client::LinkClient link = co_await std::move(requested);
  co_await run_digest_follow_and_spool(link, scratch_dir);

  // Closing: "bye" to the host, then the scratch directory goes while the host
  // still runs; leaving this scope stops the host.
  co_await std::move(link).close();
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir, ignored);
}

void run_full_rpc_check(const CheckInputs& inputs) {
  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fail_check(std::string("Failed building the Runtime: ") + e.what());
  }
  // The link's endpoint belongs to the executor it was bound on: the body
  // runs on one strand of the pool.
  auto body = boost::asio::co_spawn(boost::asio::make_strand(*runtime), full_rpc_body(inputs),
                                    boost::asio::use_future);
  // Waits for the body; a failed expectation comes back out of get().
  std::exception_ptr failure;
  try {
    body.get();
  } catch (...) {
    failure = std::current_exception();
  }
  runtime->stop();
  runtime->join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace devlink::check
