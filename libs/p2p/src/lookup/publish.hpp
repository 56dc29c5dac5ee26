#pragma once
// One publication: the record signed at a given time, sent as a TSIG-signed
// update that replaces the TXT record at the endpoint's name.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/p2p/lookup.hpp"

namespace devlink::p2p::detail {

// `signed_at` is the record's time stamp (whole seconds): a publisher keeps
// it increasing, so a resolver takes its newest record.
Awaitable<P2pResult<bool>> publish_signed(boost::asio::any_io_executor executor,
                                          const LookupSettings& settings, const SecretKey& key,
                                          const AddressRecord& record,
                                          std::chrono::system_clock::time_point signed_at,
                                          const LookupTiming& timing);

}  // namespace devlink::p2p::detail
