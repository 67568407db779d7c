/*
 * Lays out and shows the command summary page, and turns the status of a failed port open into a
 * message. ShowHelp runs each table row through FormatHelpRow between a heading and a closing
 * prompt. ShowPortOpenError takes its code from the program's shared status word, so it must run
 * before another operation changes that word.
 */
#include "driver/help_screen.h"

#include "platform/console.h"
#include "platform/program_state.h"

namespace qmx {

// To stay aligned, a first entry may have at most 24 characters and a second at most 22; a longer
// one pushes the rest of its row to the right.
const std::array<HelpRow, 14> kHelpRows{{
    {"sxr - send relax xmodem", "sx  - send xmodem", "sxc - send xmodem crc"},
    {"sxk - send xmodem 1k", "sxg - send xmodem 1kG", "rxr - recv relax xmodem"},
    {"rx  - recv xmodem", "rxg - recv xmodem 1kG", "rxk - recv zmodem 1k"},
    {"rxc - recv xmodem crc", "sy  - send ymodem", "syg - send ymodemg"},
    {"syh - send ymodemg btch", "ry  - recv ymodem", "ryg - recv ymodemg"},
    {"ryh - recv ymodemg btch", "n1k - no 1k blocks", "nrx - no relaxed blocks"},
    {"sz  - send zmodem", "rz  - receive zmodem", "rzr - zmodem recover"},
    {"zf1 - writenewerlonger", "zf2 - writecrc", "zf3 - writeappend"},
    {"zf4 - writeclobber", "zf5 - writenewer", "zf6 - writedifferent"},
    {"zf7 - writeprotect", "z8k - 8k Zmodem Pkts", "zkn - skip no file"},
    {"zov - override trans", "dd  - destination dir", "sab - set actual bps"},
    {"@fl - path/name file lst", "com - comport number", "bd  - baud override"},
    {"irq - irq/base override", "fnm - filename", "par - parity type"},
    {"stb - stop bits", "dtb - databits", "dsz - use dsz standards"},
}};

namespace {

// Columns count from 1, so the text before an entry must be one character shorter than its column.
constexpr size_t kSecondColumn = 26;
constexpr size_t kThirdColumn = 49;

// Works on the whole row built so far, not on a single entry. With column 26, a text of 23
// characters grows to 25 and the next entry starts in 26; a text of 25 gets one blank and the next
// entry starts in 27.
void PadTo(std::string& text, size_t column) {
    // At least one blank, so that a long entry never runs into the next.
    if (text.size() + 1 < column) text.resize(column - 1, ' ');
    else text += ' ';
}

}  // namespace

std::string FormatHelpRow(const HelpRow& row) {
    std::string text(row[0]);
    PadTo(text, kSecondColumn);
    text += row[1];
    PadTo(text, kThirdColumn);
    text += row[2];
    return text;
}

void ShowHelp() {
    Console& screen = Screen();
    screen.ClearScreen();
    screen.WriteLine("Quillmark (Lite) Protocol Module Version " + std::string(kProgramVersion) +
                     " (Fossil)");
    screen.WriteLine("");
    screen.WriteLine("Command Summary Listing");
    screen.WriteLine("");
    for (const HelpRow& row : kHelpRows) screen.WriteLine(FormatHelpRow(row));
    screen.WriteLine("");
    screen.WriteLine("For Greater Detail Refer To The Documentation");
    screen.WriteLine("");
    screen.Write("Press Enter to Continue.......");
    // Holds the page until a line is read, since the clear that follows removes it. The line
    // itself is ignored.
    screen.ReadLine();
    screen.ClearScreen();
}

std::string_view PortOpenErrorText(uint16_t status) {
    switch (status) {
        case 8: return "Not Enough Memory to Initialize Port";
        case 2900: return "Too Many Ports Opened";
        case 8900: return "Out-of-range port number";
        case 8901: return "Buffer Size Incorrect";
        case 8902: return "Port not open";
        case 8903: return "Invalid Baud Rate for current port";
        case 8904: return "General programming error";
        case 8905: return "No device layer installed";
        case 8906: return "No UART Chip.";
        case 8907: return "Invalid Parity Specified";
        case 8909: return "No end of list marker found in file list";
        case 8910: return "Operation only allowed on buffered ports";
        case 8911: return "Function not supported by device-layer";
        // The empty text tells ShowPortOpenError to write nothing, not even a blank line. 8908 is
        // among the codes that end here.
        default: return "";
    }
}

void ShowPortOpenError() {
    std::string_view text = PortOpenErrorText(Program().status);
    if (!text.empty()) Screen().WriteLine(text);
}

}  // namespace qmx
