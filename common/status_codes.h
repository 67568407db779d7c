// The status codes and their messages.
//
// Every layer reports the outcome of its last operation in the one status word,
// Program().status. A code is class x 10000 + base: class 0 is the plain code that callers
// compare against, class 1 the form a failure takes when it passes the port's error report
// (the error handler sees 12923, protocol code then sees 2923). The message depends on the
// base alone.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

using ErrorCode = uint16_t;

// Added to a base code when a failure passes the port's error report.
constexpr ErrorCode kReportedClass = 10000;

// The base of a code: the part that selects the message and that protocol code compares.
constexpr ErrorCode ErrorBase(ErrorCode code) {
    return static_cast<ErrorCode>(code % 10000u);
}

// Success.
constexpr ErrorCode scOk = 0;

// DOS function errors.
constexpr ErrorCode scFileNotFound = 2;
constexpr ErrorCode scPathNotFound = 3;
constexpr ErrorCode scTooManyOpenFiles = 4;
constexpr ErrorCode scFileAccessDenied = 5;
constexpr ErrorCode scInvalidFileHandle = 6;
constexpr ErrorCode scInsufficientMemory = 8;
constexpr ErrorCode scInvalidDrive = 15;
constexpr ErrorCode scNoMoreFiles = 18;

// Run-time file I/O errors.
constexpr ErrorCode scReadBeyondEof = 100;
constexpr ErrorCode scDiskFull = 101;
constexpr ErrorCode scFileNotAssigned = 102;
constexpr ErrorCode scFileNotOpen = 103;
constexpr ErrorCode scFileNotOpenForInput = 104;
constexpr ErrorCode scFileNotOpenForOutput = 105;
constexpr ErrorCode scInvalidFormat = 106;

// Critical (device) errors.
constexpr ErrorCode scDiskWriteProtected = 150;
constexpr ErrorCode scUnknownDiskUnit = 151;
constexpr ErrorCode scDriveNotReady = 152;
constexpr ErrorCode scUnknownCommand = 153;
constexpr ErrorCode scDataError = 154;
constexpr ErrorCode scBadRequestLength = 155;
constexpr ErrorCode scSeekError = 156;
constexpr ErrorCode scUnknownMediaType = 157;
constexpr ErrorCode scSectorNotFound = 158;
constexpr ErrorCode scOutOfPaper = 159;
constexpr ErrorCode scDeviceWriteError = 160;
constexpr ErrorCode scDeviceReadError = 161;
constexpr ErrorCode scGeneralFailure = 162;

// Port and device-layer errors.
constexpr ErrorCode scNoPortSlots = 2900;
constexpr ErrorCode scUartOverrun = 2901;
constexpr ErrorCode scUartParityError = 2902;
constexpr ErrorCode scUartFramingError = 2903;
constexpr ErrorCode scTransmitFailed = 2910;
constexpr ErrorCode scReceiveFailed = 2911;
constexpr ErrorCode scBlockTooShort = 2920;
constexpr ErrorCode scBufferFull = 2921;
constexpr ErrorCode scNoCharacters = 2922;
constexpr ErrorCode scTimeout = 2923;
constexpr ErrorCode scStringTooShort = 2924;
constexpr ErrorCode scStringTooLong = 2925;
constexpr ErrorCode scUserAbort = 2926;
constexpr ErrorCode scTableFull = 2930;
constexpr ErrorCode scModemNoCommand = 2931;
constexpr ErrorCode scEventFileError = 2940;
constexpr ErrorCode scTraceFileError = 2941;
constexpr ErrorCode scNoFossil =
    2950;  // no message: the FOSSIL driver did not answer its initialisation call

// Port opening and setting errors.
constexpr ErrorCode scBadPortNumber = 8900;
constexpr ErrorCode scOutOfRange = 8901;
constexpr ErrorCode scPortNotOpen = 8902;
constexpr ErrorCode scBadBaudRate = 8903;
constexpr ErrorCode scProgrammingError = 8904;
constexpr ErrorCode scNoDeviceLayer = 8905;
constexpr ErrorCode scNoUart = 8906;
constexpr ErrorCode scBadParity = 8907;
constexpr ErrorCode scNoEndOfList = 8909;
constexpr ErrorCode scBufferedPortsOnly = 8910;
constexpr ErrorCode scNotSupported = 8911;

// Protocol errors common to all protocols.
constexpr ErrorCode scInitFailed = 9900;
constexpr ErrorCode scInitCancelled = 9901;
constexpr ErrorCode scCancelRequested = 9902;
constexpr ErrorCode scDuplicateBlock = 9903;
constexpr ErrorCode scWrongBlockNumber = 9904;
constexpr ErrorCode scDirNotFound = 9905;
constexpr ErrorCode scNoMatchingFiles = 9906;
constexpr ErrorCode scLongPacket = 9907;
constexpr ErrorCode scEndOfFile = 9908;
constexpr ErrorCode scHandshakeInProgress = 9909;
constexpr ErrorCode scFileRenamed = 9910;
constexpr ErrorCode scFileExists = 9911;
constexpr ErrorCode scBadFileSize = 9912;
constexpr ErrorCode scBadDateTime = 9913;
constexpr ErrorCode scUnexpectedChar = 9914;
constexpr ErrorCode scBadCheck = 9915;
constexpr ErrorCode scNoSearchMask = 9916;
constexpr ErrorCode scNoFilename = 9917;
constexpr ErrorCode scAsciiReceive = 9918;
constexpr ErrorCode scFileRejected = 9919;
constexpr ErrorCode scTooManyErrors = 9920;
// The other side cancelled (its CAN sequence, or a ZMODEM ZCAN or ZABORT); 9902 is a
// cancel of this side's own (Esc, the carrier gone, a failure here).
constexpr ErrorCode scRemoteCancel = 9921;

// A transfer cancelled, by either side.
constexpr bool IsCancel(ErrorCode code) {
    return ErrorBase(code) == scCancelRequested || ErrorBase(code) == scRemoteCancel;
}

// ZMODEM.
constexpr ErrorCode scGotCrcE = 9925;
constexpr ErrorCode scGotCrcW = 9926;
constexpr ErrorCode scGotCrcQ = 9927;
constexpr ErrorCode scGotCrcG = 9928;
constexpr ErrorCode scGarbage = 9929;
constexpr ErrorCode scSkipFile = 9930;
constexpr ErrorCode scBadFilePosition = 9931;
constexpr ErrorCode scFileDoesNotExist = 9932;
constexpr ErrorCode scCantOverwrite = 9933;
constexpr ErrorCode scNoHandshake = 9934;
constexpr ErrorCode scNoFilesToReceive = 9935;
constexpr ErrorCode scPortBufferTooSmall =
    9936;  // no message: port input buffer too small for the ZMODEM block size
constexpr ErrorCode scHeaderComplete =
    9937;  // no message: ZMODEM header reader: a whole header is in (internal)
constexpr ErrorCode scHeaderPending =
    9938;  // no message: ZMODEM header reader: no whole header yet (internal)

// Modem responses (nothing sets them; their messages are kept).
constexpr ErrorCode scModemUnexpected = 9940;
constexpr ErrorCode scModemConnect = 9941;
constexpr ErrorCode scModemRing = 9942;
constexpr ErrorCode scModemNoCarrier = 9943;
constexpr ErrorCode scModemNoDialtone = 9944;
constexpr ErrorCode scModemBusy = 9945;
constexpr ErrorCode scModemNoAnswer = 9947;
constexpr ErrorCode scModemRinging = 9948;
constexpr ErrorCode scModemVoice = 9949;
constexpr ErrorCode scModemError = 9950;

// Archive extraction (nothing sets them; their messages are kept).
constexpr ErrorCode scUnknownMethod = 9960;
constexpr ErrorCode scFileEncrypted = 9961;
constexpr ErrorCode scArchiveCrcError = 9962;
constexpr ErrorCode scCantCreateOutput = 9963;
constexpr ErrorCode scBadArchiveFormat = 9964;
constexpr ErrorCode scNotLzh = 9965;
constexpr ErrorCode scNotZip = 9966;

// The message of the code's base, or "Unknown error code " and the whole code in decimal
// when the base has none. At most 255 characters.
std::string ErrorText(ErrorCode code);

}  // namespace qmx
