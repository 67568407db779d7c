// The host consoles and the choice among them at start-up.
//
// The console is standard error. When it is a terminal the screen is drawn there with ANSI
// sequences; when it is not, texts go there as plain lines and the status display is not
// drawn. Keys are read raw, without echo, from the controlling terminal when there is one;
// with none no key ever waits. Code page 437 bytes are written as Unicode when the locale
// (LC_ALL, else LC_CTYPE, else LANG) names UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace qmx {

// Code page 437 text as UTF-8: 80h..FFh and the glyphs of 01h..1Fh and 7Fh as their Unicode
// characters (B0h -> U+2591, B2h -> U+2593, C4h -> U+2500, ...). CR, LF, BS and BEL stay
// control characters.
std::string Cp437ToUtf8(std::string_view text);

// True when the locale the environment names is UTF-8.
bool LocaleIsUtf8();

enum class ConsoleForm { kAnsiTerminal, kPlainLines, kSilent };

struct ConsoleOptions {
    ConsoleForm form = ConsoleForm::kAnsiTerminal;
    int outputFd = 2;     // where the screen or the lines go
    int keyboardFd = -1;  // raw keys come from here; -1 for none
    bool utf8 = false;
};

// A console of the given form on the given descriptors. The keyboard descriptor is put in
// raw no-echo mode until RestoreTerminal or destruction (it is not closed).
std::unique_ptr<Console> MakeHostConsole(const ConsoleOptions& options);

// Chooses the form for this process (standard error a terminal or not; the controlling
// terminal as keyboard), installs it as Program().console, and registers the terminal
// restore with the exit path. Called once at start-up; returns the console.
Console& InstallConsole();

// Puts every keyboard the host consoles set up back in the mode it was found in. Run by the
// exit path; safe from a signal handler.
void RestoreTerminal();

// True when `fd` is a terminal and the same one as the console's (standard error's) or the
// controlling terminal: the line must then tell the console SetLineIsTerminal(true).
bool IsConsoleTerminal(int fd);
// True when `fd` is standard error's own channel: the same socket or pipe (by device and
// inode), or the same terminal. A line on it must tell the console SetOutputIsLine(true).
bool IsStandardError(int fd);
// The same for a device path (opened without becoming the controlling terminal, then closed).
bool PathIsConsoleTerminal(const std::string& path);

}  // namespace qmx
