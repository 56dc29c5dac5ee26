/*
 * Lays out rows in two passes: the first finds the widest cell of each column, the second pads
 * cells to that width.
 */
#include "text_table.hpp"

#include <algorithm>

namespace kiv_link {
namespace {

// Characters of a valid UTF-8 text: every byte that does not continue one.
std::size_t width(const std::string& cell) {
  // Continuation bytes have the form 10xxxxxx: "é" is C3 A9, and A9 is skipped, giving 1.
  return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::vector<std::string> TextTable::lines() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    // Rows may differ in length; the longest sets the column count.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // widths[i] is at least this cell's width, so the unsigned subtraction cannot wrap.
      if (i + 1 < row.size()) line.append(widths[i] - width(row[i]), ' ');
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kiv_link
