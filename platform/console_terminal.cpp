#include "platform/console_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "platform/text_screen.h"

namespace qmx {

namespace {

// Unicode of the code page 437 glyphs: 00h..1Fh, then 80h..FFh; 7Fh is U+2302.
constexpr uint16_t kLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr uint16_t kHighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool IsControl(uint8_t byte) {
    return byte == '\r' || byte == '\n' || byte == '\b' || byte == '\a';
}

void AppendUtf8(std::string& out, uint16_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A terminal whose locale is not UTF-8 gets plain ASCII: shades and blocks as ".:##",
// lines as "-|+", anything else as "?". Control bytes never reach it raw, so no text the
// program shows (a received file name) can send the terminal a command.
char AsciiOf(uint8_t byte) {
    if (byte >= 0x20 && byte < 0x7F) return static_cast<char>(byte);
    switch (byte) {
        case 0xB0: return '.';
        case 0xB1: return ':';
        case 0xB2:
        case 0xDB:
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF:
        case 0xFE: return '#';
        case 0xC4:
        case 0xCD: return '-';
        case 0xB3:
        case 0xBA: return '|';
        case 0xFA:
        case 0xF9: return '.';
        case 0x00:
        case 0xFF: return ' ';
        default: return (byte >= 0xB4 && byte <= 0xDA) ? '+' : '?';
    }
}

void AppendGlyph(std::string& out, uint8_t byte, bool utf8) {
    if (IsControl(byte) || (byte >= 0x20 && byte < 0x7F)) {
        out += static_cast<char>(byte);
    } else if (!utf8) {
        out += AsciiOf(byte);
    } else if (byte < 0x20) {
        AppendUtf8(out, kLowGlyphs[byte]);
    } else if (byte == 0x7F) {
        AppendUtf8(out, 0x2302);
    } else {
        AppendUtf8(out, kHighGlyphs[byte - 0x80]);
    }
}

void WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        return;  // a console that went away shows nothing more
    }
}

// Keyboards put in raw mode, with the modes to put back. A fixed table, so that the exit
// path can restore them from a signal handler.
constexpr int kMaxKeyboards = 4;
struct SavedMode {
    std::atomic<int> fd{-1};
    termios mode{};
};
SavedMode savedModes[kMaxKeyboards];

void SaveAndRaw(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return;
    for (SavedMode& saved : savedModes) {
        if (saved.fd.load() == fd) return;  // already raw
    }
    for (SavedMode& saved : savedModes) {
        if (saved.fd.load() != -1) continue;
        saved.mode = mode;
        saved.fd.store(fd);
        termios raw = mode;
        // Keys one at a time and unseen; Ctrl-C still ends the program through the exit path.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
        raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &raw);
        return;
    }
}

void RestoreOne(int fd) {
    for (SavedMode& saved : savedModes) {
        if (saved.fd.load() != fd) continue;
        tcsetattr(fd, TCSANOW, &saved.mode);
        saved.fd.store(-1);
    }
}

// Keys from a terminal: plain bytes as they come, the terminal's sequences for cursor and
// function keys as the extended keys of the PC keyboard (0 followed by the scan code).
class Keyboard {
public:
    explicit Keyboard(int fd) : fd_(fd) {
        if (fd_ >= 0) SaveAndRaw(fd_);
    }
    ~Keyboard() {
        if (fd_ >= 0) RestoreOne(fd_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool Present() const { return fd_ >= 0 && !gone_; }

    bool KeyPressed() {
        if (!keys_.empty()) return true;
        if (!Present()) return false;
        Fill(0);
        return !keys_.empty();
    }

    uint8_t ReadKey() {
        while (keys_.empty()) {
            if (!Present()) return 0;
            Fill(-1);
        }
        const uint8_t key = keys_.front();
        keys_.pop_front();
        return key;
    }

    int fd() const { return fd_; }

private:
    void Fill(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) gone_ = true;
            return;
        }
        uint8_t bytes[64];
        ssize_t n = ::read(fd_, bytes, sizeof bytes);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) gone_ = true;
            return;
        }
        Decode(bytes, static_cast<size_t>(n));
    }

    void Extended(uint8_t scan) {
        keys_.push_back(0);
        keys_.push_back(scan);
    }

    static uint8_t ScanOfFinal(uint8_t final) {
        switch (final) {
            case 'A': return 72;  // up
            case 'B': return 80;  // down
            case 'C': return 77;  // right
            case 'D': return 75;  // left
            case 'H': return 71;  // home
            case 'F': return 79;  // end
            case 'P': return 59;  // F1..F4
            case 'Q': return 60;
            case 'R': return 61;
            case 'S': return 62;
            default: return 0;
        }
    }

    static uint8_t ScanOfNumber(int number) {
        switch (number) {
            case 1: case 7: return 71;
            case 2: return 82;
            case 3: return 83;
            case 4: case 8: return 79;
            case 5: return 73;
            case 6: return 81;
            case 11: case 12: case 13: case 14: case 15: return static_cast<uint8_t>(59 + number - 11);
            case 17: case 18: case 19: case 20: case 21: return static_cast<uint8_t>(64 + number - 17);
            case 23: return 133;
            case 24: return 134;
            default: return 0;
        }
    }

    void Decode(const uint8_t* bytes, size_t count) {
        size_t i = 0;
        while (i < count) {
            uint8_t b = bytes[i++];
            // A sequence comes in one piece; an Esc with nothing after it is the Esc key.
            if (b == 0x1B && i < count && (bytes[i] == '[' || bytes[i] == 'O')) {
                ++i;
                int number = 0;
                while (i < count && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) {
                    if (bytes[i] == ';') {
                        ++i;
                        break;  // modifiers after the first number are not PC keys
                    }
                    number = number * 10 + (bytes[i] - '0');
                    ++i;
                }
                while (i < count && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
                if (i >= count) break;
                const uint8_t final = bytes[i++];
                const uint8_t scan = final == '~' ? ScanOfNumber(number) : ScanOfFinal(final);
                if (scan != 0) Extended(scan);
                continue;
            }
            if (b == 0) {
                // Ctrl-@ is an extended key on the PC keyboard (0, then scan code 3). Taken as
                // a plain 0 it would be the first half of a key whose second never comes.
                Extended(3);
                continue;
            }
            if (b == '\n') b = '\r';  // Enter is CR on the PC keyboard
            if (b == 0x7F) b = '\b';  // and Backspace is BS
            keys_.push_back(b);
        }
    }

    int fd_;
    bool gone_ = false;
    std::deque<uint8_t> keys_;
};

// Set by SIGWINCH; the next refresh measures the terminal and sends every row again.
std::atomic<bool> resized{false};

// What the ANSI and the plain-lines forms share: the keyboard, the line input and the
// line-is-terminal silence.
class HostConsoleBase : public Console {
public:
    HostConsoleBase(const ConsoleOptions& options)
        : out_(options.outputFd), utf8_(options.utf8), keyboard_(options.keyboardFd) {}

    bool KeyPressed() override { return !lineIsTerminal_ && keyboard_.KeyPressed(); }
    uint8_t ReadKey() override { return lineIsTerminal_ ? 0 : keyboard_.ReadKey(); }

    std::string ReadLine() override {
        std::string line;
        if (lineIsTerminal_ || !keyboard_.Present()) return line;
        for (;;) {
            const uint8_t key = keyboard_.ReadKey();
            if (!keyboard_.Present() && key == 0) break;
            if (key == 0) {
                keyboard_.ReadKey();  // an extended key means nothing in a line
                continue;
            }
            if (key == '\r') break;
            if (key == '\b') {
                if (!line.empty()) {
                    line.pop_back();
                    Write("\b \b");
                }
                continue;
            }
            if (key < 0x20 || line.size() >= 255) continue;
            line += static_cast<char>(key);
            Write(std::string_view(&line.back(), 1));
        }
        Write("\r\n");
        return line;
    }

    void SetLineIsTerminal(bool lineIsTerminal) override { lineIsTerminal_ = lineIsTerminal; }
    void SetOutputIsLine(bool outputIsLine) override { outputIsLine_ = outputIsLine; }
    bool OutputIsLine() const override { return outputIsLine_; }

protected:
    bool Quiet() const { return lineIsTerminal_ || outputIsLine_; }

    int out_;
    bool utf8_;
    Keyboard keyboard_;
    bool lineIsTerminal_ = false;
    bool outputIsLine_ = false;
};

// The screen kept as 80x25 cells in memory and brought to the terminal in one write per
// refresh, at most ten refreshes a second however often the program draws: a fast transfer
// redraws its status thousands of times a second, and writing each call would cost the
// transfer most of its speed. Only rows that changed are sent; a resize sends them all, cut
// to the terminal's width and height, so that nothing wraps into the next row.
class AnsiConsole final : public HostConsoleBase {
public:
    explicit AnsiConsole(const ConsoleOptions& options) : HostConsoleBase(options) {
        MeasureTerminal();
    }

    int CursorColumn() const override { return screen_.CursorColumn(); }
    int CursorRow() const override { return screen_.CursorRow(); }

    void ClearScreen() override {
        if (Quiet()) return;
        screen_.Clear();
        // The terminal is cleared whole only the first time: later, only the rows this
        // console drew are blanked, so that what a peer wrote below the display stays.
        if (!refreshedOnce_) clearPending_ = true;
    }

    void GotoXY(int column, int row) override {
        if (screen_.GotoXY(column, row)) cursorMoved_ = true;
    }

    void ClearToEndOfRow() override {
        if (Quiet()) return;
        screen_.ClearToEndOfRow();
    }

    void Write(std::string_view text) override {
        if (Quiet()) return;
        screen_.Write(text, [this] { Tone(800, 0); });
        cursorMoved_ = true;
        if (reading_) Refresh(true);  // the echo of a line being typed
    }

    void Tone(unsigned, unsigned) override {
        if (Quiet()) return;
        Refresh(true);
        WriteAll(out_, "\a");
    }

    bool KeyPressed() override {
        // The abort check asks at every turn of a waiting loop: the screen catches up there.
        Refresh(false);
        return HostConsoleBase::KeyPressed();
    }
    uint8_t ReadKey() override {
        Refresh(true);
        return HostConsoleBase::ReadKey();
    }
    std::string ReadLine() override {
        Refresh(true);
        reading_ = true;
        std::string line = HostConsoleBase::ReadLine();
        reading_ = false;
        return line;
    }

    void Update() override { Refresh(false); }
    void Present() override { Refresh(true); }

    void ParkCursor(int row) override {
        if (row >= 1 && row <= kRows) {
            if (parkRow_ == 0 && !holdCursor_) parkPending_ = true;
            parkRow_ = row;
            holdCursor_ = true;
            return;
        }
        if (parkRow_ == 0) return;
        // The terminal's cursor stays below the display, and below what a peer wrote there,
        // unless the program's own cursor went further down.
        holdCursor_ = !parkPending_ && screen_.CursorRow() <= parkRow_;
        parkRow_ = 0;
        parkPending_ = false;
        cursorMoved_ = !holdCursor_;
    }

    void SetLineIsTerminal(bool lineIsTerminal) override {
        if (lineIsTerminal) {
            // What was drawn before the line opened (the start-up clear) is never sent.
            clearPending_ = false;
            cursorMoved_ = false;
            for (TextScreen::Row& row : screen_.Rows()) row.dirty = false;
        } else if (lineIsTerminal_) {
            // A resize while the terminal was the line is no reason to clear it afterwards.
            resized.store(false);
            MeasureTerminal();
            cursorMoved_ = false;
        }
        HostConsoleBase::SetLineIsTerminal(lineIsTerminal);
    }

    bool DrawsScreen() const override { return !Quiet(); }

    // Sends what changed. Not `now`: only when a tenth of a second has passed since the
    // last refresh.
    void Refresh(bool now) {
        if (Quiet()) return;
        if (resized.exchange(false)) {
            MeasureTerminal();
            clearPending_ = true;
        }
        bool dirty = clearPending_ || cursorMoved_ || parkPending_;
        for (const TextScreen::Row& row : screen_.Rows()) dirty = dirty || row.dirty;
        if (!dirty) return;
        const uint64_t at = ClockMicros();
        if (!now && refreshedOnce_ && at - lastRefreshMicros_ < kRefreshMicros) return;
        refreshedOnce_ = true;
        lastRefreshMicros_ = at;

        std::string out;
        // While the cursor is held, the refresh puts it back where it found it: what a peer
        // writes to the terminal stays below the display, where it was written.
        const bool hold = holdCursor_ && !parkPending_;
        if (hold) out += "\x1b" "7";
        if (clearPending_) {
            out += "\x1b[2J";
            for (TextScreen::Row& row : screen_.Rows()) row.dirty = row.written > 0;
            shown_.fill(false);
            clearPending_ = false;
        }
        for (int r = 1; r <= kRows && r <= height_; ++r) {
            TextScreen::Row& row = screen_.RowAt(r);
            if (!row.dirty) continue;
            row.dirty = false;
            // A row that is blank here and was never drawn is left as the terminal has it.
            if (row.written == 0 && !shown_[r - 1]) continue;
            Move(out, 1, r);
            const int shown = row.written < width_ ? row.written : width_;
            shown_[r - 1] = shown > 0;
            for (int c = 0; c < shown; ++c) AppendGlyph(out, row.cells[c], utf8_);
            // After the terminal's last column the cursor waits to wrap; a clear there would
            // take that column's character.
            if (shown < width_) out += "\x1b[K";
        }
        for (int r = height_ + 1; r <= kRows; ++r) screen_.RowAt(r).dirty = false;
        if (hold) {
            out += "\x1b" "8";
        } else if (parkPending_) {
            Move(out, 1, parkRow_ <= height_ ? parkRow_ : height_);
            parkPending_ = false;
        } else {
            const int column = screen_.CursorColumn();
            const int row = screen_.CursorRow();
            Move(out, column <= width_ ? column : width_, row <= height_ ? row : height_);
        }
        cursorMoved_ = false;
        WriteAll(out_, out);
    }

private:
    static constexpr uint64_t kRefreshMicros = 100'000;

    static void Move(std::string& out, int column, int row) {
        out += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
    }

    void MeasureTerminal() {
        width_ = kColumns;
        height_ = kRows;
        winsize size{};
        if (ioctl(out_, TIOCGWINSZ, &size) != 0) return;
        if (size.ws_col > 0 && size.ws_col < kColumns) width_ = size.ws_col;
        if (size.ws_row > 0 && size.ws_row < kRows) height_ = size.ws_row;
    }

    TextScreen screen_;
    std::array<bool, kRows> shown_{};  // the terminal's row holds what this console sent
    int width_ = kColumns;
    int height_ = kRows;
    bool clearPending_ = false;
    bool cursorMoved_ = false;
    bool refreshedOnce_ = false;
    uint64_t lastRefreshMicros_ = 0;
    int parkRow_ = 0;
    bool parkPending_ = false;
    bool holdCursor_ = false;
    bool reading_ = false;
};

// Standard error is not a terminal: text goes out line by line, cursor moves only end the
// line in progress, and the status display stays undrawn.
class PlainLinesConsole final : public HostConsoleBase {
public:
    using HostConsoleBase::HostConsoleBase;
    ~PlainLinesConsole() override { EndLine(); }

    int CursorColumn() const override { return column_; }
    int CursorRow() const override { return row_; }

    void ClearScreen() override {
        EndLine();
        column_ = row_ = 1;
    }

    void GotoXY(int column, int row) override {
        if (column < 1 || column > kColumns || row < 1 || row > kRows) return;
        EndLine();
        column_ = column;
        row_ = row;
    }

    void ClearToEndOfRow() override {}

    void Write(std::string_view text) override {
        for (char ch : text) {
            const auto byte = static_cast<uint8_t>(ch);
            Track(byte);
            if (byte == '\n') {
                // CR LF ends one line, not two; a bare LF (or CR LF alone) is a line too.
                if (!crEndedLine_) Flush();
                crEndedLine_ = false;
                continue;
            }
            if (byte == '\r') {
                crEndedLine_ = !pending_.empty();
                if (crEndedLine_) Flush();
                continue;
            }
            crEndedLine_ = false;
            if (byte == '\a') continue;
            if (byte == '\b') {
                if (!pending_.empty()) pending_.pop_back();
                continue;
            }
            AppendGlyph(pending_, byte, utf8_);
        }
    }

    void Tone(unsigned, unsigned) override {
        if (!Quiet() && keyboard_.Present()) WriteAll(keyboard_.fd(), "\a");
    }

    bool DrawsScreen() const override { return false; }

    void EndLine() {
        if (!pending_.empty()) Flush();
        crEndedLine_ = false;
    }

private:
    // Follows the cursor through text as the screen library moves it (no screen is kept,
    // so nothing scrolls).
    void Track(uint8_t byte) {
        switch (byte) {
            case '\r': column_ = 1; break;
            case '\n':
                if (row_ < kRows) ++row_;
                break;
            case '\b':
                if (column_ > 1) --column_;
                break;
            case '\a': break;
            default:
                if (column_ < kColumns) {
                    ++column_;
                } else {
                    column_ = 1;
                    if (row_ < kRows) ++row_;
                }
        }
    }

    void Flush() {
        pending_ += '\n';
        if (!Quiet()) WriteAll(out_, pending_);
        pending_.clear();
    }

    int column_ = 1;
    int row_ = 1;
    std::string pending_;
    bool crEndedLine_ = false;
};

class QuietConsole final : public Console {
public:
    void ClearScreen() override { SilentConsole().ClearScreen(); }
    void GotoXY(int column, int row) override { SilentConsole().GotoXY(column, row); }
    void ClearToEndOfRow() override {}
    void Write(std::string_view) override {}
    int CursorColumn() const override { return SilentConsole().CursorColumn(); }
    int CursorRow() const override { return SilentConsole().CursorRow(); }
    bool KeyPressed() override { return false; }
    uint8_t ReadKey() override { return 0; }
    std::string ReadLine() override { return {}; }
    void Tone(unsigned, unsigned) override {}
    bool DrawsScreen() const override { return false; }
};

bool SameTerminal(int a, int b) {
    struct stat sa {}, sb {};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

int controllingTerminal = -1;

}  // namespace

namespace {

bool IsSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool IsStandardError(int fd) {
    if (fd < 0) return false;
    if (fd == 2) return true;
    struct stat a {}, e {};
    if (fstat(fd, &a) != 0 || fstat(2, &e) != 0) return false;
    if (isatty(fd) && isatty(2)) return SameTerminal(fd, 2);
    // A file both were sent to (2>&1 into a log) is no channel to a peer.
    const bool channel = S_ISSOCK(a.st_mode) || S_ISFIFO(a.st_mode);
    return channel && a.st_dev == e.st_dev && a.st_ino == e.st_ino;
}

std::string Cp437ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) AppendGlyph(out, static_cast<uint8_t>(ch), true);
    return out;
}

bool LocaleIsUtf8() {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        locale = GetEnv(name);
        if (!locale.empty()) break;
    }
    for (char& c : locale) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
}

std::unique_ptr<Console> MakeHostConsole(const ConsoleOptions& options) {
    switch (options.form) {
        case ConsoleForm::kAnsiTerminal: return std::make_unique<AnsiConsole>(options);
        case ConsoleForm::kPlainLines: return std::make_unique<PlainLinesConsole>(options);
        case ConsoleForm::kSilent: break;
    }
    return std::make_unique<QuietConsole>();
}

namespace {

// The installed console lives to the very end: the exit path's handlers (a port's clean-up
// reporting an error) may still write after static objects are gone.
Console* installedConsole = nullptr;
PlainLinesConsole* installedPlain = nullptr;

void EndInstalledLine() {
    if (installedPlain != nullptr) installedPlain->EndLine();
}

// What the program drew last reaches the terminal, unless the end comes inside a signal
// handler, where the screen's memory may be half changed.
void PresentInstalledScreen() {
    if (installedConsole != nullptr && !EndingFromSignal()) installedConsole->Present();
}

void OnResize(int) { resized.store(true); }

}  // namespace

Console& InstallConsole() {
    if (installedConsole != nullptr) return *installedConsole;
    ConsoleOptions options;
    options.outputFd = 2;
    options.form = isatty(2) ? ConsoleForm::kAnsiTerminal : ConsoleForm::kPlainLines;
    options.utf8 = LocaleIsUtf8();
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Only a program in the terminal's foreground may take its keys (and change its modes
    // without being stopped).
    if (tty >= 0 && tcgetpgrp(tty) != getpgrp()) {
        ::close(tty);
        tty = -1;
    }
    controllingTerminal = tty;
    options.keyboardFd = tty;
    AddExitHandler(RestoreTerminal);
    if (options.form == ConsoleForm::kPlainLines) {
        installedPlain = new PlainLinesConsole(options);
        installedConsole = installedPlain;
        // A text left without its line end still reaches standard error.
        AddExitHandler(EndInstalledLine);
    } else {
        installedConsole = new AnsiConsole(options);
        AddExitHandler(PresentInstalledScreen);
        struct sigaction action {};
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
    }
    // Until the line opens, a socket on standard error that is standard input or output too
    // is taken as the line it is by default: a board that hands its socket over as 0, 1 and
    // 2 gets no text in it. A pipe shared by output and errors (2>&1 | less, to read the
    // help) is told apart only when the line opens on it.
    if (options.form == ConsoleForm::kPlainLines && IsSocket(2) &&
        (IsStandardError(0) || IsStandardError(1)))
        installedConsole->SetOutputIsLine(true);
    Program().console = installedConsole;
    return *installedConsole;
}

void RestoreTerminal() {
    for (SavedMode& saved : savedModes) {
        const int fd = saved.fd.load();
        if (fd < 0) continue;
        tcsetattr(fd, TCSANOW, &saved.mode);
        saved.fd.store(-1);
    }
}

bool IsConsoleTerminal(int fd) {
    if (!isatty(fd)) return false;
    if (isatty(2) && SameTerminal(fd, 2)) return true;
    if (controllingTerminal >= 0 && SameTerminal(fd, controllingTerminal)) return true;
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    const bool same = SameTerminal(fd, tty);
    ::close(tty);
    return same;
}

bool PathIsConsoleTerminal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool same = IsConsoleTerminal(fd);
    ::close(fd);
    return same;
}

}  // namespace qmx
