// Laying out the benchmark's plain-text tables.
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kalvex::bench {

// Collects a table as text and lays it out only in Print, because a column's width is known once
// its widest cell is. The headings given at construction fix the number of columns and their
// alignment, and AddRow fits each row to them. Fixed and Times turn figures into text for such
// cells.
TextTable::TextTable(std::vector<std::string> headings) {
    for (std::string& heading : headings) {
        const bool right = !heading.empty() && heading[0] == '>';
        rightAligned_.push_back(right);
        headings_.push_back(right ? heading.substr(1) : std::move(heading));
    }
}

// Short rows are filled with empty cells and surplus cells are dropped, so Print can use a cell's
// index for widths and alignment too.
void TextTable::AddRow(std::vector<std::string> cells) {
    cells.resize(headings_.size());
    rows_.push_back(std::move(cells));
}

void TextTable::AddRule() {
    rows_.emplace_back();
}

void TextTable::Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const std::string& heading : headings_) {
        widths.push_back(heading.size());
    }
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::size_t total = 0;
    for (std::size_t width : widths) {
        total += width + 2;
    }
    auto printCells = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const std::string pad(widths[i] - cells[i].size(), ' ');
            line += rightAligned_[i] ? pad + cells[i] : cells[i] + pad;
            line += i + 1 < cells.size() ? "  " : "";
        }
        // Padding after the last left-aligned cell would leave trailing blanks.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
    };
    // The sum counts a gap of 2 after every column, but the last has none: widths 5 and 3 give 10
    // - 2 = 8 dashes. This needs at least one heading.
    const std::string rule(total - 2, '-');
    printCells(headings_);
    out << rule << '\n';
    for (const auto& row : rows_) {
        if (row.empty()) {
            out << rule << '\n';
        } else {
            printCells(row);
        }
    }
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Times(double value) {
    return Fixed(value, value < 10 ? 2 : 1) + "x";
}

}  // namespace kalvex::bench
