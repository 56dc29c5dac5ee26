#pragma once
// The commands. Each yields the tool's exit status and prints its own
// answers and failures.

#include "link_run.hpp"

namespace kiv_link {

// pair: takes the pairing input, pairs, and saves the session.
Awaitable<int> pair(Context context);

// lookup: finds a host's address record by its identifier and prints it with its age.
Awaitable<int> lookup(Context context);

// The commands that run on an open link (see run_on_link).
Awaitable<int> ping(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> list(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> send(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> history(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> snapshot(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> follow(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> drain(const LinkClient& client, const Session& session, const Context& context);
Awaitable<int> watch(const LinkClient& client, const Session& session, const Context& context);

}  // namespace kiv_link
