// What a file-system failure inside a transfer means, in plain words, beside the status
// message the screen shows for its number ("Path not found", "File access denied"): which
// file, and what the host can tell about it (no such directory, a file too large to carry,
// a directory in the way).
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

// The plain-words line for status `code` met while sending (or receiving) `fileName`, or
// the empty text when there is nothing to add to the code's own message. `offeredSize` is
// the size the sender's offer gave (a header's bad size has words only when it is above the
// run's largest file).
std::string PlainWordsFor(uint16_t code, bool sending, const std::string& fileName,
                          int64_t offeredSize = 0);

// Shows the plain-words line for `code` and the run's current file, once per text: below
// the status rows on a drawn screen (from row 9), as a line of its own otherwise.
void ShowPlainWords(uint16_t code);

// A line kept below the status rows (from row 9, each text once), or a plain line of its
// own when no display is drawn.
void ShowNote(const std::string& text);
// Draws the notes shown so far again (after a clear of the screen).
void RedrawNotes();

// The first row below the display and its notes.
int RowBelowTheNotes();

// At the end of a transfer on a drawn screen: the cursor goes to column 1 below the status
// rows and any plain-words lines, so that what the calling program writes next (a terminal
// program's "exit status" line, a prompt) does not land inside the display.
void LeaveCursorBelowTheDisplay();

}  // namespace qmx
