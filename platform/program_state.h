// The values the system keeps once for the whole program: the status word, the protocol
// settings, the default port option word and the protocols' module-level working values.
//
// They live in one record so that the simulated-line scheduler can run two complete
// protocol sides in one process: it switches the current record when it switches sides.
// Everything that the system calls program-wide is reached through Program(); nothing
// else keeps such a value in a static of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qmx {

struct CharCase;
class Console;
class DosFileServices;
struct DirectoryMemo;
struct DriverState;
struct PortRecord;

struct ProgramState {
    // The status word: 0 for success, else an ErrorCode (class x 10000 + base).
    uint16_t status = 0;

    // Port layer: the option word new port records start from (IDC adds 8).
    uint16_t defaultPortOptions = 0x0077;
    // Port layer: the open-port registry, positions 1..32 at [0..31]; null = free.
    PortRecord* portRegistry[32] = {};
    // Port layer: the device layer's override procedure (comIndex, base address, irq,
    // vector); null until the port layer's start-up installs one.
    void (*deviceOverrideProc)(uint8_t, uint16_t, uint8_t, uint8_t) = nullptr;

    // The largest file the run sends or receives (bytes). The file services open no larger
    // file, seek nowhere beyond it and let no file grow past it (the write comes up short); a
    // ZMODEM end position beyond it is a bad one. The DOS face keeps sizes in 32 bits signed
    // (kDosMaxFileBytes); a face may raise it as far as kLargestCarriedFile, never further.
    int64_t largestFile = 0x7FFFFFFF;
    // A received offer (YMODEM header, ZFILE) whose size is above largestFile: refused before
    // anything is written when set (ZMODEM skips the file, YMODEM ends the batch); otherwise
    // read as a file of unknown size, as the DOS face reads a size its 32 bits cannot hold.
    bool refuseLargerOffers = false;

    // Protocol settings shared by every protocol object.
    uint8_t blockFillChar = 0x1A;
    uint8_t gmtHourOffset = 0;
    uint8_t protocolDelay = 9;

    // Average throughput last computed by the status hook, read by the log hook.
    double averageCps = 0.0;

    // Two-digit years below this window get a further century.
    uint16_t yearWindow = 1900;

    // XMODEM: the data size of the block the transmitter read last, and the receiver's
    // current handshake or reply character.
    uint16_t xmodemReadSize = 0;
    uint8_t xmodemReplyChar = 0;

    // ZMODEM transmit: data bytes sent since the last ZDATA header.
    uint32_t zmodemWindowCount = 0;
    // ZMODEM receive: the next ZRPOS is the file's first; count of "O" seen at the end.
    bool zmodemFirstRpos = false;
    uint8_t zmodemOCount = 0;

    // Where this side's screen goes (null until start-up installs one).
    Console* console = nullptr;
    // The DOS file services this side uses (null: the host's); a test puts a fault shim here.
    DosFileServices* dosFiles = nullptr;
    // Receiving: below this directory (a DOS path as the user named it, "" the current
    // directory) the file services follow no symbolic link and write regular files only
    // (platform/dos_files.h). Off until a receive sets it.
    bool writesConfined = false;
    std::string writeRoot;
    // The log file in use (a DOS path, "" none), which no confined write may reach.
    std::string guardedFile;
    // What the file services keep for one transfer (platform/dos_files.cpp): the destination
    // opened once, the directories resolved and the names read, so that no file of a batch
    // reads a directory again. Null outside a transfer.
    std::shared_ptr<DirectoryMemo> directoryMemo;
    // Names are matched by their exact bytes only, never by a case variant (a face that
    // keeps names as the host has them); off: DOS's case-blind matching.
    bool exactCaseNames = false;
    // "\" and ":" in names are bytes of the name, carried as the stand-ins of
    // platform/host_name_bytes.h (the face whose names are the host's).
    bool hostNameBytes = false;
    // Files opened for writing are opened O_SYNC (rz --o-sync).
    bool syncWrites = false;
    // Directory entries the file services have read, a cost figure for tests and benchmarks.
    uint64_t directoryEntriesRead = 0;
    // The transfer driver's run (settings, direction, abort flag); null: the process's own.
    DriverState* driver = nullptr;

    // The character-case conversions every case change goes through (common/text_helpers.h);
    // null: the plain A-Z rule.
    CharCase* charCase = nullptr;
};

// The record of the side that is running now.
ProgramState& Program();

// The running side's status word, as the protocol machines read and set it.
inline uint16_t& Status() { return Program().status; }

// Puts the status word back as it was at construction when the scope ends: for a step that
// must not let what it calls (a cancel sent, a file closed) change the failure it reports.
class KeepStatus {
public:
    KeepStatus() : kept_(Status()) {}
    ~KeepStatus() { Status() = kept_; }
    KeepStatus(const KeepStatus&) = delete;
    KeepStatus& operator=(const KeepStatus&) = delete;

private:
    uint16_t kept_;
};

// Makes `state` the current record; returns the previous one. Used by start-up and by the
// simulated-line scheduler when it steps the other side.
ProgramState* SwitchProgramState(ProgramState* state);

}  // namespace qmx
