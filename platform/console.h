// The text screen and keyboard as the program sees them: an 80x25 screen addressed by
// column and row from 1, with the operations of a DOS text-screen library.
//
// Forms: an ANSI terminal (the real one), plain lines (standard error is not a terminal: texts
// pass as lines, the status display is not drawn), an in-memory character grid that tests
// read back (testing/console_grid.h), and a silent one. Characters are code page 437 bytes;
// the host forms turn them into Unicode when the locale is UTF-8. InstallConsole
// (platform/console_terminal.h) picks the form at start-up.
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

    // A terminal form keeps the screen in memory and sends it in one write at most ten times
    // a second: Update brings the terminal up to date when that is due (the status display
    // calls it after each redraw), Present at once (the end of a transfer, before a wait).
    virtual void Update() {}
    virtual void Present() {}
    // Keeps the terminal's cursor at `row` while the display runs, so that what another
    // program writes to the terminal lands there and is not drawn over; 0 ends it, leaving
    // the terminal's cursor where it is unless the program's cursor went below `row`.
    virtual void ParkCursor(int row) { (void)row; }

    // False when the periodic status display must not be drawn (plain lines, silence, or
    // the open line is the console's own terminal). Texts are still written.
    virtual bool DrawsScreen() const { return true; }
    // Told by the line when it opens on the console's own terminal (standard input and
    // output on it) and when it closes: while it is, nothing is written and no key is read,
    // so that neither the screen enters the line nor the keyboard takes the line's bytes.
    virtual void SetLineIsTerminal(bool lineIsTerminal) { (void)lineIsTerminal; }
    // Told when the console's output is the line itself (standard error the same socket,
    // pipe or terminal as the line): while it is, nothing is written there, so that no text
    // of ours enters the session. Keys still come from the keyboard, which is not the line.
    virtual void SetOutputIsLine(bool outputIsLine) { (void)outputIsLine; }
    virtual bool OutputIsLine() const { return false; }
};

// The console of the running side (Program().console), never null after start-up.
Console& Screen();

// A console that shows nothing and has no keyboard.
Console& SilentConsole();

}  // namespace qmx
