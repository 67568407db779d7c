// The keyword parser, the path check and the command-line error screen.
#include <algorithm>
#include <cctype>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/status_codes.h"
#include "common/text_helpers.h"
#include "driver/run_outcome.h"
#include "driver/run_settings.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

// The longest file name, path or directory kept from a parameter; what goes beyond it is cut off,
// not refused.
constexpr size_t kTextLimit = 255;

// One parameter as the keyword rules see it: upper-cased, and its value, everything after
// the first "=" (empty when there is none).
struct Parameter {
    std::string text;
    // Cut from text, so it is upper-cased too. A later "=" stays in it: FNM=A=B gives "A=B".
    std::string value;
    std::string rawValue;  // the value as typed, for the keywords that keep its case
};

using Apply = uint8_t (*)(RunSettings&, const Parameter&);

// Anywhere accepts the keyword at any position, so "-COM=2" is read as COM=2; Whole needs the
// parameter to be the keyword and nothing else.
enum class Match : uint8_t { Whole, Anywhere };

struct Keyword {
    std::string_view text;
    Match match;
    // Shown after "Range Error - "; empty for keywords whose errors carry their own text.
    std::string_view label;
    // Returns 0, or the error number that ends the parse.
    Apply apply;
};

// Fills target up to the limit and drops the rest: with 250 characters stored, 5 more fit. The
// inner min keeps the unsigned subtraction from wrapping when target is already longer than the
// limit.
void AppendLimited(std::string& target, std::string_view text) {
    target.append(text.substr(0, kTextLimit - std::min(target.size(), kTextLimit)));
}


// The number of a value, checked against a keyword's range; 0 on success, else `error`.
uint8_t ReadRanged(const Parameter& p, int32_t low, int32_t high, uint8_t error,
                   int32_t& number) {
    // The number is written even when it is out of range, so a caller must look at the returned
    // error before storing it.
    number = TextToLong(p.value);
    return (number < low || number > high) ? error : 0;
}

// A second protocol keyword is refused even when it repeats the first, as in SZ SZ. The test
// relies on protocolChoice still holding kProtocolNotChosen when the parse begins.
template <bool kSending, ProtocolKind kChoice>
uint8_t SetProtocol(RunSettings& s, const Parameter&) {
    if (s.protocolChoice != kProtocolNotChosen) return ceTwoProtocols;
    s.sending = kSending;
    s.protocolChoice = kChoice;
    return 0;
}

// The last keyword wins where two set the same field: SXR followed by NRX leaves relaxed false.
template <auto kField, bool kValue>
uint8_t SetFlag(RunSettings& s, const Parameter&) {
    s.*kField = kValue;
    return 0;
}

// Each occurrence adds again.
template <auto kField, int32_t kAdd>
uint8_t AddBits(RunSettings& s, const Parameter&) {
    // HUR and HRC given once each add 2 + 8 = 10, the same flow options the driver uses when no H
    // keyword was given.
    s.*kField += kAdd;
    return 0;
}

// The limits must fit the field's type, because the cast below narrows without a check of its own.
// On an error the field keeps its earlier value.
template <auto kField, int32_t kLow, int32_t kHigh, uint8_t kError>
uint8_t SetNumber(RunSettings& s, const Parameter& p) {
    int32_t n = 0;
    if (uint8_t e = ReadRanged(p, kLow, kHigh, kError, n)) return e;
    using Field = std::remove_reference_t<decltype(s.*kField)>;
    s.*kField = static_cast<Field>(n);
    return 0;
}

// A keyword whose value is applied only when it was given at all.
template <auto kField, auto kGiven, int32_t kLow, int32_t kHigh, uint8_t kError>
uint8_t SetGivenNumber(RunSettings& s, const Parameter& p) {
    // The flag is set only after the number has passed, so a refused value never counts as given.
    // DHW=0 does count as given.
    if (uint8_t e = SetNumber<kField, kLow, kHigh, kError>(s, p)) return e;
    s.*kGiven = true;
    return 0;
}

// Works like the protocol choice: a second ZF keyword is an error, even the same one, so two rules
// for existing files cannot silently replace each other.
template <uint8_t kOption>
uint8_t SetZmodemFileOption(RunSettings& s, const Parameter&) {
    if (s.zmodemFileOption != kZmodemFileOptionNotGiven) return ceTwoFileOptions;
    s.zmodemFileOption = kOption;
    return 0;
}

// This changes the program state and not the settings, so LoadDefaults does not undo it.
uint8_t AddPortDefault(RunSettings&, const Parameter&) {
    // The port layer owns this word; IDC raises it before any port is opened.
    Program().defaultPortOptions = static_cast<uint16_t>(Program().defaultPortOptions + 8);
    return 0;
}

uint8_t SetEightK(RunSettings& s, const Parameter&) {
    s.zmodem8K = true;
    // The flag above is what BuildZmodem reads; this bit carries the same choice in the protocol
    // options.
    s.protocolOptions += 0x8000;
    return 0;
}

// The value has to contain a full parity name: PAR=EvenParity stores 2, while PAR=EVEN matches no
// entry and gives ceParity.
uint8_t SetParity(RunSettings& s, const Parameter& p) {
    struct Name {
        std::string_view text;
        uint8_t parity;
    };
    // Tested in this order; the values follow the port layer's None, Odd, Even, Mark, Space.
    static constexpr std::array<Name, 5> kNames{{{"NOPARITY", 0},
                                                 {"ODDPARITY", 1},
                                                 {"EVENPARITY", 2},
                                                 {"SPACEPARITY", 4},
                                                 {"MARKPARITY", 3}}};
    for (const Name& name : kNames) {
        if (p.value.find(name.text) != std::string::npos) {
            s.parity = name.parity;
            // Makes RunProgram open the port with OpenCustom, which takes parity, data bits and
            // stop bits; the plain Open is given only the buffer sizes.
            s.explicitLineSettings = true;
            return 0;
        }
    }
    return ceParity;
}

// Like SetNumber, but also marks the line settings as given, so that one of BD=, STB= or DTB= is
// enough to open the port with them all.
template <auto kField, int32_t kLow, int32_t kHigh, uint8_t kError>
uint8_t SetLineNumber(RunSettings& s, const Parameter& p) {
    if (uint8_t e = SetNumber<kField, kLow, kHigh, kError>(s, p)) return e;
    s.explicitLineSettings = true;
    return 0;
}

uint8_t SetComPort(RunSettings& s, const Parameter& p) {
    size_t open = p.value.find('%');
    // A number typed directly is range-checked; a value that comes from a variable, below, is not.
    if (open == std::string::npos) return SetNumber<&RunSettings::comPort, 1, 36, ceRangeCom>(s, p);
    // Without a closing "%" the name runs to the end of the parameter.
    size_t close = p.value.find('%', open + 1);
    // For COM=%PORT% the signs stand at 0 and 5, so 4 characters are taken: "PORT". The name is in
    // capitals, as it comes from the upper-cased value.
    std::string name = p.value.substr(open + 1, close == std::string::npos
                                                    ? std::string::npos
                                                    : close - open - 1);
    // No range check: above 36 becomes COM1 in the driver, 0 fails at the port open. A value
    // too large for the byte stays above 36 rather than wrapping round to another port.
    s.comFromVariable = true;
    s.comVariable = name;
    // Name and value are kept beside the port number because ComVariableWords quotes both when the
    // port does not open.
    s.comVariableValue = GetEnv(name);
    const int32_t n = TextToLong(s.comVariableValue);
    s.comPort = static_cast<uint8_t>(n > 255 ? 255 : n);
    return 0;
}

uint8_t SetIrq(RunSettings& s, const Parameter& p) {
    size_t slash = p.value.find('\\');
    std::string line = p.value.substr(0, slash);
    int32_t n = TextToLong(line);
    // The range is tested before the missing address, so IRQ=99 reports the range and IRQ=4 the
    // address.
    if (n < 0 || n > 15) return ceRangeIrq;
    if (slash == std::string::npos) return ceBaseAddress;
    std::string base = p.value.substr(slash + 1);
    if (!base.empty() && base.front() == '$') base.erase(0, 1);
    if (base.empty() || !IsNumber("$" + base)) return ceBaseAddress;
    // Both fields are stored only now, after both parts have passed; a refused parameter changes
    // neither.
    s.irq = static_cast<uint8_t>(n);
    s.irqBase = HexTextToLong(base);
    return 0;
}

uint8_t SetDestDirectory(RunSettings& s, const Parameter& p) {
    uint8_t r = ValidatePath(p.value);
    // Results 1 to 7 are the refusals of ValidatePath; a well-formed path at which nothing was
    // found gives 255 and is accepted here.
    if (r >= 1 && r <= 7) return cePathDd;
    s.destDirectory = FirstChars(p.value, kTextLimit);
    return 0;
}

// A log need not exist yet, which is why 255 from ValidatePath passes. Its directory must be
// usable, or the result is 3.
uint8_t SetLogFile(RunSettings& s, const Parameter& p) {
    uint8_t r = ValidatePath(p.value);
    if (r >= 1 && r <= 7) return cePathFln;
    s.logFileName = FirstChars(p.value, kTextLimit);
    s.logFileGiven = true;
    return 0;
}

// A path that breaks the DOS form is still taken when a search finds it: LONGLISTNAME.TXT gives 6
// for its 12-character base, but passes if it exists.
uint8_t SetListFileValue(RunSettings& s, const Parameter& p) {
    uint8_t r = ValidatePath(p.value);
    if (r >= 1 && r <= 7 && !FileExists(p.value)) return cePathListFile;
    s.fileSpec = FirstChars(p.value, kTextLimit);
    s.useListFile = true;
    return 0;
}

// Parameters are applied in order, so DSZ or BBS has to stand before the "@" parameter on the
// command line.
uint8_t SetDszListFile(RunSettings& s, const Parameter& p) {
    // The result mode takes the DSZ forms of naming files without needing DSZLOG.
    if (!s.dszMode && !s.resultMode) return ceNeedsDsz;
    // The path is taken from the whole text because this form has no "=": "@FILES.LST" gives
    // "FILES.LST".
    std::string path = p.text.substr(p.text.find('@') + 1);
    uint8_t r = ValidatePath(path);
    if (r >= 1 && r <= 7 && !FileExists(path)) return cePathDszList;
    s.fileSpec = FirstChars(path, kTextLimit);
    s.useListFile = true;
    return 0;
}

// Uses the value as typed, since a path or command in it may depend on case. LineValueOf returns
// an empty text for a form it does not know, and that becomes the error.
uint8_t SetLine(RunSettings& s, const Parameter& p) {
    s.lineValue = LineValueOf(p.rawValue);
    return s.lineValue.empty() ? ceLine : 0;
}

// Repeated FNM= parameters are joined with nothing between them: FNM=AB and FNM=CD give "ABCD".
// The upper-cased and the typed spelling grow together, each up to the limit.
uint8_t AppendFileName(RunSettings& s, const Parameter& p) {
    AppendLimited(s.fileSpec, p.value);
    AppendLimited(s.fileSpecAsTyped, p.rawValue);
    return 0;
}

using S = RunSettings;

// First match wins, so the order matters: STD= comes before TD=, which it contains.
constexpr Keyword kKeywords[] = {
    {"DSZ", Match::Whole, "", SetFlag<&S::dszMode, true>},
    {"BBS", Match::Whole, "", SetFlag<&S::resultMode, true>},
    {"N1K", Match::Whole, "", SetFlag<&S::allow1K, false>},
    {"IDT", Match::Whole, "", SetFlag<&S::initialDtr, false>},
    {"IRT", Match::Whole, "", SetFlag<&S::initialRts, false>},
    {"NRX", Match::Whole, "", SetFlag<&S::relaxed, false>},
    {"RPG", Match::Whole, "", AddBits<&S::portOptionsToClear, 1>},
    {"RD", Match::Whole, "", AddBits<&S::portOptionsToClear, 2>},
    {"EPP", Match::Whole, "", AddBits<&S::portOptionsToClear, 4>},
    {"ROC", Match::Whole, "", AddBits<&S::portOptionsToClear, 16>},
    {"DMC", Match::Whole, "", AddBits<&S::portOptionsToClear, 32>},
    {"RMO", Match::Whole, "", AddBits<&S::portOptionsToClear, 64>},
    {"IDC", Match::Whole, "", AddPortDefault},
    {"HUD", Match::Whole, "", AddBits<&S::flowOptions, 1>},
    {"HUR", Match::Whole, "", AddBits<&S::flowOptions, 2>},
    {"HRD", Match::Whole, "", AddBits<&S::flowOptions, 4>},
    {"HRC", Match::Whole, "", AddBits<&S::flowOptions, 8>},
    {"HDA", Match::Whole, "", AddBits<&S::flowOptions, 16>},
    {"HSA", Match::Whole, "", AddBits<&S::flowOptions, 64>},
    {"HRA", Match::Whole, "", AddBits<&S::flowOptions, 32>},
    {"HCA", Match::Whole, "", AddBits<&S::flowOptions, 128>},
    {"PAR=", Match::Anywhere, "PAR", SetParity},
    {"SXR", Match::Whole, "", SetFlag<&S::relaxed, true>},
    {"SX", Match::Whole, "", SetProtocol<true, pkXmodem>},
    {"RX", Match::Whole, "", SetProtocol<false, pkXmodem>},
    {"SXC", Match::Whole, "", SetProtocol<true, pkXmodemCrc>},
    {"RXC", Match::Whole, "", SetProtocol<false, pkXmodemCrc>},
    {"SXK", Match::Whole, "", SetProtocol<true, pkXmodem1K>},
    {"RXK", Match::Whole, "", SetProtocol<false, pkXmodem1K>},
    {"SXG", Match::Whole, "", SetProtocol<true, pkXmodem1KG>},
    {"RXG", Match::Whole, "", SetProtocol<false, pkXmodem1KG>},
    {"SY", Match::Whole, "", SetProtocol<true, pkYmodem>},
    {"RY", Match::Whole, "", SetProtocol<false, pkYmodem>},
    {"SYB", Match::Whole, "", SetProtocol<true, pkYmodem>},
    {"RYB", Match::Whole, "", SetProtocol<false, pkYmodem>},
    {"SYG", Match::Whole, "", SetProtocol<true, pkYmodemG>},
    {"RYG", Match::Whole, "", SetProtocol<false, pkYmodemG>},
    {"SYH", Match::Whole, "", SetProtocol<true, pkYmodemG>},
    {"RYH", Match::Whole, "", SetProtocol<false, pkYmodemG>},
    {"SZ", Match::Whole, "", SetProtocol<true, pkZmodem>},
    {"RZ", Match::Whole, "", SetProtocol<false, pkZmodem>},
    {"@FL=", Match::Anywhere, "", SetListFileValue},
    {"@", Match::Anywhere, "", SetDszListFile},
    {"INP=", Match::Anywhere, "INP", SetNumber<&S::inBufferSize, 0, 65535, ceRangeInp>},
    {"OTB=", Match::Anywhere, "OTB", SetNumber<&S::outBufferSize, 0, 65535, ceRangeOtb>},
    {"ZOV", Match::Whole, "", SetFlag<&S::zmodemOverride, true>},
    {"ZKN", Match::Whole, "", SetFlag<&S::zmodemSkipNoFile, true>},
    {"RZR", Match::Whole, "", SetFlag<&S::zmodemRecover, true>},
    {"Z8K", Match::Whole, "", SetEightK},
    {"ZF1", Match::Whole, "", SetZmodemFileOption<1>},
    {"ZF2", Match::Whole, "", SetZmodemFileOption<2>},
    {"ZF3", Match::Whole, "", SetZmodemFileOption<3>},
    {"ZF4", Match::Whole, "", SetZmodemFileOption<4>},
    {"ZF5", Match::Whole, "", SetZmodemFileOption<5>},
    {"ZF6", Match::Whole, "", SetZmodemFileOption<6>},
    {"ZF7", Match::Whole, "", SetZmodemFileOption<7>},
    {"GID", Match::Whole, "", AddBits<&S::protocolOptions, 1>},
    {"GHD", Match::Whole, "", AddBits<&S::protocolOptions, 2>},
    {"GRL", Match::Whole, "", AddBits<&S::protocolOptions, 4>},
    {"DHW=", Match::Anywhere, "DHW", SetGivenNumber<&S::handshakeWait, &S::handshakeWaitGiven, 0, 65535, ceRangeDhw>},
    {"DHR=", Match::Anywhere, "DHR", SetGivenNumber<&S::handshakeRetryLimit, &S::handshakeRetryLimitGiven, 0, 65535, ceRangeDhr>},
    {"DTT=", Match::Anywhere, "DTT", SetNumber<&S::transferTimeout, 0, 65535, ceRangeDtt>},
    {"SI=", Match::Anywhere, "SI", SetNumber<&S::statusInterval, 0, 65535, ceRangeSi>},
    {"BFC=", Match::Anywhere, "BFC", SetNumber<&S::blockFillChar, 0, 255, ceRangeBfc>},
    {"GHO=", Match::Anywhere, "GHO", SetNumber<&S::gmtHourOffset, 0, 255, ceRangeGho>},
    {"STD=", Match::Anywhere, "STD", SetNumber<&S::turnaroundDelay, 0, 65535, ceRangeStd>},
    {"TD=", Match::Anywhere, "td", SetNumber<&S::protocolDelay, 0, 255, ceRangeTd>},
    {"DD=", Match::Anywhere, "DD", SetDestDirectory},
    {"FLN=", Match::Anywhere, "FLN", SetLogFile},
    {"OH=", Match::Anywhere, "OH", SetNumber<&S::blockOverhead, 0, 65535, ceRangeOh>},
    {"SAB=", Match::Anywhere, "SAB", SetNumber<&S::actualBps, 0, kHighestRate, ceRangeSab>},
    {"BD=", Match::Anywhere, "BD", SetLineNumber<&S::baudRate, 0, kHighestRate, ceRangeBd>},
    {"STB=", Match::Anywhere, "STB", SetLineNumber<&S::stopBits, 1, 2, ceRangeStb>},
    {"DTB=", Match::Anywhere, "DTB", SetLineNumber<&S::dataBits, 5, 8, ceRangeDtb>},
    {"SOO=", Match::Anywhere, "SOO", SetNumber<&S::existingFileRule, 0, 2, ceRangeSoo>},
    {"COM=", Match::Anywhere, "COM", SetComPort},
    {"FNM=", Match::Anywhere, "FNM", AppendFileName},
    {"IRQ=", Match::Anywhere, "IRQ", SetIrq},
    {"LINE=", Match::Anywhere, "LINE", SetLine},
};

// The whole comparison keeps SX from claiming SXK or SXR; the other kind finds the keyword inside
// a longer text.
bool Matches(const Keyword& k, const std::string& text) {
    return k.match == Match::Whole ? text == k.text : text.find(k.text) != std::string::npos;
}

// Applies one parameter to the settings and returns 0 or an error number. Keywords are tried
// first, so a file whose name is also a keyword can be named only through a keyword such as FNM=.
uint8_t ParseOne(RunSettings& settings, std::string_view raw) {
    Parameter p;
    p.text = UpperCase(std::string(raw));
    size_t eq = p.text.find('=');
    if (eq != std::string::npos) {
        p.value = p.text.substr(eq + 1);
        p.rawValue = std::string(raw.substr(raw.find('=') + 1));
    }
    // The first match ends the search, so a keyword contained in another must stand later in the
    // table: "@FL=" comes before "@", which would otherwise take it.
    for (const Keyword& k : kKeywords) {
        if (!Matches(k, p.text)) continue;
        // Stored before the call, so that the label is there if apply fails. A keyword without one
        // leaves the former label, which does no harm because the errors that print a label come
        // from keywords that have one.
        if (!k.label.empty()) settings.errorLabel = std::string(k.label);
        return k.apply(settings, p);
    }
    // A plain name: only in DSZ mode (or the result mode, for boards that set no DSZLOG),
    // and only for something that exists. Each is a file of its own, as boards pass a
    // batch: joined, the names would name no file.
    if ((!settings.dszMode && !settings.resultMode) || !FileExists(p.text))
        return ceInvalidParameter;
    // fileSpec takes the first name and the lists take the later ones. FNM= fills fileSpec too, so
    // a plain name after it goes to the lists.
    if (settings.fileSpec.empty()) {
        settings.fileSpec = FirstChars(p.text, kTextLimit);
        settings.fileSpecAsTyped = FirstChars(raw, kTextLimit);
    } else {
        settings.moreFileNames.push_back(FirstChars(p.text, kTextLimit));
        // Pushed together with the upper-cased name, so that the same index in both lists means
        // the same file.
        settings.moreFileNamesAsTyped.push_back(FirstChars(raw, kTextLimit));
    }
    return 0;
}

// DOS file names exclude these, and so do the directory part and the name the path check
// looks at.
constexpr std::string_view kInvalidPathChars = " +=/[]\":;,?*<>|.";

bool HasAny(std::string_view text, std::string_view set) {
    return text.find_first_of(set) != std::string_view::npos;
}

}  // namespace

// Replaces every setting and so must run before the parse: the tests for a second protocol or file
// option rely on the not-given values, and a later call would discard what was parsed.
void LoadDefaults(RunSettings& settings) { settings = RunSettings{}; }

// Stops at the first error. Parameters before it stay applied, those after it are not looked at,
// and the refused one is kept as typed for the error text.
uint8_t ParseParameters(RunSettings& settings, std::span<const std::string> parameters) {
    for (const std::string& parameter : parameters) {
        if (uint8_t error = ParseOne(settings, parameter)) {
            settings.rejectedParameter = parameter;
            return error;
        }
    }
    return 0;
}

// Ends the program on an error, so RunProgram goes on only with a command line that was accepted
// in full.
void ParseCommandLine(RunSettings& settings, std::span<const std::string> parameters) {
    if (uint8_t error = ParseParameters(settings, parameters)) {
        ShowCommandLineError(error, settings.errorLabel);
        // Has to follow the error screen, which begins by clearing the display and would wipe
        // these words.
        ShowRejectedParameter(error, settings);
        // The parse stopped at the error: BBS may stand after it.
        bool resultMode = false;
        for (const std::string& parameter : parameters)
            resultMode = resultMode || UpperCase(parameter) == "BBS";
        ExitProgram(SetupErrorExitCode(resultMode));
    }
}

// In the result mode a failed setup gives 2, the code for no file moved; otherwise it gives 0.
int SetupErrorExitCode(bool resultMode) {
    return resultMode ? ResultModeExitCode(RunResult::kNoneMoved) : 0;
}

// Builds the extra line below the error screen: the refused parameter and, where the cause can be
// told, a hint. An empty result means that there is nothing to add.
std::string RejectedParameterWords(uint8_t number, const RunSettings& settings) {
    const std::string& word = settings.rejectedParameter;
    // No parameter was refused, so the error was raised outside the parse, as RunProgram does when
    // options alone were given.
    if (word.empty()) {
        if (number == ceInvalidParameter && settings.protocolChoice == kProtocolNotChosen)
            return "No protocol keyword was given (SX, RX, SY, RY, SZ, RZ, ...).";
        return {};
    }
    std::string words = "Not accepted: " + word;
    if (number == cePathDd || number == cePathFln || number == cePathListFile ||
        number == cePathDszList) {
        // The separator is certain to be there, because the keyword that raised the error contains
        // it. Everything after its first occurrence is the path.
        const size_t at = number == cePathDszList ? word.find('@') : word.find('=');
        const std::string keyword = number == cePathDd         ? "DD"
                                    : number == cePathFln      ? "FLN"
                                    : number == cePathListFile ? "@FL"
                                                               : "@";
        // The path is checked a second time for its reason, since the error number tells only
        // which keyword failed.
        const std::string why = RefusedPathWords(keyword, word.substr(at + 1));
        return why.empty() ? words : words + ": " + why;
    }
    if (number == ceLine)
        return words + " (LINE= takes a descriptor, LINE=5 or LINE=5,TELNET, or a line such as "
                       "LINE=tcp:HOST:PORT)";
    if (number != ceInvalidParameter) return words;
    // Compared in capitals, so "--help" and "Help" are recognised as well.
    const std::string upper = UpperCase(word);
    if (upper == "-H" || upper == "--HELP" || upper == "HELP" || upper == "-?" || upper == "/?")
        return words + " (qmx alone, or qmx ?, shows the keyword summary)";
    // A word that is no keyword and names a file, or looks like a file's name.
    const bool looksLikeAName = upper.find('=') == std::string::npos &&
                                (upper.find('.') != std::string::npos || FileExists(upper));
    if (!looksLikeAName) return words;
    if (!settings.dszMode) return words + " (a file's name goes in FNM=NAME, or as it is with DSZ)";
    return words + " (with DSZ a plain name must be a file that exists)";
}

void ShowRejectedParameter(uint8_t number, const RunSettings& settings) {
    const std::string words = RejectedParameterWords(number, settings);
    if (!words.empty()) Screen().WriteLine(words);
}

uint8_t IrqVector(uint8_t irq) {
    return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + (irq - 8));
}

// True for a directory as well as a file, and for a pattern that matches something, because it
// asks only whether a search finds an entry.
bool FileExists(std::string_view path) {
    DosSearchRec search;
    return DosFiles().FindFirst(path, faAnyFile, search) == kDosOk;
}

namespace {

// Whether the directory can be made current; the current directory is put back after.
bool DirectoryUsable(const std::string& directory) {
    DosFileServices& files = DosFiles();
    std::string saved;
    // Without the current directory there would be no way back, so no change is tried.
    if (files.GetCurrentDir(saved) != kDosOk) return false;
    if (files.ChangeDir(directory) != kDosOk) return false;
    // Relative names are resolved against the current directory; leaving it changed would make
    // later parameters and file names point elsewhere.
    files.ChangeDir(saved);
    return true;
}

}  // namespace

namespace {

// A path written with "/" is a host path, as FNM= takes one: long names and any number of
// dots are allowed; the directory must be usable and a name must follow it.
uint8_t ValidateHostPath(std::string_view text) {
    // Either separator may come last in a mixed path. One is certain to be found, since
    // ValidatePath calls this only for a text with "/".
    const size_t slash = text.find_last_of("/\\");
    std::string directory(text.substr(0, slash));
    const std::string_view name = text.substr(slash + 1);
    // For "/LOG.TXT" the part before the separator is empty, yet it means the root and not the
    // current directory.
    if (directory.empty() && slash == 0) directory = "/";
    if (!directory.empty() && !DirectoryUsable(directory)) return 3;
    if (name.empty()) return 4;
    // Only wildcards are refused in a host name. The numbers here mean the same as in
    // ValidatePath, so callers need not know which check ran.
    if (HasAny(name, "*?")) return 5;
    DosSearchRec search;
    if (DosFiles().FindFirst(text, faAnyFile, search) != kDosOk) return 255;
    return (search.attr & faDirectory) != 0 ? 254 : 0;
}

}  // namespace

// Returns 1 for a bad drive, 2 for a bad character in the directory, 3 for a directory that cannot
// be entered, 4 for no name, 5 for a bad character in the name, 6 for a base over 8 characters and
// 7 for an extension over 3. A well-formed path gives 0 for a file, 254 for a directory and 255
// when nothing is found.
uint8_t ValidatePath(std::string_view text) {
    if (text.find('/') != std::string_view::npos) return ValidateHostPath(text);
    std::string_view drive;
    std::string_view path = text;
    // The drive is everything up to the first colon and must be two characters long, so "AB:X" is
    // refused with 1.
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        drive = text.substr(0, colon + 1);
        path = text.substr(colon + 1);
        if (drive.size() != 2) return 1;
        char letter = UpCase(drive[0]);
        if (letter < 'A' || letter > 'Z') return 1;
    }
    std::string_view directory;
    std::string_view name = path;
    if (size_t slash = path.rfind('\\'); slash != std::string_view::npos) {
        directory = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    std::string_view base = name;
    std::string_view extension;
    // Split at the first dot: "A.B.C" leaves "B.C" as the extension, and the dot in it is refused
    // below with 5. A lone "." leaves both parts empty and gives 4.
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    // The backslash is not in the set, so nested directories pass, but a dot is: "..\FILES" gives
    // 2.
    if (HasAny(directory, kInvalidPathChars)) return 2;

    std::string where = std::string(drive) + std::string(directory);
    // An empty text means the current directory, which needs no test.
    if (!where.empty() && !DirectoryUsable(where)) return 3;

    if (base.empty() && extension.empty()) return 4;
    std::string whole = std::string(base) + std::string(extension);
    // Characters are tested before lengths, so a name with both faults gives 5 and not 6 or 7.
    if (HasAny(whole, kInvalidPathChars) || whole.find('\\') != std::string::npos) return 5;
    if (base.size() > 8) return 6;
    if (extension.size() > 3) return 7;

    // A search with the directory attribute finds plain files as well; the entry found tells
    // which it is.
    DosSearchRec search;
    if (DosFiles().FindFirst(text, faAnyFile, search) != kDosOk) return 255;
    return (search.attr & faDirectory) != 0 ? 254 : 0;
}

// Explains in words why a path was refused, from a second run of ValidatePath. The check uses
// capitals, as the parser did, while the words quote the path as it was typed.
std::string RefusedPathWords(std::string_view keyword, std::string_view path) {
    const std::string given = std::string(keyword) + (keyword == "@" ? "" : "=");
    const uint8_t r = ValidatePath(UpperCase(std::string(path)));
    // The path with "/" for "\": taken as a host path when that passes.
    std::string host(path);
    std::replace(host.begin(), host.end(), '\\', '/');
    // Equal texts mean that there was no backslash to swap, so there is no other spelling to
    // offer.
    const bool hostTaken = host != path && ValidatePath(UpperCase(host)) > 7;
    // DD=\data\longfilename gives 6 for its 12-letter name; if the same path with "/" names a
    // directory there, the words offer DD=/data/longfilename.
    const std::string asHost =
        hostTaken ? "; written as a host path, " + given + host + ", it is taken" : "";
    switch (r) {
        case 1: return "the drive must be one letter and a colon, as in C:\\FILES";
        case 2: return "its directory holds a character no DOS name can (blank + = [ ] \" : ; , ? * "
                       "< > | .)" + asHost;
        case 3: {
            const size_t cut = path.find_last_of("/\\");
            // A separator at position 0 is the root itself, so one character is kept instead of an
            // empty name.
            const std::string directory(path.substr(0, cut == 0 ? 1 : cut));
            return "the directory " + directory + " does not exist or cannot be entered";
        }
        case 4: {
            // Drops all closing separators but keeps at least one character: "/tmp//" becomes
            // "/tmp", and "/" stays as it is.
            std::string trimmed(path);
            while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
                trimmed.pop_back();
            return "it ends in a separator and so names nothing; " + given + trimmed +
                   " names the directory";
        }
        case 5: return "its name holds a character no file name can have here" + asHost;
        case 6:
        case 7: return "its name is longer than a DOS name (8 and 3 characters)" + asHost;
        default: return {};
    }
}

// Brings a LINE= value into the form a QMX_COM variable holds. A known form keeps its text, a bare
// number becomes a descriptor, and anything else gives an empty text: "5,telnet" becomes
// "fd:5,telnet".
std::string LineValueOf(std::string_view value) {
    const std::string upper = UpperCase(std::string(value));
    for (std::string_view form : {"STDIO", "TTY:", "FD:", "TCP:", "LISTEN:", "EXEC:"}) {
        if (upper.rfind(form, 0) != 0) continue;
        // The form's name as the line reads it, the rest as typed (a path, a command).
        std::string line = std::string(value);
        // Only the form's name is lowered: "TCP:Host:23" becomes "tcp:Host:23".
        for (size_t i = 0; i < form.size(); ++i)
            line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        return line;
    }
    const size_t comma = upper.find(',');
    const std::string number = upper.substr(0, comma);
    // At most 7 digits, so the largest number is 9999999, well within a 32-bit integer. Signs and
    // blanks are refused with the other non-digits.
    if (number.empty() || number.size() > 7 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return {};
    std::string line = "fd:" + number;
    if (comma != std::string::npos && upper.substr(comma + 1) == "TELNET") line += ",telnet";
    return line;
}

// The text for the screen's Type row. The label is used by the range errors alone and the status
// by ceProtocolSetup alone.
std::string CommandLineErrorType(uint8_t number, std::string_view label, uint16_t status) {
    std::string range = "Range Error - " + std::string(label);
    switch (number) {
        case ceTwoProtocols: return "Multi Protocols Specified";
        case ceTwoFileOptions: return "Multi ZModem Management Options";
        case ceInvalidParameter: return "Invalid Parameter";
        case ceRangeDhw: case ceRangeDhr: case ceRangeDtt: case ceRangeSi: case ceRangeBfc:
        case ceRangeGho: case ceRangeTd: case ceRangeOh: case ceRangeStd: case ceRangeSab:
        case ceRangeSoo: case ceRangeCom: case ceRangeBd: case ceRangeIrq: case ceBaseAddress:
        case ceRangeInp: case ceRangeOtb: case ceParity: case ceRangeStb: case ceRangeDtb:
            // With the label COM this reads "Range Error - COM"; the parity and base address
            // errors share the wording.
            return range;
        case cePathDd: return "Invalid Path - DD";
        case cePathFln: return "Invalid Path and Filename Specified - FLN";
        case ceProtocolSetup: return "Protocol Setup Failed, Error = " + std::to_string(status);
        case cePathListFile: return "Invalid path or filename - @FL";
        case ceNoCarrier: return "No Carrier ...";
        case ceNeedsDsz: return "Use With DSZ Standards";
        case cePathDszList: return "Invalid path or filename - @/dsz mode";
        case ceNoDszLog: return "DSZLOG environment variable does not exist.";
        case ceLine: return "Invalid Line - LINE";
        default: return "";
    }
}

// The text for the screen's Solution row. The ranges are fixed words, so a limit changed in the
// keyword table has to be changed here as well. A number without a case leaves the row empty.
std::string CommandLineErrorSolution(uint8_t number) {
    switch (number) {
        case ceTwoProtocols: return "Specify 1 Protocol.";
        case ceTwoFileOptions: return "Specify 1 File Management Option.";
        case ceInvalidParameter: return "Check For Command Line Errors.";
        case ceRangeDhw: case ceRangeDhr: case ceRangeDtt: case ceRangeSi: case ceRangeOh:
        case ceRangeStd: case ceRangeInp: case ceRangeOtb:
            return "Valid Range is 0 - 65535";
        case ceRangeBfc: case ceRangeGho: case ceRangeTd: return "Valid Range is 0 - 255";
        case cePathDd: return "Enter a Valid Path.";
        case cePathFln: return "Enter a Valid Path and Filename.";
        case ceRangeSab: case ceRangeBd: return "Valid range is 0 - 115200";
        case ceRangeSoo: return "Valid range is 0 - 2";
        case ceRangeCom: return "Valid range is 1 - 36";
        case ceRangeIrq: return "Specify a IRQ Value in the range of 0 - 15";
        case ceBaseAddress: return "Specify a Valid Hexadecimal Value for the Base Address.";
        case ceParity: return "Specify NoParity, OddParity, EvenParity, MarkParity, or SpaceParity";
        case ceRangeStb: return "Valid range is 1 - 2";
        case ceRangeDtb: return "Valid range is 5 - 8";
        case cePathListFile: case cePathDszList: return "Check Path and Filename.";
        case ceNoCarrier: return "Check that the proper comport was selected.";
        case ceNeedsDsz: return "Use the dsz command.";
        case ceNoDszLog: return "Set the DSZLOG environment variable";
        case ceLine: return "Name a descriptor (LINE=5) or a line (LINE=tcp:HOST:PORT).";
        default: return "";
    }
}

// Draws the error screen but does not end the program; its callers add the refused parameter below
// and then exit.
void ShowCommandLineError(uint8_t number, std::string_view label) {
    Console& screen = Screen();
    screen.ClearScreen();
    screen.Tone(800, 250);
    screen.WriteLine("");
    screen.WriteLine("QMX has detected a command line error!!!!!!");
    screen.WriteLine("");
    screen.WriteLine("Type       : " +
                     CommandLineErrorType(number, label, Program().status));
    screen.WriteLine("");
    screen.WriteLine("Solution   : " + CommandLineErrorSolution(number));
    screen.WriteLine("");
}

// For errors met outside ParseCommandLine, such as a missing carrier. By then the mode is read
// from the driver's settings, where the other path has to search the parameters for BBS.
void RaiseCommandLineError(uint8_t number) {
    ShowCommandLineError(number, Driver().settings.errorLabel);
    ShowRejectedParameter(number, Driver().settings);
    ExitProgram(SetupErrorExitCode(Driver().settings.resultMode));
}

// The state is looked up again at each call, so a reference kept while the program state changes
// its driver still names the former run.
DriverState& Driver() {
    // The process's own run; a side switched in by the simulated-line scheduler brings its own.
    static DriverState processRun;
    DriverState* run = Program().driver;
    return run != nullptr ? *run : processRun;
}

}  // namespace qmx
