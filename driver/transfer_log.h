// The log hook: one line per file event, in the program's own form or as the DSZLOG line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol_object.h"

namespace qmx {

class ProtocolObject;

// Appends the line for `kind` to the run's log file. Returns 0, or the file error when the
// log file could not be opened or created (then nothing is written and nothing shown). A
// failed write ends the program with the error as exit code.
uint16_t AppendTransferLog(ProtocolObject& protocol, LogKind kind);

// The log hook of a run with a log: AppendTransferLog, whose answer the protocols do not
// look at; a log that cannot be written is said on the console. (The partial file of a failed
// XMODEM or YMODEM receive is no business of the log: the receiver deletes it through its
// handle before it closes it, log or none.)
void WriteTransferLog(ProtocolObject& protocol, LogKind kind);

// The hook the driver installs on every run: counts the file's end for the run's result,
// then writes the log line when FLN= or DSZ asked for a log (without either, none).
void RecordFileEvent(ProtocolObject& protocol, LogKind kind);

// Protocol name, event text and file name; empty for the two start kinds.
std::string OwnLogLine(std::string_view protocolName, LogKind kind, std::string_view fileName);

// The fixed-column DSZ result line. Where every value fits its column the columns are the
// specified ones to the byte; a value wider than its column widens the line instead of
// being cut, and stays apart from its neighbours by a blank.
std::string DszLogLine(int64_t fileSize, int32_t baud, double averageCps, uint16_t totalErrors,
                       uint16_t blockLength, std::string_view fileName);

// The line of the result mode: the DSZ columns with `letter` first (see ResultLetter), a
// blank between any two columns that would touch (a seven-digit size too), and the serial
// field after the name, so that the name is never the last blank-separated word.
std::string ResultLogLine(char letter, int64_t bytes, int32_t baud, double averageCps,
                          uint16_t totalErrors, uint16_t blockLength, std::string_view fileName);
constexpr std::string_view kResultSerial = "0";

// The result mode's first letter: a file received whole Z (ZMODEM), B (YMODEM), H (YMODEM-G),
// R (XMODEM, every variant); sent whole z, b, h, S; a failed file E, or L when the carrier
// was lost; a skipped file E.
char ResultLetter(ProtocolKind kind, LogKind event, bool carrierLost);

// `text` with every control character a terminal could act on made "_": C0 and DEL, the C1
// controls as UTF-8 (U+0080..U+009F) and as single 8-bit bytes (80h..9Fh), and the
// bidirectional embeddings, overrides, isolates and marks. Other UTF-8 and other 8-bit
// bytes pass.
std::string LogSafeText(std::string_view text);

}  // namespace qmx
