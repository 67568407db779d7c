/*
 * Keeps screen output in a character grid and serves input from a queue of scripted keys. While
 * the line is the terminal, clears and writes change neither the grid nor the write count and no
 * key is offered, though GotoXY and Tone still act. ReadLine is built on KeyPressed, ReadKey and
 * Write, so its echo lands in the grid and in the count.
 */
#include "testing/console_grid.h"

namespace qmx {

void GridConsole::ClearScreen() {
    if (lineIsTerminal_) return;
    ++writes_;
    screen_.Clear();
}

void GridConsole::GotoXY(int column, int row) { screen_.GotoXY(column, row); }

void GridConsole::ClearToEndOfRow() {
    if (lineIsTerminal_) return;
    ++writes_;
    screen_.ClearToEndOfRow();
}

void GridConsole::Write(std::string_view text) {
    if (lineIsTerminal_) return;
    ++writes_;
    screen_.Write(text, [this] { Tone(800, 0); });
}

bool GridConsole::KeyPressed() { return !lineIsTerminal_ && !keys_.empty(); }

uint8_t GridConsole::ReadKey() {
    if (lineIsTerminal_ || keys_.empty()) {
        // A queued zero byte also reads as 0; only this count tells the two apart.
        ++readsWithoutKey_;
        return 0;
    }
    const uint8_t key = keys_.front();
    keys_.pop_front();
    return key;
}

std::string GridConsole::ReadLine() {
    std::string line;
    while (KeyPressed()) {
        const uint8_t key = ReadKey();
        if (key == '\r' || key == '\n') break;
        if (key == '\b') {
            // A backspace with nothing typed is swallowed without echo, so it cannot erase a
            // prompt to the left. Keys "a", backspace, Enter make three writes and return "".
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
    const auto& cells = screen_.RowAt(row).cells;
    return std::string(cells.begin(), cells.end());
}

std::string GridConsole::Row(int row) const {
    std::string text = RawRow(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

uint8_t GridConsole::At(int column, int row) const {
    if (column < 1 || column > kColumns || row < 1 || row > kRows) return 0;
    return screen_.RowAt(row).cells[column - 1];
}

std::string GridConsole::Text() const {
    std::string text;
    // Blank rows between filled ones are kept: "a" in row 1 and "b" in row 3 give "a\n\nb".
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
