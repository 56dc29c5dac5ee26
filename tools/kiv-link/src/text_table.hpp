#pragma once
// Rows of display-safe cells printed as aligned columns, two blanks apart.

#include <string>
#include <vector>

namespace kiv_link {

class TextTable {
 public:
  // Each cell must already be display-safe (see display()); it is padded by
  // its number of characters, not bytes.
  void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::size_t rows() const { return rows_.size(); }
  // The rows as lines; the last cell of a row is never padded.
  std::vector<std::string> lines() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace kiv_link
