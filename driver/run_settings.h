// The driver's settings record and the command-line parser that fills it.
//
// Keywords are short upper-case words, some with "=" and a value; each is its own parameter,
// in any order, in any letter case. Two conventions are read at once: the program's own
// keywords, and the DSZ one, where plain names and @listfile name what to send and the log
// goes to the file named by DSZLOG.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run_outcome.h"

namespace qmx {

class PortObject;
class ProtocolObject;

// What a setting holds while its keyword was not given: a value the keyword cannot set, so
// that no flag of its own is needed, or the value that leaves the protocol's own in place.
constexpr uint8_t kProtocolNotChosen = 255;
constexpr uint8_t kComPortNotGiven = 37;  // one past COM36; becomes COM1
constexpr int32_t kHighestRate = 115200;
constexpr int32_t kRateNotGiven = kHighestRate + 1;
constexpr uint8_t kIrqNotGiven = 16;  // one past the last IRQ line
constexpr uint8_t kZmodemFileOptionNotGiven = 255;
constexpr uint8_t kBlockFillNotGiven = 255;
constexpr uint8_t kProtocolDelayNotGiven = 9;  // the program's own turnaround delay
constexpr uint16_t kOverheadNotGiven = 255;

// The command-line errors, by the number that selects their screen (CommandLineErrorType,
// CommandLineErrorSolution). Parsing answers one of them, or 0 when every parameter was taken.
enum CommandLineError : uint8_t {
    ceTwoProtocols = 1,
    ceTwoFileOptions = 2,
    ceInvalidParameter = 3,
    ceRangeDhw = 19,
    ceRangeDhr = 20,
    ceRangeDtt = 21,
    ceRangeSi = 22,
    ceRangeBfc = 23,
    ceRangeGho = 24,
    ceRangeTd = 25,
    cePathDd = 26,
    cePathFln = 27,
    ceRangeOh = 28,
    ceRangeStd = 29,
    ceRangeSab = 30,
    ceRangeSoo = 31,
    ceRangeCom = 33,
    ceRangeBd = 34,
    ceRangeIrq = 35,
    ceBaseAddress = 36,
    ceRangeInp = 37,
    ceRangeOtb = 38,
    ceParity = 39,
    ceRangeStb = 40,
    ceRangeDtb = 41,
    ceProtocolSetup = 42,
    cePathListFile = 43,
    ceNoCarrier = 45,
    ceNeedsDsz = 47,
    cePathDszList = 48,
    ceNoDszLog = 50,
    ceLine = 52,  // LINE= names neither a descriptor nor a line
};

struct RunSettings {
    // A ProtocolKind (pkXmodem .. pkZmodem), or kProtocolNotChosen.
    uint8_t protocolChoice = kProtocolNotChosen;
    bool sending = false;
    bool relaxed = false;
    bool allow1K = true;
    bool dszMode = false;
    // BBS: the result mode (direction letters, E and L lines, the serial field, exit codes
    // that tell the outcome, any BD= rate).
    bool resultMode = false;
    bool useListFile = false;
    std::string fileSpec;
    // The names above as they were typed, before the upper-casing every keyword gets: the
    // sender looks for a path as typed before it matches it without regard to case.
    std::string fileSpecAsTyped;
    std::string destDirectory;
    bool logFileGiven = false;
    std::string logFileName = "QMX.LOG";
    // 1 = COM1.
    uint8_t comPort = kComPortNotGiven;
    uint16_t inBufferSize = 4096;
    uint16_t outBufferSize = 4096;
    bool explicitLineSettings = false;
    int32_t baudRate = kRateNotGiven;
    // 0 none, 1 odd, 2 even, 3 mark, 4 space.
    uint8_t parity = 0;
    uint8_t dataBits = 8;
    uint8_t stopBits = 1;
    int32_t flowOptions = 0;
    int32_t portOptionsToClear = 0;
    bool initialDtr = true;
    bool initialRts = true;
    uint8_t irq = kIrqNotGiven;
    int32_t irqBase = 0;
    int32_t protocolOptions = 0;
    bool zmodemOverride = false;
    bool zmodemSkipNoFile = false;
    uint8_t zmodemFileOption = kZmodemFileOptionNotGiven;
    bool zmodemRecover = false;
    bool zmodem8K = false;
    uint8_t existingFileRule = 1;
    // Ticks and tries; they reach the protocol only when given (DHW=, DHR=), so that each
    // protocol otherwise keeps its own handshake.
    uint16_t handshakeWait = 182;
    uint16_t handshakeRetryLimit = 10;
    bool handshakeWaitGiven = false;
    bool handshakeRetryLimitGiven = false;
    uint16_t transferTimeout = 1092;
    uint16_t statusInterval = 91;
    // The values below that equal their default leave the protocol's own setting in place.
    uint8_t blockFillChar = kBlockFillNotGiven;
    uint8_t gmtHourOffset = 0;
    uint8_t protocolDelay = kProtocolDelayNotGiven;
    uint16_t blockOverhead = kOverheadNotGiven;
    uint16_t turnaroundDelay = 255;
    int32_t actualBps = kRateNotGiven;
    // The keyword named in a "Range Error - " line.
    std::string errorLabel;
    // COM=%NAME%: the variable's name and what it held, for the words when it names no port.
    bool comFromVariable = false;
    std::string comVariable;
    std::string comVariableValue;
    // LINE=: the line for the port in the form of a QMX_COM<n> value ("fd:5,telnet"); empty
    // when not given.
    std::string lineValue;
    // Plain names after the first (DSZ): each one more file to send, in order.
    std::vector<std::string> moreFileNames;
    std::vector<std::string> moreFileNamesAsTyped;
    // The parameter the parser refused, for the line below the error screen.
    std::string rejectedParameter;
};

// Everything one run of the driver keeps. One run per process; reached through Driver() so
// that it is switched with the rest of the program-wide state.
struct DriverState {
    RunSettings settings;
    // 0 sending, 1 receiving: indexes "Upload" / "Download".
    uint8_t directionIndex = 0;
    // Set only by Esc; decides the exit code.
    bool userAborted = false;
    uint8_t irqVector = 0;
    PortObject* port = nullptr;
    ProtocolObject* protocol = nullptr;
    // The plain-words lines shown so far (each is shown once).
    std::vector<std::string> plainWordsShown;
    // The status hook met a file (a name) during the transfer.
    bool fileSeen = false;
    // The abort check found the carrier gone ("No Carrier...." says why the run ended).
    bool carrierLost = false;
    // The last status message the display showed (or would have shown): 0 for none.
    uint16_t lastStatus = 0;
    // Between a file's start and its end, as the log hook saw them.
    bool fileInProgress = false;
    int64_t bytesAtStart = 0;  // the protocol's count when the file started
    // Every file's end, counted by the log hook (OutcomeOfRun adds the two flags above).
    RunOutcome outcome;
};

DriverState& Driver();

// Sets every field to its default.
void LoadDefaults(RunSettings& settings);

// Applies every parameter in order. Returns 0 when all were accepted, else the number of the
// first command-line error (the caller shows its screen). Reads the environment for
// COM=%NAME% and the file system for paths and plain names.
uint8_t ParseParameters(RunSettings& settings, std::span<const std::string> parameters);

// ParseParameters, and on an error the error screen and the end of the program (exit code 0,
// or that of a setup error in the result mode when BBS is among the parameters).
void ParseCommandLine(RunSettings& settings, std::span<const std::string> parameters);

// The error screen of `number`, drawn on the console; `label` names the keyword of a range
// error. The run is not ended.
void ShowCommandLineError(uint8_t number, std::string_view label);
// The plain line below an error screen: the parameter the parser refused ("Not accepted: "
// and the word as typed), with a hint for a file's name without FNM= or DSZ and for a
// request for help; for no protocol keyword, that. Empty when there is nothing to add.
std::string RejectedParameterWords(uint8_t number, const RunSettings& settings);
void ShowRejectedParameter(uint8_t number, const RunSettings& settings);
// The error screen (with the label of the run's settings), then the end of the program with
// exit code 0 (SetupErrorExitCode in the result mode).
[[noreturn]] void RaiseCommandLineError(uint8_t number);

// The type and solution texts of an error screen; `label` and `status` fill the numbers that
// take them. An unknown number has an empty type and solution.
std::string CommandLineErrorType(uint8_t number, std::string_view label, uint16_t status);
std::string CommandLineErrorSolution(uint8_t number);

// The path check: 1..7 are errors (bad drive, bad directory, directory cannot be entered, no
// name, bad name, base name too long, extension too long); 0 names an existing file, 254 an
// existing directory, 255 nothing that exists yet.
uint8_t ValidatePath(std::string_view path);

// True when a directory search with every attribute allowed finds an entry.
bool FileExists(std::string_view path);

// The exit code of a run that never started its transfer (a command-line or setup error, a
// port that does not open): 0 as specified, "no file moved" in the result mode.
int SetupErrorExitCode(bool resultMode);

// The words below a refused DD=, FLN=, @FL= or @ path: why the path check refused it and
// what would be taken. Empty for a path it takes.
std::string RefusedPathWords(std::string_view keyword, std::string_view path);

// A LINE= value as the QMX_COM<n> value it stands for: "5" and "5,TELNET" a descriptor
// (the word after the comma, a board's connection type, asks for telnet when it is TELNET),
// or a line form itself (tcp:HOST:PORT, ...). Empty when it is neither.
std::string LineValueOf(std::string_view value);

// The interrupt vector of an IRQ line: 08h-0Fh for 0-7, 70h-77h for 8-15.
uint8_t IrqVector(uint8_t irq);

}  // namespace qmx
