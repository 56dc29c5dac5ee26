#pragma once
// The end-to-end check of the device link: build the real host, pair with it
// like a phone, drive every link request and assert every answer.

#include "devlink/byte_stream.hpp"
#include "host_launch.hpp"

namespace devlink::check {

// The check body. Any failed expectation throws CheckFailure; its values are
// then released in reverse order, the host guard (which kills the host) among
// them. On success the scratch directory is removed before the host stops.
Awaitable<void> full_rpc_body(CheckInputs inputs);

// The wrapper: builds a multi-threaded run time (the default number of
// workers), runs the body on it to its end while the calling thread waits,
// then shuts the run time down. Throws CheckFailure ("Failed building the
// Runtime: ..." when the run time cannot be built).
void run_full_rpc_check(const CheckInputs& inputs);

}  // namespace devlink::check
