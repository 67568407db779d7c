// The console as an 80x25 character grid in memory, for tests: they write through the
// program's screen code and read rows back, queue keys, and see the tones sounded.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/text_screen.h"

namespace qmx {

class GridConsole final : public Console {
public:
    struct ToneRecord {
        unsigned hz;
        unsigned ms;
        bool operator==(const ToneRecord&) const = default;
    };

    void ClearScreen() override;
    void GotoXY(int column, int row) override;
    void ClearToEndOfRow() override;
    // As the screen library writes: CR to column 1, LF one row down (scrolling at the bottom),
    // BS one column back, BEL a tone (recorded as 800 Hz for 0 ms); every other byte is a
    // glyph, wrapping after column 80.
    void Write(std::string_view text) override;
    int CursorColumn() const override { return screen_.CursorColumn(); }
    int CursorRow() const override { return screen_.CursorRow(); }
    bool KeyPressed() override;
    // The next queued key; 0 when none is queued (counted in ReadsWithoutKey).
    uint8_t ReadKey() override;
    // Takes queued keys up to Enter (echoed, as the screen library's line input does); with
    // no Enter queued, what is queued; with nothing queued, the empty text at once.
    std::string ReadLine() override;
    void Tone(unsigned hz, unsigned ms) override;
    bool DrawsScreen() const override { return !lineIsTerminal_; }
    void SetLineIsTerminal(bool lineIsTerminal) override { lineIsTerminal_ = lineIsTerminal; }

    // Row 1..25 without its trailing blanks ("" for a row out of range).
    std::string Row(int row) const;
    // The 80 cells of a row as they are.
    std::string RawRow(int row) const;
    uint8_t At(int column, int row) const;
    // Every row, trailing blanks and trailing empty rows dropped, joined by "\n".
    std::string Text() const;

    void QueueKeys(std::string_view keys);
    const std::vector<ToneRecord>& Tones() const { return tones_; }
    int ReadsWithoutKey() const { return readsWithoutKey_; }
    // Writes since construction (a status screen that must not draw leaves it at 0).
    int Writes() const { return writes_; }

private:
    TextScreen screen_;
    std::deque<uint8_t> keys_;
    std::vector<ToneRecord> tones_;
    int readsWithoutKey_ = 0;
    int writes_ = 0;
    bool lineIsTerminal_ = false;
};

}  // namespace qmx
