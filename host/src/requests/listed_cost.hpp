#pragma once
// The size an answer that lists items (a drain's events, history lines)
// grows by with each item, so a handler can fit its answer to one frame.

#include <cstddef>

#include "devlink/proto/json.hpp"
#include "devlink/proto/response.hpp"

namespace kiv_host {

// What one item adds to an encoded `List` answer: its object and the comma
// before it. Measured with the encoder itself, so an answer is exactly as
// long as its costs say.
template <class List, class Item>
std::size_t listed_cost(const Item& item) {
  namespace proto = devlink::proto;
  static const std::size_t empty = proto::encode(proto::Response{List{}}).size();
  return proto::encode(proto::Response{List{{item}}}).size() - empty + 1;
}

}  // namespace kiv_host
