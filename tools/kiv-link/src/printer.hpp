#pragma once
// Everything the tool writes. Standard output carries the answers: text for
// people, or with --json one JSON document a line (ASCII only, so no byte of
// a peer's text can reach a terminal raw). Standard error carries failures as
// their exact texts. Every text is shown valid UTF-8 with its control
// characters escaped; every line is flushed at once, so `follow` and `watch`
// can be read line by line through a pipe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv_link {

class TextTable;

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  bool json() const { return json_; }

  // One JSON document as one line.
  void document(const nlohmann::json& doc) const;
  // A line for people; `line` must already be display-safe (see display()).
  void text(std::string_view line) const;
  void table(const TextTable& table) const;

 private:
  bool json_;
};

// The display form of a text from a peer or a file: valid UTF-8, control
// characters and backslashes escaped, quotes kept (it stands alone).
std::string display(std::string_view text);

// The display form of a JSON value for people: compact, its strings escaped
// once, as JSON escapes them (a NUL in a string shows as \u0000), other
// characters as they are except those display() would escape (DEL, C1
// controls, invisible format characters), which show as display() shows them.
std::string display_json(const nlohmann::json& value);

// The same for a JSON text from a peer: display_json of its value when it is
// one JSON value, else display(text).
std::string display_json_text(std::string_view text);

// A JSON text from a peer as a member of a --json document: its value when
// it is one JSON value, else the text itself as a string.
nlohmann::json json_member(std::string_view text);

// The compact JSON line of a document, ASCII only (everything else escaped).
std::string json_line(const nlohmann::json& doc);

// Writes `text` in its display form and a line feed on standard error.
void print_error(std::string_view text);

}  // namespace kiv_link
