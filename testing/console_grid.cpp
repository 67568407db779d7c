/*
 * Keeps a text screen in memory as a grid of byte cells with a 1-based cursor, and takes its input
 * from keys queued beforehand. Write acts on control bytes and hands the rest to Put, which
 * advances the cursor and scrolls through LineFeed. ReadLine echoes through Write, so typed keys
 * also land in the grid. While lineIsTerminal_ is set, clearing and writing change nothing and no
 * key is delivered.
 */
#include "testing/console_grid.h"

namespace qmx {

GridConsole::GridConsole() {
    for (auto& row : cells_) row.fill(' ');
}

void GridConsole::ClearScreen() {
    if (lineIsTerminal_) return;
    ++writes_;
    for (auto& row : cells_) row.fill(' ');
    column_ = row_ = 1;
}

// A position with either coordinate out of range is ignored whole, which keeps the cursor valid
// for the unchecked indexing in Put and ClearToEndOfRow.
void GridConsole::GotoXY(int column, int row) {
    if (column >= 1 && column <= kColumns && row >= 1 && row <= kRows) {
        column_ = column;
        row_ = row;
    }
}

void GridConsole::ClearToEndOfRow() {
    if (lineIsTerminal_) return;
    ++writes_;
    for (int c = column_; c <= kColumns; ++c) cells_[row_ - 1][c - 1] = ' ';
}

// The column stays as it is; on the bottom row the text scrolls up instead of the cursor moving.
void GridConsole::LineFeed() {
    if (row_ < kRows) {
        ++row_;
        return;
    }
    for (int r = 1; r < kRows; ++r) cells_[r - 1] = cells_[r];
    cells_[kRows - 1].fill(' ');
}

void GridConsole::Put(uint8_t glyph) {
    cells_[row_ - 1][column_ - 1] = glyph;
    if (column_ < kColumns) {
        ++column_;
        return;
    }
    // Writing the last column moves to the next row at once, as the screen library does.
    column_ = 1;
    LineFeed();
}

void GridConsole::Write(std::string_view text) {
    if (lineIsTerminal_) return;
    ++writes_;
    for (char ch : text) {
        const auto byte = static_cast<uint8_t>(ch);
        switch (byte) {
            case '\r': column_ = 1; break;
            case '\n': LineFeed(); break;
            case '\b':
                if (column_ > 1) --column_;
                break;
            case '\a': Tone(800, 0); break;
            default: Put(byte); break;
        }
    }
}

bool GridConsole::KeyPressed() { return !lineIsTerminal_ && !keys_.empty(); }

uint8_t GridConsole::ReadKey() {
    if (lineIsTerminal_ || keys_.empty()) {
        // A queued zero byte also returns 0, so only this counter tells the two apart.
        ++readsWithoutKey_;
        return 0;
    }
    const uint8_t key = keys_.front();
    keys_.pop_front();
    return key;
}

// Stops at CR, LF or an empty queue, so it cannot wait: "ab\bc\r" gives "ac". After a queued CR
// LF, the LF remains and ends the next call with an empty line.
std::string GridConsole::ReadLine() {
    std::string line;
    while (KeyPressed()) {
        const uint8_t key = ReadKey();
        if (key == '\r' || key == '\n') break;
        if (key == '\b') {
            if (!line.empty()) {
                line.pop_back();
                Write("\b \b");
            }
            continue;
        }
        line += static_cast<char>(key);
        Write(std::string_view(&line.back(), 1));
    }
    Write("\r\n");
    return line;
}

void GridConsole::Tone(unsigned hz, unsigned ms) { tones_.push_back(ToneRecord{hz, ms}); }

std::string GridConsole::RawRow(int row) const {
    if (row < 1 || row > kRows) return {};
    const auto& cells = cells_[row - 1];
    return std::string(cells.begin(), cells.end());
}

std::string GridConsole::Row(int row) const {
    std::string text = RawRow(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

uint8_t GridConsole::At(int column, int row) const {
    if (column < 1 || column > kColumns || row < 1 || row > kRows) return 0;
    return cells_[row - 1][column - 1];
}

// Blank rows above the last used one stay as empty lines: "A" on row 1 and "B" on row 3 give
// "A\n\nB".
std::string GridConsole::Text() const {
    std::string text;
    int lastRow = 0;
    for (int r = 1; r <= kRows; ++r) {
        if (!Row(r).empty()) lastRow = r;
    }
    for (int r = 1; r <= lastRow; ++r) {
        if (r > 1) text += '\n';
        text += Row(r);
    }
    return text;
}

void GridConsole::QueueKeys(std::string_view keys) {
    for (char key : keys) keys_.push_back(static_cast<uint8_t>(key));
}

}  // namespace qmx
