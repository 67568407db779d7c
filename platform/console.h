// The text screen and keyboard as the program sees them: an 80x25 screen addressed by
// column and row from 1, with the operations of a DOS text-screen library.
//
// Three forms: an ANSI terminal (the real one), an in-memory character grid that tests read
// back, and a silent one. Characters are code page 437 bytes; the terminal form turns them
// into Unicode when its locale is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

class Console {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 25;

    virtual ~Console() = default;

    virtual void ClearScreen() = 0;
    // Moves the cursor; out-of-range positions are ignored as a DOS screen library does.
    virtual void GotoXY(int column, int row) = 0;
    virtual void ClearToEndOfRow() = 0;
    // Writes at the cursor; bytes are code page 437, with CR and LF as control characters.
    virtual void Write(std::string_view text) = 0;
    void WriteLine(std::string_view text) {
        Write(text);
        Write("\r\n");
    }
    virtual int CursorColumn() const = 0;
    virtual int CursorRow() const = 0;

    // True when a key is waiting; never blocks.
    virtual bool KeyPressed() = 0;
    // The next key; 0 announces an extended key whose code follows.
    virtual uint8_t ReadKey() = 0;
    // Waits for a line ended by Enter; returns at once with an empty text when no keyboard.
    virtual std::string ReadLine() = 0;

    // A tone of `hz` for `ms` milliseconds (the terminal bell on a host terminal).
    virtual void Tone(unsigned hz, unsigned ms) = 0;
};

// The console of the running side (Program().console), never null after start-up.
Console& Screen();

}  // namespace qmx
