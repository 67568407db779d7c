/*
 * Turns a status code into its message by binary search in a table fixed at compile time.
 * ErrorText strips the class from the code, looks up the base that is left and returns that row's
 * text. A base without a row falls back to a general message carrying the whole code, whose digits
 * UnsignedText forms. The code only reads its table and keeps no state between calls, so they may
 * come in any order.
 */
#include "common/status_codes.h"

#include <algorithm>
#include <iterator>

namespace qmx {

namespace {

// One row of the table. The text points to a string literal, which lives as long as the program,
// so the table can be a compile-time constant and owns nothing.
struct CodeText {
    // Must be below 10000, since ErrorText searches for what ErrorBase leaves: a row entered as
    // 12923 could not be found.
    ErrorCode base;
    const char* text;
};

// Sorted by base, so the lookup can search it.
constexpr CodeText kMessages[] = {
    {scOk, "Ok"},
    {scFileNotFound, "File not found"},
    {scPathNotFound, "Path not found"},
    {scTooManyOpenFiles, "Too many open files"},
    {scFileAccessDenied, "File access denied"},
    {scInvalidFileHandle, "Invalid file handle"},
    {scInsufficientMemory, "Insufficient memory"},
    {scInvalidDrive, "Invalid drive"},
    {scNoMoreFiles, "No more files"},
    {scReadBeyondEof, "Attempt to read beyond end of file"},
    {scDiskFull, "Disk is full"},
    {scFileNotAssigned, "File not Assigned"},
    {scFileNotOpen, "File not open"},
    {scFileNotOpenForInput, "File not open for input"},
    {scFileNotOpenForOutput, "File not open for output"},
    {scInvalidFormat, "Invalid format for packed window"},
    {scDiskWriteProtected, "Disk is write-protected"},
    {scUnknownDiskUnit, "Unknown disk unit"},
    {scDriveNotReady, "Drive is not ready"},
    {scUnknownCommand, "Unknown command"},
    {scDataError, "Data error"},
    {scBadRequestLength, "Bad request structure length"},
    {scSeekError, "Seek error"},
    {scUnknownMediaType, "Unknown media type"},
    {scSectorNotFound, "Disk sector not found"},
    {scOutOfPaper, "Printer is out of paper"},
    {scDeviceWriteError, "Device write error"},
    {scDeviceReadError, "Device read error"},
    {scGeneralFailure, "General failure"},
    {scNoPortSlots, "Cannot open port, no slots available"},
    {scUartOverrun, "UART receiver overrun"},
    {scUartParityError, "UART receiver parity error"},
    {scUartFramingError, "UART receiver framing error"},
    {scTransmitFailed, "Int14 transmit failed"},
    {scReceiveFailed, "Int14 receive failed"},
    {scBlockTooShort, "Block shorter than requested"},
    {scBufferFull, "No room for new char in buffer"},
    {scNoCharacters, "No characters to get"},
    {scTimeout, "Timed out waiting for data"},
    {scStringTooShort, "String shorter than requested"},
    {scStringTooLong, "String longer than 255"},
    {scUserAbort, "User aborted while waiting"},
    {scTableFull, "No room in table to add new entry"},
    {scModemNoCommand, "Modem - no command registered"},
    {scEventFileError, "Failed to open or write to the event file"},
    {scTraceFileError, "Failed to open or write to the trace file"},
    {scBadPortNumber, "Out-of-range port number"},
    {scOutOfRange, "General out-of-range error"},
    {scPortNotOpen, "Port not open"},
    {scBadBaudRate, "Bad baud rate for this device"},
    {scProgrammingError, "General programming error"},
    {scNoDeviceLayer, "No device layer installed"},
    {scNoUart, "No UART at this address"},
    {scBadParity, "Bad parity option for this device"},
    {scNoEndOfList, "No end of list marker found in file list"},
    {scBufferedPortsOnly, "Operation only allowed on buffered ports"},
    {scNotSupported, "Function not supported by device-layer"},
    {scInitFailed, "Xmodem init failed"},
    {scInitCancelled, "Xmodem init was canceled on request"},
    {scCancelRequested, "Cancel requested"},
    {scDuplicateBlock, "Duplicate block received"},
    {scWrongBlockNumber, "Wrong block number received"},
    {scDirNotFound, "Directory not found in protocol transmit"},
    {scNoMatchingFiles, "No matching files in protocol transmit"},
    {scLongPacket, "Long packet received during protocol"},
    {scEndOfFile, "End of transmitted file"},
    {scHandshakeInProgress, "Protocol handshake in progress"},
    {scFileRenamed, "Incoming file was renamed"},
    {scFileExists, "Incomming file already exists"},
    {scBadFileSize, "Header has bad file size"},
    {scBadDateTime, "Header has bad date/time"},
    {scUnexpectedChar, "Unexpected char during protocol"},
    {scBadCheck, "Incorrect CRC or checksum received"},
    {scNoSearchMask, "No search mask specified for transmit"},
    {scNoFilename, "No filename specified for receive"},
    {scAsciiReceive, "ASCII receive - Press <ESC> to end"},
    {scFileRejected, "Received file rejected"},
    {scTooManyErrors, "Too many errors received during protocol"},
    {scRemoteCancel, "Cancel requested by remote"},
    {scGotCrcE, "Zmodem - got CrcE DataSubpacket"},
    {scGotCrcW, "Zmodem - got CrcW DataSubpacket"},
    {scGotCrcQ, "Zmodem - got CrcQ DataSubpacket"},
    {scGotCrcG, "Zmodem - got CrcG DataSubpacket"},
    {scGarbage, "Zmodem - got garbage from remote"},
    {scSkipFile, "Zmodem - skip file"},
    {scBadFilePosition, "Zmodem - bad file position"},
    {scFileDoesNotExist, "Zmodem - specified file does not exist"},
    {scCantOverwrite, "Zmodem - not allowed to overwrite file"},
    {scNoHandshake, "Zmodem - never got proper handshake"},
    {scNoFilesToReceive, "Zmodem - no files to receive"},
    {scModemUnexpected, "Unexpected data in modem result"},
    {scModemConnect, "Modem response - CONNECT"},
    {scModemRing, "Modem response - RING"},
    {scModemNoCarrier, "Modem response - NO CARRIER"},
    {scModemNoDialtone, "Modem response - NO DIALTONE"},
    {scModemBusy, "Modem response - BUSY"},
    {scModemNoAnswer, "Modem response - NO ANSWER"},
    {scModemRinging, "Modem response - RINGING"},
    {scModemVoice, "Modem response - VOICE"},
    {scModemError, "Modem returned error (or other misc errors)"},
    {scUnknownMethod, "Unknown compression method"},
    {scFileEncrypted, "Cannot extract, file is encrypted"},
    {scArchiveCrcError, "Bad CRC, file is probably corrupted"},
    {scCantCreateOutput, "Unable to create output file"},
    {scBadArchiveFormat, "Bad archive file format"},
    {scNotLzh, "Not an LZH file"},
    {scNotZip, "Not a ZIP file"},
};

// Stops the build when a row is out of order, because the binary search in ErrorText could then
// miss rows that are present. Equal neighbours pass this test; of two rows with one base, the
// search reaches the first.
static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](const CodeText& a, const CodeText& b) { return a.base < b.base; }));

// The fallback's own number text: unsigned decimal, no width, no sign.
std::string UnsignedText(ErrorCode value) {
    // Five places hold any 16-bit code, the largest being 65535. A wider ErrorCode would need a
    // longer array, as the loop does not check the bound.
    char digits[5];
    int count = 0;
    // Testing after the step gives zero the one digit "0" instead of an empty text.
    do {
        // The lowest digit comes off first: 2950 is stored as 0, 5, 9, 2.
        digits[count++] = static_cast<char>('0' + value % 10);
        // The division is done in int; the cast narrows the quotient back, which fits because it
        // is no larger than the value was.
        value = static_cast<ErrorCode>(value / 10);
    } while (value != 0);
    // Reading from the last stored digit to the first restores the written order: 0, 5, 9, 2
    // becomes 2950.
    std::string text;
    while (count > 0) text.push_back(digits[--count]);
    return text;
}

}  // namespace

// Works on its parameter alone: Program().status is neither read nor changed. The caller gets a
// string of its own, not a pointer into the table.
std::string ErrorText(ErrorCode code) {
    // 12923 and 2923 both become 2923 and so share the text "Timed out waiting for data".
    const ErrorCode base = ErrorBase(code);
    // The search stops at the first row whose base is not below the wanted one: either the match
    // or the place where it would stand.
    const CodeText* found =
        std::lower_bound(std::begin(kMessages), std::end(kMessages), base,
                         [](const CodeText& entry, ErrorCode key) { return entry.base < key; });
    // The end test must come first, because a base above 9966 leaves no row to read. The second
    // test rejects a near miss: 2950 has no row, so the search stops at 8900.
    if (found != std::end(kMessages) && found->base == base) return found->text;
    // Uses the code rather than the base, so the class stays visible: 12950 gives "Unknown error
    // code 12950".
    return "Unknown error code " + UnsignedText(code);
}

}  // namespace qmx
