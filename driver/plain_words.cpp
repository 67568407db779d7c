/*
 * Turns the status code of a failed or refused transfer into a sentence about the file, and shows
 * each distinct sentence once below the status rows. ShowPlainWords takes the file's name and size
 * from the running protocol, PlainWordsFor looks at the disk to find the reason, and ShowNote
 * records and writes the result. The list Driver().plainWordsShown is the shared state: a note's
 * row is worked out from the lengths of the notes before it, so RedrawNotes can put them back
 * where they were. An empty text means that there is nothing to say.
 */
#include "driver/plain_words.h"

#include <algorithm>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "driver/run_settings.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "protocol/transfer_files.h"
#include "platform/program_state.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

// Below the seven status rows and the blank row after them.
constexpr int kFirstNoteRow = 9;

// What a search for one path found. PlainWordsFor reads a negative size as a file too large for a
// transfer.
struct Entry {
    bool found = false;
    uint8_t attr = 0;
    int64_t size = 0;
};

// A failed search and an empty path both give `found` false, so callers test it before they use
// the attributes or the size.
Entry Look(const std::string& path) {
    Entry e;
    if (path.empty()) return e;
    DosSearchRec rec;
    if (DosFiles().FindFirst(path, faAnyFile, rec) == kDosOk) {
        e.found = true;
        e.attr = rec.attr;
        e.size = rec.size;
    }
    return e;
}

// A link is ruled out first, then a file in the directory's place; what remains is reported as
// missing. `dir` is empty when the file name has no directory part.
std::string ExplainMissingDirectory(const std::string& dir) {
    if (dir.empty()) return "its directory does not exist";
    if (WhyRefused(dir) == DosRefusal::Link) return dir + " is a symbolic link, not followed";
    const Entry d = Look(dir);
    if (d.found && (d.attr & faDirectory) == 0) return dir + " is a file, not a directory";
    return "the directory " + dir + " does not exist";
}

// The row below the first `lines` plain-words lines; rows a long name wraps onto count.
int NextFreeRow(size_t lines) {
    const std::vector<std::string>& shown = Driver().plainWordsShown;
    int row = kFirstNoteRow;
    // Division rounded up: on a screen 80 columns wide, 80 characters take (80 + 79) / 80 = 1 row
    // and 81 take 2.
    for (size_t i = 0; i < lines && i < shown.size(); ++i)
        row += static_cast<int>((shown[i].size() + Console::kColumns - 1) / Console::kColumns);
    return row;
}

}  // namespace

// Goes from cheap to costly: the code is filtered first, then come the sentences that need only
// the name or the offered size, and the disk is searched last.
std::string PlainWordsFor(uint16_t code, bool sending, const std::string& fileName,
                          int64_t offeredSize) {
    if (fileName.empty()) return {};
    const uint16_t base = ErrorBase(code);
    // Only these have words; every other code (the port reports a read that comes up short
    // at each poll of an idle line) must not cost a search of the file's path.
    if (base != kDosFileNotFound && base != kDosPathNotFound && base != kDosAccessDenied &&
        !((base == scDiskFull || base == scBadFileSize || base == scTableFull ||
           base == scNoFilename || base == scFileExists) && !sending))
        return {};
    // The filter above lets the sc codes through only when receiving, so the sentences from here
    // to the full disk all speak of an incoming file.
    if (base == scNoFilename)
        return "Refused " + fileName + ": the name names no file (a directory, a drive or nothing).";
    if (base == scFileExists) return "Refused " + fileName + ": a file of that name is there and is kept.";
    if (base == scTableFull)
        return "Refused " + fileName + ": a batch takes at most " +
               std::to_string(kBatchFileLimit) + " files.";
    const std::string largest = std::to_string(Program().largestFile);
    // The same code also ends a file whose data did not end at the size offered.
    if (base == scBadFileSize) {
        // A size equal to the limit is still allowed, so it gets no words.
        if (offeredSize <= Program().largestFile) return {};
        return "Refused " + fileName + ": the sender's file is larger than " + largest +
               " bytes, the most a transfer can carry.";
    }
    const std::string dir = JustPathname(fileName);
    const Entry f = Look(fileName);
    // The manual page promises plain words for a file that cannot be written. The file
    // services stop a file at the largest one the run takes with the same short write that
    // a full disk gives.
    if (base == scDiskFull) {
        // A file found at the limit, or beyond it, was stopped by the limit; a shorter one, or
        // none at all, points to the disk.
        if (f.found && (f.size < 0 || f.size >= Program().largestFile))
            return "Cannot write " + fileName + ": it reached " + largest +
                   " bytes, the most a transfer can carry.";
        return "Cannot write " + fileName + ": the disk is full.";
    }
    std::string why;
    if (sending) {
        switch (base) {
            case kDosFileNotFound: why = "there is no such file"; break;
            case kDosPathNotFound: why = ExplainMissingDirectory(dir); break;
            case kDosAccessDenied:
                // The more exact reasons come first; a plain lack of permission is the answer only
                // when none of them fits.
                if (WhyRefused(fileName) == DosRefusal::NotRegular)
                    why = "it is not a regular file (a device, a FIFO or a socket)";
                else if (f.found && f.size < 0)
                    why = "it is larger than " + largest + " bytes, the most a transfer can carry";
                else if (f.found && (f.attr & faDirectory) != 0)
                    why = "it is a directory";
                else
                    why = "reading it is not allowed";
                break;
            default: break;
        }
        return why.empty() ? why : "Cannot send " + fileName + ": " + why + ".";
    }
    switch (base) {
        case kDosPathNotFound: why = ExplainMissingDirectory(dir); break;
        case kDosAccessDenied:
            // The reason recorded by the file services goes first. Values without a case leave
            // `why` empty, and the file's attributes decide below.
            switch (WhyRefused(fileName)) {
                case DosRefusal::Link: why = "a symbolic link of that name is in the way"; break;
                case DosRefusal::NotRegular:
                    why = "a device, FIFO or socket of that name is in the way";
                    break;
                case DosRefusal::OtherLinks:
                    why = "the file of that name has other hard links";
                    break;
                case DosRefusal::Guarded: why = "it is the log file in use"; break;
                case DosRefusal::InUse:
                    why = "another receiver is writing the file of that name";
                    break;
                default: break;
            }
            // Leaves the outer switch, so that the tests below cannot replace the reason already
            // found.
            if (!why.empty()) break;
            if (f.found && (f.attr & faDirectory) != 0)
                why = "a directory of that name is in the way";
            else if (f.found && f.size < 0)
                why = "a file of that name is larger than " + largest + " bytes";
            else if (f.found && (f.attr & faReadOnly) != 0)
                why = "a read-only file of that name is in the way";
            else
                why = "writing in " + (dir.empty() ? std::string("the current directory") : dir) +
                      " is not allowed";
            break;
        default: break;
    }
    // When receiving, kDosFileNotFound has no case, so `why` is still empty here and no half
    // sentence is shown.
    return why.empty() ? why : "Cannot write " + fileName + ": " + why + ".";
}

void RedrawNotes() {
    Console& screen = Screen();
    const std::vector<std::string>& shown = Driver().plainWordsShown;
    for (size_t i = 0; i < shown.size(); ++i) {
        const int row = NextFreeRow(i);
        // Rows only grow from one note to the next, so once one falls below the screen the rest
        // would too.
        if (row > Console::kRows) return;
        screen.GotoXY(1, row);
        screen.ClearToEndOfRow();
        screen.Write(shown[i]);
    }
}

// A text already in the list is dropped, so a code reported again and again for the same file
// shows one line.
void ShowNote(const std::string& text) {
    if (text.empty()) return;
    DriverState& run = Driver();
    Console& screen = Screen();
    if (std::find(run.plainWordsShown.begin(), run.plainWordsShown.end(), text) !=
        run.plainWordsShown.end())
        return;
    // Recorded before it is known whether it fits or a screen is drawn at all, so a note that
    // found no room still counts as shown.
    run.plainWordsShown.push_back(text);
    if (!screen.DrawsScreen()) {
        screen.WriteLine(text);
        return;
    }
    // The new note is already in the list, so it is left out of the count to get its own row
    // rather than the one after it.
    const int row = NextFreeRow(run.plainWordsShown.size() - 1);
    if (row > Console::kRows) return;
    screen.GotoXY(1, row);
    screen.ClearToEndOfRow();
    screen.Write(text);
}

// A direction index of 0 means sending. Without a protocol object there is no file to name, so
// nothing is shown.
void ShowPlainWords(uint16_t code) {
    DriverState& run = Driver();
    if (run.protocol == nullptr) return;
    ShowNote(PlainWordsFor(code, run.directionIndex == 0, run.protocol->GetFileName(),
                           run.protocol->GetFileSize()));
}

// The result can lie beyond the last row of the screen when there are many notes; the caller has
// to limit it.
int RowBelowTheNotes() {
    const size_t notes = Driver().plainWordsShown.size();
    return notes == 0 ? kFirstNoteRow : NextFreeRow(notes);
}

void LeaveCursorBelowTheDisplay() {
    Console& screen = Screen();
    if (!screen.DrawsScreen()) return;
    // The blank row under the seven status rows stays blank when there are no lines.
    const int below = RowBelowTheNotes();
    // Held to the last row, as the notes may reach further than the screen does.
    const int row = below > Console::kRows ? Console::kRows : below;
    // A cursor already further down stays where it is.
    if (screen.CursorRow() < row) screen.GotoXY(1, row);
    screen.ParkCursor(0);
    screen.Present();
}

}  // namespace qmx
