// pair: check the pairing input, pair as the device, save the session.

#include "commands.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/utf8_path.hpp"
#include "pairing_input.hpp"

namespace kiv_link {
namespace {

// Maps the error's flag to the exit status: input the user must correct gives 2, any other failure
// gives 1.
int refuse(const PairingInputError& error) {
  print_error(error.text);
  return error.bad_input ? kBadCommand : kFailed;
}

// Runs as the command of run_with_session, on a link already dialled with the payload's token. The
// session is written only after the host has accepted the pairing, so a refused or timed-out
// pairing leaves an existing session file as it was.
Awaitable<int> pair_on_link(const LinkClient& client, const Session& session,
                            const Context& context) {
  auto pairing = client.pair(session.device);
  auto paired = co_await within(std::move(pairing), context.invocation.timeout, "pair");
  if (!paired) co_return report_pairing(paired.error());

  // The endpoint comes from the host's answer and replaces the payload's; address, token and
  // device are kept as they were used for this link.
  Session saved = session;
  saved.endpoint = paired->endpoint;
  auto path = session_path(context.invocation);
  if (!path) co_return report(LinkError{path.error(), devlink::client::link_errc::local_failure});
  // The default folder is made private; a folder named by --session is the
  // user's own choice and must exist.
  if (!context.invocation.session_file) {
    if (auto made = ensure_private_dir(path->parent_path()); !made) {
      co_return report(LinkError{made.error(), devlink::client::link_errc::local_failure});
    }
  }
  if (auto written = save_session(*path, saved); !written) {
    co_return report(LinkError{written.error(), devlink::client::link_errc::local_failure});
  }

  if (context.printer.json()) {
    context.printer.document({{"endpoint", paired->endpoint},
                              {"host_version", paired->host_version},
                              {"device", saved.device},
                              {"session", devlink::utf8_path(*path)}});
  } else {
    context.printer.text("paired with " + display(paired->endpoint) + " (host " +
                         display(paired->host_version) + ") as " + display(saved.device));
    context.printer.text("session saved to " + display(devlink::utf8_path(*path)));
  }
  co_return kSuccess;
}

}  // namespace

// All input is settled before anything is dialled: the payload text, its decoding, the lookup
// settings, then the address. A mistake in them therefore ends the command without a connection.
Awaitable<int> pair(Context context) {
  const Invocation& in = context.invocation;
  std::string text;
  if (in.payload) {
    text = *in.payload;
  } else {
    // The optional is dereferenced unchecked, so an invocation of pair must carry either payload
    // or payload_file.
    auto read = read_payload_file(*in.payload_file);
    if (!read) co_return refuse(read.error());
    text = std::move(read).value();
  }
  auto payload = decode_payload(text);
  if (!payload) co_return refuse(payload.error());
  // Only whether lookup is configured matters here; host_address is told so. Unreadable settings
  // are not bad pairing input, hence the false and exit status 1.
  auto lookup = devlink::p2p::lookup_from_environment();
  if (!lookup) co_return refuse(PairingInputError{false, lookup.error().text});
  auto addr = host_address(in.addr, *payload, lookup->has_value());
  if (!addr) co_return refuse(addr.error());

  // `in` refers into `context`, which the next statement moves away, so the device must be copied
  // out first.
  Session session{std::move(addr).value(), payload->token, in.device, payload->endpoint};
  auto run =
      run_with_session(pair_on_link, std::move(session), std::move(context), SessionKind::Pairing);
  co_return co_await std::move(run);
}

}  // namespace kiv_link
