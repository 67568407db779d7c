#include "driver/transfer_log.h"

#include <cmath>

#include "common/status_codes.h"
#include "common/text_helpers.h"
#include "driver/plain_words.h"
#include "driver/run_settings.h"
#include "platform/dos_files.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

// The event text of each LogKind; the start kinds write nothing.
std::string_view EventText(LogKind kind) {
    switch (kind) {
        case lkReceiveOk: return " receive ";
        case lkReceiveFail: return " receive aborted ";
        case lkReceiveSkip: return " receive skipped ";
        case lkTransmitOk: return " transmit ";
        case lkTransmitFail: return " transmit aborted ";
        case lkTransmitSkip: return " transmit skipped ";
        default: return "";
    }
}

// Opens the log for appending, creating it when it does not exist yet. Every line then goes
// at the end as it is at that moment, so programs sharing one log neither lose nor tear lines.
uint16_t OpenForAppend(std::string_view path, DosHandle& handle) {
    return DosFiles().Open(path, omAppend, handle);
}

// A line that cannot be written ends the program with the error as its exit code.
void AppendLine(DosHandle handle, const std::string& line) {
    std::string text = line + "\r\n";
    uint32_t written = 0;
    uint16_t error = DosFiles().Write(handle, text.data(), static_cast<uint32_t>(text.size()),
                                      written);
    if (error == kDosOk && written != text.size()) error = 101;  // disk full
    if (error != kDosOk) {
        DosFiles().Close(handle);
        ExitProgram(error);
    }
}

int32_t LineRate(const ProtocolObject& p) {
    const PortObject& port = p.GetPort();
    return port.record != nullptr ? port.record->baud : 0;
}

}  // namespace

std::string OwnLogLine(std::string_view protocolName, LogKind kind, std::string_view fileName) {
    std::string_view event = EventText(kind);
    if (event.empty()) return {};
    return std::string(protocolName) + std::string(event) + std::string(fileName);
}

std::string DszLogLine(int64_t fileSize, int32_t baud, double averageCps, uint16_t totalErrors,
                       uint16_t blockLength, std::string_view fileName) {
    std::string line = "Z";
    line += PadLeft(std::to_string(fileSize), 7, ' ');
    line += ' ';
    line += PadLeft(std::to_string(baud) + " bps ", 10, ' ');
    line += PadLeft(std::to_string(std::lround(averageCps)) + " cps", 10, ' ');
    line += PadLeft(std::to_string(totalErrors) + " errors", 11, ' ');
    line += "     0 ";
    line += PadLeft(std::to_string(blockLength), 5, ' ');
    line += ' ';
    line += fileName;
    return line;
}

uint16_t AppendTransferLog(ProtocolObject& p, LogKind kind) {
    const RunSettings& settings = Driver().settings;
    const std::string logName =
        settings.dszMode ? GetEnv("DSZLOG") : settings.logFileName;
    DosHandle handle = kNoDosHandle;
    if (uint16_t error = OpenForAppend(logName, handle)) return error;

    const std::string fileName = p.GetFileName();
    const ProtocolKind protocolKind = p.GetProtocolKind();
    const std::string_view protocolName = ProtocolName(protocolKind);
    switch (kind) {
        case lkReceiveOk:
        case lkTransmitOk:
            if (settings.dszMode) {
                AppendLine(handle, DszLogLine(p.GetFileSize(), LineRate(p),
                                              Program().averageCps, p.GetTotalErrors(),
                                              p.GetBlockLength(), fileName));
            } else {
                AppendLine(handle, OwnLogLine(protocolName, kind, fileName));
            }
            break;
        case lkReceiveFail:
            AppendLine(handle, OwnLogLine(protocolName, kind, fileName));
            // What came of the file so far is of no use, except to ZMODEM's crash recovery.
            if (protocolKind != pkZmodem) DosFiles().Delete(fileName);
            break;
        case lkReceiveSkip:
        case lkTransmitFail:
        case lkTransmitSkip:
            AppendLine(handle, OwnLogLine(protocolName, kind, fileName));
            break;
        default:
            break;
    }
    DosFiles().Close(handle);
    return 0;
}

void WriteTransferLog(ProtocolObject& p, LogKind kind) {
    const uint16_t error = AppendTransferLog(p, kind);
    if (error == 0) return;
    // The transfer goes on without the line, but not in silence: a BBS reads this log.
    const RunSettings& settings = Driver().settings;
    const std::string name = settings.dszMode ? GetEnv("DSZLOG") : settings.logFileName;
    ShowNote("Cannot write the log " + name + ": " + ErrorText(error) + ".");
}

void RecordFileEvent(ProtocolObject& p, LogKind kind) {
    DriverState& run = Driver();
    CountFileEnd(run.outcome, kind);
    if (run.settings.logFileGiven || run.settings.dszMode) WriteTransferLog(p, kind);
}

}  // namespace qmx
