/*
 * Finds the words for a run that moved nothing or could not open its port. ComVariableWords and
 * RateWords only build text, empty when they have nothing to add, which RunProgram tests before it
 * writes. SayHowTheTransferEnded reads the shared driver state once the transfer is over and
 * writes to the screen itself.
 */
#include "driver/run_notices.h"

#include "common/status_codes.h"
#include "driver/plain_words.h"
#include "driver/run_settings.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "port/fossil_layer.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"

namespace qmx {

namespace {

constexpr int kStatusRow = 4;
constexpr int kCarrierRow = 8;

std::string NothingToSendWords(const RunSettings& s) {
    if (s.fileSpec.empty())
        return "Nothing to send: name the file with FNM=NAME (or, with DSZ, as a parameter).";
    // Only a pattern with "*" is searched for again; a plain name gets no words from here.
    if (s.fileSpec.find('*') != std::string::npos) {
        DosSearchRec found;
        if (DosFiles().FindFirst(s.fileSpec, kSendSearchAttributes, found) != kDosOk)
            return "Nothing to send: no file matches " + s.fileSpec + ".";
    }
    return {};
}

}  // namespace

std::string ComVariableWords(const RunSettings& s) {
    // Port 0 is the one value that gets words; a variable that gave a higher number has named some
    // port.
    if (!s.comFromVariable || s.comPort != 0) return {};
    if (s.comVariableValue.empty())
        return "COM=%" + s.comVariable + "%: the variable " + s.comVariable +
               " is not set, so it names no port.";
    return "COM=%" + s.comVariable + "%: " + s.comVariable + " holds \"" + s.comVariableValue +
           "\", which is not a port number (1 to 36).";
}

// Rate 0 counts as nameable because it asks for the line's current rate. Otherwise a negative
// RateCode means the table has no such rate, as for 38400.
bool FossilNamesRate(int32_t rate) { return rate == 0 || RateCode(rate) >= 0; }

std::string RateWords(const RunSettings& s) {
    if (!s.explicitLineSettings || s.baudRate == kRateNotGiven || FossilNamesRate(s.baudRate))
        return {};
    return "BD=" + std::to_string(s.baudRate) +
           ": the port is set to 300, 600, 1200, 2400, 4800, 9600 or 19200 only. Leave BD= out, "
           "or add BBS to take any rate up to 115200: the line then keeps its own (a socket has "
           "none; a serial device's is set with QMX_COM" + std::to_string(s.comPort) +
           "=tty:PATH,RATE).";
}

void SayHowTheTransferEnded(const RunSettings& s) {
    const DriverState& run = Driver();
    Console& screen = Screen();
    // A status of scNoFilename gets no note here.
    if (!run.fileSeen && run.lastStatus != scNoFilename) {
        std::string words;
        if (s.sending) {
            words = NothingToSendWords(s);
        } else if (!run.carrierLost) {
            words = "No file received: the session ended before the sender offered one.";
            // Row 4 says it too when it has nothing else to say.
            if (screen.DrawsScreen() && run.lastStatus == 0) {
                // The row is cleared before writing, so that the rest of a longer status does not
                // stay behind the new words.
                screen.GotoXY(1, kStatusRow);
                screen.ClearToEndOfRow();
                screen.Write("Status: No file received");
            }
        }
        ShowNote(words);
    }
    // The display's last redraw went over "No Carrier...." on row 1: it stays on the row
    // below the display (what a peer wrote further down is left alone).
    if (run.carrierLost && screen.DrawsScreen()) {
        screen.GotoXY(1, kCarrierRow);
        screen.ClearToEndOfRow();
        screen.Write("No Carrier....");
    }
    // Without a display the status row was never seen: its last message, once.
    if (!screen.DrawsScreen() && run.lastStatus != 0)
        screen.WriteLine("Status: " + ErrorText(run.lastStatus));
}

}  // namespace qmx
