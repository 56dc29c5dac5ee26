#pragma once
// What lies between an endpoint's sockets and the endpoint: an optional hook
// that sees each datagram arriving at the endpoint (on its own socket, its
// dials' sockets and its relays' sockets, in arrival order, on the executor)
// and hands it on now, later or never. Tests shape the path towards an
// endpoint with it (lossy, slow: libs/p2p/testing); an endpoint without one
// hands every datagram straight to its receiver.
//
// Ownership: the endpoint's options own the hook; each connection keeps a
// reference too, since a connection may outlive its endpoint. The hook
// refers to receivers weakly: one gone meanwhile just misses what it held.

#include <cstdint>
#include <memory>

#include "op.hpp"
#include "socket.hpp"

namespace devlink::p2p::detail {

// What takes the datagrams read from one socket: the endpoint, or a dial's
// connection.
class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // `data` holds datagram.size bytes, valid during the call only.
  virtual void on_datagram(const Datagram& datagram, const std::uint8_t* data) = 0;
};

class ReceiveHook {
 public:
  virtual ~ReceiveHook() = default;
  // Called once, when the endpoint is made and before any datagram arrives:
  // the executor everything runs on, and the endpoint's wake list (a
  // datagram handed on later is handed on inside a WakeScope of it, so the
  // callers it wakes resume once it was read).
  virtual void attach(const Executor& executor, std::shared_ptr<WakeList> wakes) = 0;
  // One datagram read for `receiver`. Handing it on now is calling
  // receiver.on_datagram before returning; later, copying the bytes and
  // calling it then if the receiver still exists; never, dropping it.
  virtual void on_arrival(const Datagram& datagram, const std::uint8_t* data,
                          std::weak_ptr<DatagramReceiver> receiver) = 0;
};

// Hands a datagram read for `receiver` on: straight to it when there is no
// hook (one well-predicted branch, a direct call), else through the hook.
template <class Receiver>
void hand_on(ReceiveHook* hook, Receiver& receiver, const Datagram& datagram,
             const std::uint8_t* data) {
  if (hook == nullptr) [[likely]] {
    receiver.Receiver::on_datagram(datagram, data);
    return;
  }
  hook->on_arrival(datagram, data, receiver.weak_from_this());
}

}  // namespace devlink::p2p::detail
