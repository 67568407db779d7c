// The 80x25 text screen the consoles keep in memory, written as a DOS screen library writes:
// cells addressed by column and row from 1, a cursor, and text at the cursor with CR, LF, BS
// and BEL as control characters. The terminal console sends its rows to the terminal; the
// grid console (testing/console_grid.h) lets tests read them back.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace qmx {

class TextScreen {
public:
    static constexpr int kColumns = Console::kColumns;
    static constexpr int kRows = Console::kRows;

    struct Row {
        std::array<uint8_t, kColumns> cells{};
        int written = 0;     // columns from the first up to the last one written since a clear
        bool dirty = false;  // changed since the owner last cleared the flag
    };

    TextScreen() {
        for (Row& row : rows_) row.cells.fill(' ');
    }

    // Blanks every row (each one dirty) and puts the cursor home.
    void Clear() {
        for (Row& row : rows_) {
            row.cells.fill(' ');
            row.written = 0;
            row.dirty = true;
        }
        column_ = row_ = 1;
    }

    // Moves the cursor; false, and no move, for a position off the screen.
    bool GotoXY(int column, int row) {
        if (column < 1 || column > kColumns || row < 1 || row > kRows) return false;
        column_ = column;
        row_ = row;
        return true;
    }

    void ClearToEndOfRow() {
        Row& row = rows_[row_ - 1];
        for (int c = column_; c <= kColumns; ++c) row.cells[c - 1] = ' ';
        if (row.written >= column_) row.written = column_ - 1;
        row.dirty = true;
    }

    // CR to column 1, LF one row down (scrolling at the bottom), BS one column back, BEL a
    // call of `bell`; every other byte is a glyph, wrapping after column 80.
    template <typename Bell>
    void Write(std::string_view text, Bell&& bell) {
        for (char ch : text) {
            const auto byte = static_cast<uint8_t>(ch);
            switch (byte) {
                case '\r': column_ = 1; break;
                case '\n': LineFeed(); break;
                case '\b':
                    if (column_ > 1) --column_;
                    break;
                case '\a': bell(); break;
                default: Put(byte); break;
            }
        }
    }

    // One row down; at the bottom every row moves up one (all of them dirty) and the last
    // comes in blank.
    void LineFeed() {
        if (row_ < kRows) {
            ++row_;
            return;
        }
        for (int r = 1; r < kRows; ++r) {
            rows_[r - 1].cells = rows_[r].cells;
            rows_[r - 1].written = rows_[r].written;
        }
        rows_[kRows - 1].cells.fill(' ');
        rows_[kRows - 1].written = 0;
        for (Row& row : rows_) row.dirty = true;
    }

    void Put(uint8_t glyph) {
        Row& row = rows_[row_ - 1];
        row.cells[column_ - 1] = glyph;
        if (row.written < column_) row.written = column_;
        row.dirty = true;
        if (column_ < kColumns) {
            ++column_;
            return;
        }
        // Writing the last column moves to the next row at once, as on the PC.
        column_ = 1;
        LineFeed();
    }

    int CursorColumn() const { return column_; }
    int CursorRow() const { return row_; }
    // Row 1..kRows.
    Row& RowAt(int row) { return rows_[row - 1]; }
    const Row& RowAt(int row) const { return rows_[row - 1]; }
    std::array<Row, kRows>& Rows() { return rows_; }
    const std::array<Row, kRows>& Rows() const { return rows_; }

private:
    std::array<Row, kRows> rows_{};
    int column_ = 1;
    int row_ = 1;
};

}  // namespace qmx
