#include "driver/transfer_log.h"

#include <cmath>
#include <vector>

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

namespace {

// One column of the DSZ line: its text and the width it is right-aligned in.
struct Column {
    std::string text;
    size_t width;
};

// The columns as specified, each padded to its width. A text wider than its column is not
// cut: the line widens (only blanks it ends with are dropped, as the cut drops them), and a
// blank keeps it apart from its neighbours. `apartAlways` puts a blank between any two
// columns that would touch, the letter and a seven-digit size among them.
std::string JoinColumns(const std::vector<Column>& columns, bool apartAlways) {
    std::string line;
    bool lastWide = false;
    for (const Column& c : columns) {
        std::string text = c.text;
        const bool wide = text.size() > c.width;
        if (wide) {
            while (text.size() > c.width && !text.empty() && text.back() == ' ') text.pop_back();
        } else {
            text = PadLeft(text, c.width, ' ');
        }
        const bool touching = !line.empty() && line.back() != ' ' && !text.empty() &&
                              text.front() != ' ';
        if (touching && (apartAlways || wide || lastWide)) line += ' ';
        line += text;
        lastWide = wide;
    }
    return line;
}

std::string DszColumns(char letter, int64_t bytes, int32_t baud, double averageCps,
                       uint16_t totalErrors, uint16_t blockLength, bool apartAlways) {
    return JoinColumns({{std::string(1, letter), 1},
                        {std::to_string(bytes), 7},
                        {" ", 1},
                        {std::to_string(baud) + " bps ", 10},
                        {std::to_string(std::lround(averageCps)) + " cps", 10},
                        {std::to_string(totalErrors) + " errors", 11},
                        {"     0 ", 7},
                        {std::to_string(blockLength), 5},
                        {" ", 1}},
                       apartAlways);
}

bool IsBidiControl(uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 character at `text[i]` and its code, or 0.
size_t Utf8At(std::string_view text, size_t i, uint32_t& code) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < lowest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string LogSafeText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte < 0x80) {
            safe += (byte < 0x20 || byte == 0x7F) ? '_' : static_cast<char>(byte);
            ++i;
            continue;
        }
        uint32_t code = 0;
        if (const size_t length = Utf8At(text, i, code); length > 0) {
            if ((code >= 0x80 && code <= 0x9F) || IsBidiControl(code)) {
                safe += '_';
            } else {
                safe.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        // A byte of an 8-bit character set: 80h..9Fh are its C1 controls (9Bh starts a
        // terminal command as ESC [ does).
        safe += byte <= 0x9F ? '_' : static_cast<char>(byte);
        ++i;
    }
    return safe;
}

std::string DszLogLine(int64_t fileSize, int32_t baud, double averageCps, uint16_t totalErrors,
                       uint16_t blockLength, std::string_view fileName) {
    return DszColumns('Z', fileSize, baud, averageCps, totalErrors, blockLength, false) +
           std::string(fileName);
}

std::string ResultLogLine(char letter, int64_t bytes, int32_t baud, double averageCps,
                          uint16_t totalErrors, uint16_t blockLength, std::string_view fileName) {
    return DszColumns(letter, bytes, baud, averageCps, totalErrors, blockLength, true) +
           std::string(fileName) + " " + std::string(kResultSerial);
}

char ResultLetter(ProtocolKind kind, LogKind event, bool carrierLost) {
    const bool received = event == lkReceiveOk;
    switch (event) {
        case lkReceiveOk:
        case lkTransmitOk: break;
        case lkReceiveFail:
        case lkTransmitFail: return carrierLost ? 'L' : 'E';
        default: return 'E';  // skipped: not moved
    }
    switch (kind) {
        case pkZmodem: return received ? 'Z' : 'z';
        case pkYmodem: return received ? 'B' : 'b';
        case pkYmodemG: return received ? 'H' : 'h';
        default: return received ? 'R' : 'S';  // every XMODEM, its 1K-G variant too
    }
}

uint16_t AppendTransferLog(ProtocolObject& p, LogKind kind) {
    const RunSettings& settings = Driver().settings;
    const std::string logName =
        settings.dszMode ? GetEnv("DSZLOG") : settings.logFileName;
    DosHandle handle = kNoDosHandle;
    if (uint16_t error = OpenForAppend(logName, handle)) return error;

    const std::string partialName = p.GetFileName();
    // The name is mostly the peer's choice: no byte of it may command a terminal that shows
    // the log.
    const std::string fileName = LogSafeText(partialName);
    const ProtocolKind protocolKind = p.GetProtocolKind();
    const std::string_view protocolName = ProtocolName(protocolKind);
    if (settings.resultMode && kind != lkReceiveStart && kind != lkTransmitStart) {
        const bool ok = kind == lkReceiveOk || kind == lkTransmitOk;
        // A file that did not go whole counts what moved of it: nothing when its data never
        // started, as long as the counters still hold the file before.
        const DriverState& run = Driver();
        const bool moved = run.fileInProgress && p.GetBytesTransferred() != run.bytesAtStart;
        const int64_t bytes = ok ? p.GetFileSize() : moved ? p.GetBytesTransferred() : 0;
        AppendLine(handle, ResultLogLine(ResultLetter(protocolKind, kind, Driver().carrierLost),
                                         bytes, LineRate(p), Program().averageCps,
                                         p.GetTotalErrors(), p.GetBlockLength(), fileName));
        DosFiles().Close(handle);
        return 0;
    }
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
    if (kind == lkReceiveStart || kind == lkTransmitStart) {
        run.fileInProgress = true;
        run.bytesAtStart = p.GetBytesTransferred();
    }
    if (run.settings.logFileGiven || run.settings.dszMode) WriteTransferLog(p, kind);
    if (kind != lkReceiveStart && kind != lkTransmitStart) run.fileInProgress = false;
}

}  // namespace qmx
