#include "driver/run_transfer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/control_chars.h"
#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "driver/run_notices.h"
#include "driver/run_settings.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "platform/dos_files.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "driver/protocol_factory.h"

namespace qmx {

namespace {

// Reads the list file, one name a line, into the file list. No more of it is read than the
// list can hold, so a device or an endless pipe named here costs no more than a full list;
// a text that goes on past that is said not to fit. A list that cannot be read ends the
// program with the DOS error as its exit code.
void AddListFile(ProtocolObject& p, FileList* list, const std::string& listName) {
    DosFileServices& files = DosFiles();
    DosHandle handle = kNoDosHandle;
    uint16_t error = files.Open(listName, omRead, handle);
    if (error != kDosOk) ExitProgram(error);
    const size_t capacity = list->capacity;
    std::string text;
    char chunk[4096];
    bool more = false;
    for (;;) {
        const size_t room = capacity - std::min(text.size(), capacity);
        // At capacity one byte more is asked for, only to learn whether the text goes on.
        const uint32_t want = static_cast<uint32_t>(room == 0 ? 1 : std::min(room, sizeof chunk));
        uint32_t got = 0;
        error = files.Read(handle, chunk, want, got);
        if (error != kDosOk) {
            files.Close(handle);
            ExitProgram(error);
        }
        if (got == 0) break;
        if (room == 0) {
            more = true;
            break;
        }
        text.append(chunk, got);
    }
    files.Close(handle);
    // A DOS text file may end at a Ctrl-Z; a zero byte ends the list's own text.
    const char ends[] = {static_cast<char>(kCtrlZ), '\0'};
    if (size_t end = text.find_first_of(std::string_view(ends, sizeof ends));
        end != std::string::npos) {
        text.resize(end);
        more = false;
    }
    // A line cut at the capacity is not a name.
    if (more) text.resize(std::min(text.size(), text.rfind('\n') + 1));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos
                                                                       : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line names no file; in the list it would end up as an empty name.
        if (line.empty()) continue;
        p.AddFileToList(list, line);
        if (Program().status != scOk) return;  // full: said so by AddFileToList
    }
    if (more) p.GetPort().ReportError(kReportedClass + scInsufficientMemory);
}

}  // namespace

void ConfigureProtocol(ProtocolObject& p, const RunSettings& s, FileList*& list) {
    DriverState& run = Driver();
    ProgramState& program = Program();

    if (s.protocolOptions > 0) p.SetOptions(static_cast<uint16_t>(s.protocolOptions));
    run.directionIndex = s.sending ? 0 : 1;
    p.SetStatusHook(ShowTransferStatus);
    p.SetExistingFileRule(s.existingFileRule);
    p.transferTimeout = s.transferTimeout;
    p.statusInterval = s.statusInterval;
    if (s.protocolDelay != kProtocolDelayNotGiven) program.protocolDelay = s.protocolDelay;
    if (!s.destDirectory.empty()) p.SetDestDirectory(s.destDirectory);
    if (s.gmtHourOffset > 0) program.gmtHourOffset = s.gmtHourOffset;
    if (s.blockFillChar < kBlockFillNotGiven) program.blockFillChar = s.blockFillChar;
    // Every file's end counts toward the run's result; the hook writes a line only when
    // FLN= or DSZ asked for a log.
    p.SetLogHook(RecordFileEvent);
    // DHW= and DHR= reach the protocol as given, in ticks and tries (a limit above 255 is
    // 255); without them each protocol keeps its own (ZMODEM waits longer than XMODEM).
    // A zero leaves the protocol's value, as SetHandshake does.
    {
        const uint16_t wait = s.handshakeWaitGiven ? s.handshakeWait : 0;
        const uint16_t tries = s.handshakeRetryLimitGiven ? s.handshakeRetryLimit : 0;
        p.SetHandshake(wait, static_cast<uint8_t>(tries > 255 ? 255 : tries));
    }
    if (s.blockOverhead < kOverheadNotGiven) p.SetOverhead(s.blockOverhead, s.turnaroundDelay);
    if (s.actualBps < kRateNotGiven) p.SetActualBps(s.actualBps);

    if (!s.sending) {
        // The received files stay inside the destination, whatever it holds: the directory
        // of the name given for XMODEM, the destination directory for the batches.
        const bool named = !p.GetFileName().empty();
        ConfineWritesTo(named ? JustPathname(p.GetFileName()) : s.destDirectory);
        if (s.logFileGiven || s.dszMode) {
            GuardFileFromWrites(s.dszMode ? GetEnv("DSZLOG") : s.logFileName);
        }
    } else {
        // Every file of the batch below the same path resolves that path once, and a path
        // that is there as it was typed needs no directory of it read.
        RememberDirectories();
        KnowTypedPath(s.fileSpec, s.fileSpecAsTyped);
        for (size_t i = 0; i < s.moreFileNames.size() && i < s.moreFileNamesAsTyped.size(); ++i) {
            KnowTypedPath(s.moreFileNames[i], s.moreFileNamesAsTyped[i]);
        }
    }

    list = nullptr;
    // A failed allocation has been reported (status 8); the transfer then finds no file.
    p.AllocFileList(list, kFileListBytes);

    if (s.fileSpec.find('*') != std::string::npos) {
        p.SetNextFileHook(NextFileByMask);
        p.SetSearchMask(s.fileSpec);
    } else if (list != nullptr) {
        if (s.useListFile) {
            AddListFile(p, list, s.fileSpec);
        } else {
            p.AddFileToList(list, s.fileSpec);
            // Several plain names (DSZ): each one a file, in the order given.
            for (const std::string& name : s.moreFileNames) {
                if (Program().status != scOk) break;  // full: said so by AddFileToList
                p.AddFileToList(list, name);
            }
        }
        p.SetFileList(list);
        p.SetNextFileHook(NextFileFromList);
    }
}

void RunTransfer(PortObject& port, const RunSettings& s) {
    ProtocolObject* p = BuildProtocol(port, s);
    if (p == nullptr) RaiseCommandLineError(ceProtocolSetup);
    Driver().protocol = p;
    FileList* list = nullptr;
    ConfigureProtocol(*p, s, list);
    // Both run the whole transfer; how it went has been logged and shown already.
    if (s.sending) {
        p->Transmit();
    } else {
        p->Receive();
    }
    SayHowTheTransferEnded(s);
    p->FreeFileList(list, kFileListBytes);
    EndWriteConfinement();
    ForgetDirectories();
    Driver().protocol = nullptr;
    delete p;
}

}  // namespace qmx
