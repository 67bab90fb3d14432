// Plain-text tables for the benchmark's output: columns sized to their
// widest cell, text left-aligned and figures right-aligned.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kalvex::bench {

class TextTable {
  public:
    // Each heading starting with '>' (dropped) marks a right-aligned column.
    explicit TextTable(std::vector<std::string> headings);

    void AddRow(std::vector<std::string> cells);  // missing cells stay empty
    void AddRule();                               // a separating line
    void Print(std::ostream& out) const;

  private:
    std::vector<std::string> headings_;
    std::vector<bool> rightAligned_;
    std::vector<std::vector<std::string>> rows_;  // an empty row is a rule
};

// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals);
// "12.3x"
std::string Times(double value);

}  // namespace kalvex::bench
