/*
 * Builds a JSON tree from parser events: a new value becomes the root, the last element of the
 * innermost open array, or the content of the slot that key() has just left in member_.
 */
#include "devlink/json/dom.hpp"

#include <utility>

namespace devlink::json {

value* DomBuilder::place(value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  value& container = *open_.back();
  if (container.is_array()) {
    auto& elements = container.get_ref<value::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  *member_ = std::move(v);
  return member_;
}

bool DomBuilder::start_object(std::size_t) {
  open_.push_back(place(value(value::value_t::object)));
  return true;
}

bool DomBuilder::start_array(std::size_t) {
  open_.push_back(place(value(value::value_t::array)));
  return true;
}

bool DomBuilder::key(value::string_t& name) {
  auto& members = open_.back()->get_ref<value::object_t&>();
  auto [member, added] = members.try_emplace(std::move(name));
  // For a repeated key try_emplace returns the existing slot, so the later value overwrites the
  // earlier one; only the first repeated name is recorded.
  if (!added && !duplicate_) duplicate_ = member->first;
  member_ = &member->second;
  return true;
}

Result<value, std::string> read_value(std::string_view text) {
  DomBuilder builder;
  if (auto read = json::read(text, builder); !read) return fail(std::move(read).error().message);
  return std::move(builder.result());
}

}  // namespace devlink::json
