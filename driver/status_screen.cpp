/*
 * Paints the text display of a running transfer from values it reads out of the protocol object on
 * each call, keeping none of its own in between. ConfigureProtocol installs ShowTransferStatus as
 * the status hook; it first stores the average rate and the run's flags in Program() and Driver(),
 * then returns early if the console draws no screen. Otherwise it writes each row at a fixed
 * position, with DrawProgressBar and ShowStatusLine filling the bar and message rows, and parks
 * the cursor before the final update.
 */
#include "driver/status_screen.h"

#include <cmath>

#include "common/status_codes.h"
#include "common/text_helpers.h"
#include "driver/plain_words.h"
#include "driver/run_settings.h"
#include "platform/console.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

constexpr int kBarColumn = 13;
constexpr int kBarRow = 3;
constexpr int kBarWidth = 49;
constexpr char kLightShade = '\xB0';
constexpr char kDarkShade = '\xB2';

// Indexed by DriverState::directionIndex, which ConfigureProtocol sets to 0 for sending and 1 for
// receiving.
const char* const kDirectionTexts[2] = {"Upload", "Download"};

// Minutes are not folded into hours: 65 gives "1:05" and 3600 gives "60:00".
std::string MinutesSeconds(int64_t seconds) {
    std::string s = std::to_string(seconds % 60);
    if (s.size() < 2) s.insert(0, 1, '0');
    return std::to_string(seconds / 60) + ":" + s;
}

}  // namespace

std::string BlankIfZero(int64_t value) { return value == 0 ? std::string() : std::to_string(value); }

// 65 seconds become "01:05"; 5999 seconds, "99:59", is the longest time that fits uncut.
std::string TimeField(int64_t seconds) { return PadLeft(MinutesSeconds(seconds), 5, '0'); }

// Bytes before the start offset do not count: 10000 transferred from offset 1000 in 182 ticks is
// 9000 bytes in 10 seconds, or 900.
double AverageCps(int64_t bytesTransferred, int64_t startOffset, int32_t elapsedTicks) {
    if (elapsedTicks <= 0) return 0.0;
    return static_cast<double>(bytesTransferred - startOffset) / (elapsedTicks / 18.2);
}

// Cells are rounded down and capped at the width. Only dark cells are written, so a smaller
// fraction does not shorten a bar already on the screen.
void DrawProgressBar(int width, double fraction) {
    double cells = std::floor(fraction * width);
    int n = cells > width ? width : static_cast<int>(cells);
    if (n <= 0) return;
    Screen().GotoXY(kBarColumn, kBarRow);
    Screen().Write(std::string(static_cast<size_t>(n), kDarkShade));
}

void ShowStatusLine() {
    uint16_t status = Program().status;
    if (status == 0 || status == 65535) return;
    Console& screen = Screen();
    screen.GotoXY(1, 4);
    screen.ClearToEndOfRow();
    screen.Write("Status: " + ErrorText(status));
}

void ShowTransferStatus(ProtocolObject& p, bool, bool) {
    Console& screen = Screen();
    const uint16_t blockLength = p.GetBlockLength();
    const int64_t fileSize = p.GetFileSize();
    const int64_t remaining = p.GetBytesRemaining();
    const int64_t transferred = p.GetBytesTransferred();
    const ProtocolKind kind = p.GetProtocolKind();
    const int32_t elapsed = p.GetElapsedTicks();
    const uint16_t blocksDone = p.GetBlocksTransferred();
    const CheckKind check = p.GetCheckKind();
    const std::string name = p.GetFileNameOnly();
    const int64_t startOffset = p.GetStartOffset();
    const uint8_t direction = Driver().directionIndex;

    // Computed whether or not the screen is drawn: the log reports it.
    Program().averageCps = AverageCps(transferred, startOffset, elapsed);
    // Kept for the words at the end of the run, drawn or not.
    DriverState& run = Driver();
    // Both values are set but never cleared here, so a status that returns to 0 leaves the last
    // real one in place.
    if (!p.GetFileName().empty()) run.fileSeen = true;
    if (Program().status != 0 && Program().status != 65535) run.lastStatus = Program().status;
    // Plain lines, or the line on the console's own terminal: no display.
    if (!screen.DrawsScreen()) return;

    screen.GotoXY(1, 5);
    // Any direction above 1 reads as 1, which keeps the index inside the two texts.
    screen.Write("Active Protocol: " + std::string(ProtocolName(kind)) + " " +
                 kDirectionTexts[direction > 1 ? 1 : direction] + " " + std::string(CheckKindText(check)));

    screen.GotoXY(1, 1);
    screen.ClearToEndOfRow();
    screen.Write(PadRight(UpperCase(name), 12));

    screen.GotoXY(1, 2);
    screen.ClearToEndOfRow();
    screen.Write("Byte Guage: " + BlankIfZero(fileSize) + " / " + std::to_string(transferred) +
                 " / " + BlankIfZero(remaining));

    // A protocol always has a block length; a zero one would only divide by zero here.
    const uint16_t totalBlocks =
        (fileSize == 0 || blockLength == 0)
            ? 0
            : static_cast<uint16_t>(fileSize / blockLength + 1);

    screen.GotoXY(1, 7);
    screen.ClearToEndOfRow();
    // The outer fields are the protocol's estimates for the whole file and for the rest; the
    // middle one is measured time, so the three need not add up.
    screen.Write("Time Guage: " + TimeField(p.EstimateSeconds(fileSize)) + " / " +
                 TimeField(TicksToSeconds(elapsed)) + " / " +
                 TimeField(p.EstimateSeconds(remaining)));

    // Rounds up, so a partial block counts: 1025 bytes left in blocks of 1024 make 2, and 1024
    // make 1.
    const uint16_t blocksLeft =
        blockLength == 0 ? 0
                         : static_cast<uint16_t>((static_cast<int64_t>(remaining) + blockLength - 1) /
                                                 blockLength);
    screen.GotoXY(1, 6);
    screen.ClearToEndOfRow();
    screen.Write("Block Guage: " + std::to_string(blockLength) + " / " + BlankIfZero(totalBlocks) +
                 " / " + std::to_string(blocksDone) + " / " + BlankIfZero(blocksLeft));

    // The light track is laid only while nothing has been transferred, which also wipes the
    // previous file's bar. It must come before DrawProgressBar, whose dark cells it would
    // overwrite.
    if (transferred == 0) {
        screen.GotoXY(kBarColumn, kBarRow);
        screen.ClearToEndOfRow();
        screen.Write(std::string(kBarWidth, kLightShade));
    }
    // With 2500 of 10000 bytes remaining this is 0.75, which fills 36 of the 49 cells.
    const double fraction =
        fileSize == 0 ? 0.0 : 1.0 - static_cast<double>(remaining) / static_cast<double>(fileSize);
    DrawProgressBar(kBarWidth, fraction);

    ShowStatusLine();
    // What a peer writes to the terminal lands below the display, not inside it.
    screen.ParkCursor(RowBelowTheNotes());
    screen.Update();
}

}  // namespace qmx
