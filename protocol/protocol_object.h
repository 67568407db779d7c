// The protocol object: what every file-transfer protocol shares, and the loop that runs a
// transfer as a sequence of short, non-blocking steps.
//
// XmodemProtocol, YmodemProtocol and ZmodemProtocol derive from ProtocolObject. The object
// holds the port (not owned), the identity and size of the current file, the counters the
// status screen and the log read, the hooks through which the driver observes and steers a
// transfer, the 8192-byte file buffer and the file list (transfer_files.cpp).
//
// Failures go through the status word, Program().status; "report" below always means the
// port's ReportError, which also runs the driver's error hook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dates_paths.h"
#include "platform/dos_files.h"
#include "port/event_timer.h"
#include "protocol/transfer_files.h"

namespace qmx {

class PortObject;
class ProtocolObject;

// ---------------------------------------------------------------------------------------
// Enumerations (one byte each)

enum ProtocolKind : uint8_t {
    pkXmodem = 0,
    pkXmodemCrc = 1,
    pkXmodem1K = 2,
    pkXmodem1KG = 3,
    pkYmodem = 4,
    pkYmodemG = 5,
    pkZmodem = 6,
    pkKermit = 7,  // 7 .. 11 exist only as names
    pkAscii = 8,
    pkUserProt1 = 9,
    pkUserProt2 = 10,
    pkUserProt3 = 11,
};
constexpr int kProtocolKindCount = 12;

// The protocol's name as the status screen and the log show it (up to 10 characters);
// "" for a value outside the table.
std::string_view ProtocolName(ProtocolKind kind);

enum CheckKind : uint8_t {
    ckNone = 0,
    ckChecksum = 1,
    ckChecksum2 = 2,
    ckCrc16 = 3,
    ckCrc32 = 4,
    ckCrcKermit = 5,
};
constexpr int kCheckKindCount = 6;

// The block check as the status screen shows it: always 9 characters ("Crc16    ");
// nine blanks for a value outside the table.
std::string_view CheckKindText(CheckKind kind);

enum LogKind : uint8_t {
    lkReceiveStart = 0,
    lkReceiveOk = 1,
    lkReceiveFail = 2,
    lkReceiveSkip = 3,
    lkTransmitStart = 4,
    lkTransmitOk = 5,
    lkTransmitFail = 6,
    lkTransmitSkip = 7,
};

enum StepResult : uint8_t {
    srWorking = 0,  // progress was made; call the step again at once
    srIdle = 1,     // waiting for characters, for output room or for a timer
    srDone = 2,     // the transfer is over; the status word tells how it ended
};

// What a receiver does with a file that already exists. Any value other than efReject and
// efRename overwrites.
enum ExistingFileRule : uint8_t {
    efReject = 0,
    efRename = 1,
    efOverwrite = 2,
};

// ---------------------------------------------------------------------------------------
// Option bits of ProtocolObject::options

constexpr uint16_t opFullPathOut = 0x0001;      // batch headers carry the whole path name
constexpr uint16_t opKeepPathIn = 0x0002;       // keep the (confined) path of a received name
constexpr uint16_t opHoldDuringWrite = 0x0004;  // lower RTS while the file buffer is written
// Names are the host's (the sz/rz face): a name sent keeps its case and length, a name
// received keeps its case, length, blanks and bytes (still confined, control characters
// still "_"), and existing paths are matched by exact case.
constexpr uint16_t opHostNames = 0x0010;
constexpr uint16_t opZmodem8K = 0x8000;         // ZMODEM 8192-byte subpackets (constructor only)
// Bits SetOptions cannot set: they reach a protocol only through its constructor.
constexpr uint16_t kConstructorOnlyOptions = 0xE000;

// ---------------------------------------------------------------------------------------
// Default field values (ticks are BIOS ticks, 18.2 a second).

constexpr uint16_t kDefaultHandshakeWait = 182;     // 10 s
constexpr uint8_t kDefaultHandshakeRetryLimit = 10;
constexpr uint16_t kDefaultBlockLength = 128;
constexpr uint16_t kDefaultTransferTimeout = 1092;  // 60 s
constexpr uint16_t kDefaultStatusInterval = 91;     // 5 s

// ---------------------------------------------------------------------------------------
// Hooks: plain functions, the protocol object first.

// Redraws the status screen; `starting` on the first display of a transfer, `ending` on the
// last.
using StatusHook = void (*)(ProtocolObject& p, bool starting, bool ending);
// Gives the next file to send (up to 79 characters); false when there is none (the status
// word says whether that is an error).
using NextFileHook = bool (*)(ProtocolObject& p, std::string& name);
// Records the outcome of a file.
using LogHook = void (*)(ProtocolObject& p, LogKind kind);
// Asked once a received file's name is final, before the file is created; false rejects it.
using AcceptFileHook = bool (*)(ProtocolObject& p);
// Background work, called after every step that returned srIdle.
using UserHook = void (*)(ProtocolObject& p);

// The defaults: do nothing, accept every file.
void NoStatus(ProtocolObject& p, bool starting, bool ending);
void NoLog(ProtocolObject& p, LogKind kind);
bool AcceptEveryFile(ProtocolObject& p);
void NoUserWork(ProtocolObject& p);

// The two next-file functions of the base, NextFileByMask and NextFileFromList, are in
// transfer_files.h.

// ---------------------------------------------------------------------------------------
// Program-wide protocol settings live in ProgramState: Program().blockFillChar,
// Program().gmtHourOffset, Program().protocolDelay.

// Octal texts of the batch headers: at least 12 digits with leading zeros.
std::string OctalText(uint64_t value);
// The value of an octal header text. Trailing characters up to 20h, and leading ones up to
// 20h or "0", are dropped; what remains must be octal digits of a value below 2^63 (a date is
// unsigned on the wire and passes 32 bits in 2106), else the value is 0.
uint64_t OctalValue(std::string_view text);

// The header times themselves (DosToUnixTime, UnixToDosTime, CurrentUnixTime with
// Program().gmtHourOffset) are common services, common/dates_paths.h.

// ---------------------------------------------------------------------------------------

class ProtocolObject {
public:
    // Clears the status word and takes `options`; every other field starts at its default,
    // and `actualCps` at the port's baud rate / 10 (ten bits a character on the line). Each
    // protocol's constructor then sets `protocolKind`, `checkKind`, `blockLength` and its own
    // fields.
    ProtocolObject(PortObject& port, uint16_t options);
    ProtocolObject(const ProtocolObject&) = delete;
    ProtocolObject& operator=(const ProtocolObject&) = delete;

    // ---- What each protocol provides, and the loops built on it ----------------------------

    // The destructor releases the object (and a file still open); the port is not touched.
    virtual ~ProtocolObject();
    virtual void PrepareTransmit() = 0;
    virtual StepResult TransmitStep() = 0;
    // PrepareTransmit; unless that left a status, TransmitStep until srDone, running
    // `userHook` and releasing the processor after every srIdle.
    virtual void Transmit();
    virtual void PrepareReceive() = 0;
    virtual StepResult ReceiveStep() = 0;
    // The same with PrepareReceive and ReceiveStep.
    virtual void Receive();
    // Seconds to move `size` bytes at `actualCps` with the block overhead and turnaround.
    virtual int64_t EstimateSeconds(int64_t size);
    // The block machinery. The base forms only report a programming error (8904)
    // and answer false / 0; no protocol calls one it has not overridden.
    virtual void UpdateBlockCheck(uint8_t b);
    virtual void SendBlockCheck();
    virtual bool ReceiveBlockCheck();
    virtual void SendCancel();
    virtual uint8_t FirstBlockNumber();
    virtual char HandshakeChar();
    virtual bool ProcessHandshake();
    // Asks `nextFileHook`.
    virtual bool NextFile(std::string& name);
    // Opens `fileName` to send, takes its size and date.
    virtual void PrepareReading();
    // Copies `size` bytes of the file from `fileOffset` into `block`; true when this
    // block reaches the end of the file, and then `size` is the count of file bytes in it
    // (the rest of the block is Program().blockFillChar). `size` is at most 8192.
    virtual bool ReadFileBlock(uint8_t* block, uint16_t& size);
    virtual void FinishReading();
    virtual bool ProcessBlockReply();
    virtual void TransmitBlock(const uint8_t* block, uint16_t length, char fill);
    virtual void SendEot(bool first);
    virtual void SendReply(char ch);
    // Creates `fileName` to receive under `existingFileRule`: an existing file is
    // refused (19911), or the new one takes the "$" name ("README.TXT" -> "$EADME.TXT";
    // when that exists too, "$1ADME.TXT", "$2ADME.TXT" ...; 19910 shown, status 0 after),
    // or it is replaced. The status screen is shown once before the file is created.
    virtual void PrepareWriting();
    // Places `size` bytes at `fileOffset`; true when they are placed, false (the error
    // reported) when not. `size` is at most 8192.
    virtual bool WriteFileBlock(const uint8_t* block, uint16_t size);
    // Writes what the buffer holds, takes the file's size and date, closes it.
    virtual void FinishWriting();
    // The file being received is deleted through its open handle (its name only while it
    // still names that file: a link or another receiver's file put there stays) and nothing
    // more is written to it; FinishWriting still closes it.
    void DiscardReceivedFile();
    virtual void CheckReceivedBlock(uint8_t* block, uint16_t& dataLength, char& reply);
    // Abandons the transfer: SendCancel, report 9902, EndStatus; the status word keeps
    // the error that caused the cancel, or reads 9902 after a user abort.
    virtual void Cancel();
    // Calls `statusHook`, hiding 9938 from it.
    virtual void ShowStatus(bool starting, bool ending);

    // Outside the table: true while the protocol holds input it has taken from the port and
    // not yet used (a reader that takes what has arrived in one block). Those bytes would
    // still wait in the driver's buffer for a reader of single characters, so an idle step
    // then does not release the processor: that waits for the line, and the line has nothing
    // more to say until the protocol answers what it holds.
    virtual bool InputHeld() const { return false; }

    // ---- Configuration ------------------------------------------------------------------

    void SetStatusHook(StatusHook hook) { statusHook = hook; }
    void SetNextFileHook(NextFileHook hook) { nextFileHook = hook; }
    void SetLogHook(LogHook hook) { logHook = hook; }
    void SetAcceptFileHook(AcceptFileHook hook) { acceptFileHook = hook; }
    void SetUserHook(UserHook hook) { userHook = hook; }
    // A zero argument leaves its field unchanged.
    void SetHandshake(uint16_t wait, uint8_t retries);
    void SetExistingFileRule(uint8_t rule) { existingFileRule = static_cast<ExistingFileRule>(rule); }
    void SetActualBps(int32_t bps) { actualCps = static_cast<uint16_t>(bps / 10); }
    // Framing bytes per block and milliseconds lost per block waiting for the reply.
    void SetOverhead(uint16_t overhead, uint16_t turnaround) {
        blockOverhead = overhead;
        turnaroundDelay = turnaround;
    }
    // Adds bits; the constructor-only bits E000h are never set here.
    void SetOptions(uint16_t bits) {
        options = static_cast<uint16_t>(options | (bits & ~kConstructorOnlyOptions));
    }

    // File selection and names (transfer_files.cpp).
    void SetSearchMask(std::string_view mask);
    void SetFileList(FileList* list) { fileList = list; }
    // Obtains `size` zero-filled bytes; reports 8 when there is no memory.
    void AllocFileList(FileList*& list, uint16_t size);
    void FreeFileList(FileList*& list, uint16_t size);
    // Appends one name (cut to 79); 8909 without an end marker, 10008 when it does not fit.
    void AddFileToList(FileList* list, std::string_view name);
    // Upper-cased, cut to 66.
    void SetDestDirectory(std::string_view dir);
    // Sets `fileName` to destDirectory\name, for the XMODEM receive whose name the local user
    // gives; the directory in effect at the call is used.
    void SetReceiveName(std::string_view name);
    // Forms `fileName` from the name in a received batch header (YMODEM block 0, ZMODEM
    // ZFILE): at most 254 bytes, "/" becomes "\", upper case. The result always lies in
    // `destDirectory`: without opKeepPathIn only the name and extension are kept; with it
    // the sender's relative path is kept below `destDirectory`, with any drive, leading "\",
    // "." and ".." removed, so no received name can reach outside that directory. Control
    // characters become "_".
    void SetIncomingFileName(std::string_view headerName);
    // True when `fileName` as SetIncomingFileName left it names no file below `destDirectory`
    // (the header's name was ".", "..", "/", "C:" or the like); `shown` then gets the
    // destination and the name as sent, for the log and the screen only (`fileName` stays
    // the destination itself).
    bool IncomingNameRefused(std::string_view headerName, std::string& shown) const;
    // The name a batch header carries for `path`: the whole path with opFullPathOut, else its
    // last component; in DOS form (lower case, "/" separators) unless opHostNames.
    std::string HeaderNameFor(const std::string& path) const;
    // A local file's name as the protocol keeps it: upper case (DOS names), or as it is
    // under opHostNames, where case tells files apart.
    std::string LocalName(const std::string& name) const;

    // ---- Services for the protocols -----------------------------------------------------

    // Starts the file list again from its first name (fileListIndex 1, findFirstPending),
    // sets the port's protocol-active flag and clears the status word.
    void BeginTransmitting();
    // The port's protocol-active flag, status 0.
    void BeginReceiving();
    void ResetStatus();
    void BeginStatus();
    void EndStatus();
    // EndStatus for a file that went through (status 0): its last display says that the
    // file ended (9908), and the status word reads 0 again after it.
    void EndStatusOfFinishedFile();
    // The periodic display, run once per step: when `statusTimer` has run out or
    // `forceStatus` is set, restart the timer with `statusInterval` and show status.
    void CheckStatusTimer();
    // At the top of every step: true (status 2926, Cancel done) when the port's abort hook
    // asks to end the transfer.
    bool CheckUserAbort();
    // The running check of the first `limit` bytes of a file through UpdateBlockCheck
    // (limit 0: the whole file); see transfer_files.cpp.
    uint32_t FileCrc32(std::string_view name, uint32_t limit);

    // ---- Queries for the status screen and the log --------------------------------------

    const std::string& GetFileName() const { return fileName; }
    // The part of fileName after its last ":" or "\" (at most 64 characters).
    std::string GetFileNameOnly() const;
    int64_t GetFileSize() const { return fileSize; }
    // Data counted as transferred only once it has left the port's transmit buffer.
    int64_t GetBytesTransferred() const;
    int64_t GetBytesRemaining() const;
    uint16_t GetBlocksTransferred() const;
    int32_t GetElapsedTicks() const { return elapsedTicks; }
    uint16_t GetTotalErrors() const { return totalErrors; }
    ProtocolKind GetProtocolKind() const { return protocolKind; }
    CheckKind GetCheckKind() const { return checkKind; }
    uint16_t GetBlockLength() const { return blockLength; }
    int64_t GetStartOffset() const { return startOffset; }
    PortObject& GetPort() const { return port; }

    // ---- Fields ------------------------------------------------------------------------

    PortObject& port;
    ProtocolKind protocolKind = pkXmodem;
    int64_t fileSize = 0;           // 0 = unknown
    uint32_t fileDateTime = 0;      // DOS packed
    StatusHook statusHook = NoStatus;
    uint32_t blockCheck = 0;        // checksum in the low byte, CRC-16 low word, CRC-32
    CheckKind checkKind = ckNone;
    uint16_t handshakeWait = kDefaultHandshakeWait;
    uint8_t handshakeRetryLimit = kDefaultHandshakeRetryLimit;
    uint16_t handshakeRetries = 0;
    uint16_t blockLength = kDefaultBlockLength;
    uint16_t blockNumber = 0;       // its low byte goes on the wire
    uint16_t options = 0;
    uint16_t transferTimeout = kDefaultTransferTimeout;
    int64_t startOffset = 0;        // nonzero only when ZMODEM resumes a file
    std::string fileName;
    NextFileHook nextFileHook = NextFileByMask;
    DosSearchRec searchRec{};
    std::string searchMask;
    bool findFirstPending = true;
    FileList* fileList = nullptr;
    uint16_t fileListIndex = 1;     // 1-based
    std::string destDirectory;
    // The name of the file being received as the peer's header gave it (after the cut to
    // kHeaderNameMax), before any rule made it a local one: the accept hook judges it.
    std::string offeredName;
    LogHook logHook = NoLog;
    AcceptFileHook acceptFileHook = AcceptEveryFile;
    UserHook userHook = NoUserWork;
    int64_t bytesTransferred = 0;
    uint16_t blockErrors = 0;
    uint16_t totalErrors = 0;
    EventTimer transferTimer{};
    int32_t elapsedTicks = 0;
    uint8_t statusDepth = 0;
    uint8_t eotNaks = 1;
    uint16_t actualCps = 0;
    uint16_t blockOverhead = 0;
    uint16_t turnaroundDelay = 0;   // milliseconds
    EventTimer statusTimer{};
    bool forceStatus = false;
    uint16_t statusInterval = kDefaultStatusInterval;
    DosHandle workFile = kNoDosHandle;  // read and written in bytes, at any offset
    uint8_t* workBuffer = nullptr;  // kFileBufferBytes while fileOpen
    // File sizes and positions are 64-bit; the DOS file services keep them below 2 GiB.
    int64_t bufferStart = 0;
    int64_t bufferEnd = 0;
    int64_t lastOffset = 0;
    int64_t fileOffset = 0;
    int64_t endOffset = 0;
    bool endInBuffer = false;
    ExistingFileRule existingFileRule = efReject;
    bool fileOpen = false;

protected:
    // The base forms of the block operations, which each protocol provides for itself,
    // report a programming error.
    static void NotProvidedHere();
    // Writes the first `count` bytes of workBuffer at the file's current position, with the
    // RTS hold when `hold`; true when written, false after reporting an I/O error r as r or a
    // short write as 101.
    bool FlushFileBuffer(int64_t count, bool hold);
    // Counts a file offered to this receiver; true (12930 reported) when it is one more
    // than a batch takes.
    bool BatchFull();
    uint32_t filesOffered = 0;
    void ReleaseFileBuffer();
    // An error of the block or the wait in hand: blockErrors (which each machine resets on
    // progress) and totalErrors (the screen's count).
    void CountError() {
        ++blockErrors;
        ++totalErrors;
    }
    // The end every machine takes when a peer makes no progress: the cancel sent, "too many
    // errors" reported. The machine then moves to its error state.
    void GiveUpOnErrors();
    // An error counted (CountError), or one more in `count`; true, having given up
    // (GiveUpOnErrors), once the count passes `limit`.
    bool CountErrorOrGiveUp(uint16_t limit);
    bool CountOrGiveUp(uint16_t& count, uint16_t limit);
};

// Releases the processor while a step waits (srIdle): the serial driver's idle wait, over
// every port it serves.
void ReleaseProcessor();

}  // namespace qmx
