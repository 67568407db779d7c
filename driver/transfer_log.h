// The log hook: one line per file event, in the program's own form or as the DSZLOG line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol_object.h"

namespace qmx {

class ProtocolObject;

// Appends the line for `kind` to the run's log file and deletes a partial file of a failed
// non-ZMODEM receive. Returns 0, or the file error when the log file could not be opened or
// created (then nothing is written and nothing shown). A failed write ends the program with
// the error as exit code.
uint16_t AppendTransferLog(ProtocolObject& protocol, LogKind kind);

// The log hook itself: AppendTransferLog, whose answer the protocols do not look at.
void WriteTransferLog(ProtocolObject& protocol, LogKind kind);

// The hook the driver installs on every run: counts the file's end for the run's result,
// then writes the log line when FLN= or DSZ asked for a log (without either, none).
void RecordFileEvent(ProtocolObject& protocol, LogKind kind);

// Protocol name, event text and file name; empty for the two start kinds.
std::string OwnLogLine(std::string_view protocolName, LogKind kind, std::string_view fileName);

// The fixed-column DSZ result line.
std::string DszLogLine(int64_t fileSize, int32_t baud, double averageCps, uint16_t totalErrors,
                       uint16_t blockLength, std::string_view fileName);

}  // namespace qmx
