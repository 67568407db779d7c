// Standard error as the sz/rz face uses it: its messages and its progress line, written
// straight to descriptor 2 (the DOS face's console is not installed there).
#pragma once

#include <string_view>

namespace qmx {

// True when standard error is a terminal: the progress line is then redrawn in place.
bool StandardErrorIsTerminal();

// True when standard error and standard output are the same file (one terminal, socket or
// pipe): what is written to standard error then goes on the line the transfer uses.
bool StandardErrorIsStandardOutput();

// Writes all of `text` (retrying short writes and interruptions); an error drops the rest.
void WriteStandardError(std::string_view text);

// The same for standard output (--help, --version, the 256-code test).
void WriteStandardOutput(std::string_view text);

}  // namespace qmx
