/*
 * Turns the words after a program name such as sz or rx into a FaceSettings, and decides whether a
 * command line belongs to this face at all. FaceForName and FaceForQmxWords pick the face;
 * ParseFaceCommandLine then resets the settings, runs getopt_long over copies of the words and
 * hands each answer to ApplyFaceOption, which changes the settings or returns a refusal text.
 * FilesRefusal judges the file names last, because they are complete only after the option loop.
 * The first refusal ends the parse with exit code 2 and a message. getopt keeps its state in
 * process-wide variables, so two parses must not run at the same time.
 */
#include "driver/host_options.h"

#include <getopt.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/run_settings.h"

namespace qmx {

namespace {

// Long-only options: values past any character.
enum LongOnly : int {
    // Starting at 256 keeps these apart from the letters, since both kinds of value go through the
    // one switch in ApplyFaceOption.
    kStart8k = 256,
    kTry4k,
    kStart4k,
    kDelayStartup,
    kSyslog,
    kTcp,
    kTcpClient,
    kTcpServer,
    kVersion,
    kYmodem,
    kOSync,
    kKeepUppercase,
};

// A leading ":" makes getopt_long answer ':' for a missing value and print nothing: the
// messages are made here so that they can be returned. The '+' after it is the option -+,
// not GNU's "stop at the first name".
constexpr const char* kSendShort = ":+248abB:c:C:deEfhi:kL:l:m:M:nNoOpqRrs:St:TuUvw:XyYZ";
// The letters c and C take a value when sending and none when receiving, so the string in use must
// agree with the `sending` flag that ApplyFaceOption tests for them.
constexpr const char* kReceiveShort = ":+8abB:cCDeEhm:M:OpqRrs:St:TuUvw:XyZ";

// With a null third field getopt_long returns the fourth, so a long option given a letter here
// runs the same case as its short form. An exact name wins over a longer one it begins, as with
// "newer" and "newer-or-longer". The row of zeros ends the table and must stay last.
const option kSendLong[] = {
    {"append", no_argument, nullptr, '+'},
    {"twostop", no_argument, nullptr, '2'},
    {"try-4k", no_argument, nullptr, '4'},
    {"start-4k", no_argument, nullptr, kStart4k},
    {"try-8k", no_argument, nullptr, '8'},
    {"start-8k", no_argument, nullptr, kStart8k},
    {"ascii", no_argument, nullptr, 'a'},
    {"binary", no_argument, nullptr, 'b'},
    {"bufsize", required_argument, nullptr, 'B'},
    {"command", required_argument, nullptr, 'c'},
    {"command-tries", required_argument, nullptr, 'C'},
    {"dot-to-slash", no_argument, nullptr, 'd'},
    {"delay-startup", required_argument, nullptr, kDelayStartup},
    {"escape", no_argument, nullptr, 'e'},
    {"rename", no_argument, nullptr, 'E'},
    {"full-path", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"immediate-command", required_argument, nullptr, 'i'},
    {"1k", no_argument, nullptr, 'k'},
    {"packetlen", required_argument, nullptr, 'L'},
    {"framelen", required_argument, nullptr, 'l'},
    {"min-bps", required_argument, nullptr, 'm'},
    {"min-bps-time", required_argument, nullptr, 'M'},
    {"newer", no_argument, nullptr, 'n'},
    {"newer-or-longer", no_argument, nullptr, 'N'},
    {"16-bit-crc", no_argument, nullptr, 'o'},
    {"disable-timeouts", no_argument, nullptr, 'O'},
    {"protect", no_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"restricted", no_argument, nullptr, 'R'},
    {"resume", no_argument, nullptr, 'r'},
    {"stop-at", required_argument, nullptr, 's'},
    {"timesync", no_argument, nullptr, 'S'},
    {"syslog", optional_argument, nullptr, kSyslog},
    {"timeout", required_argument, nullptr, 't'},
    {"turbo", no_argument, nullptr, 'T'},
    {"tcp", no_argument, nullptr, kTcp},
    {"tcp-client", required_argument, nullptr, kTcpClient},
    {"tcp-server", no_argument, nullptr, kTcpServer},
    {"unrestrict", no_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersion},
    {"windowsize", required_argument, nullptr, 'w'},
    {"xmodem", no_argument, nullptr, 'X'},
    {"overwrite", no_argument, nullptr, 'y'},
    {"overwrite-or-skip", no_argument, nullptr, 'Y'},
    {"ymodem", no_argument, nullptr, kYmodem},
    {"zmodem", no_argument, nullptr, 'Z'},
    {nullptr, 0, nullptr, 0},
};

// An option missing here is refused when receiving even if the sending table has it, such as
// --packetlen. There is no plain "tcp" row, so --tcp is an ambiguous prefix of --tcp-client and
// --tcp-server and is refused as well.
const option kReceiveLong[] = {
    {"append", no_argument, nullptr, '+'},
    {"try-8k", no_argument, nullptr, '8'},
    {"ascii", no_argument, nullptr, 'a'},
    {"binary", no_argument, nullptr, 'b'},
    {"bufsize", required_argument, nullptr, 'B'},
    {"with-crc", no_argument, nullptr, 'c'},
    {"allow-remote-commands", no_argument, nullptr, 'C'},
    {"null", no_argument, nullptr, 'D'},
    {"delay-startup", required_argument, nullptr, kDelayStartup},
    {"escape", no_argument, nullptr, 'e'},
    {"rename", no_argument, nullptr, 'E'},
    {"help", no_argument, nullptr, 'h'},
    {"keep-uppercase", no_argument, nullptr, kKeepUppercase},
    {"min-bps", required_argument, nullptr, 'm'},
    {"min-bps-time", required_argument, nullptr, 'M'},
    {"disable-timeouts", no_argument, nullptr, 'O'},
    {"o-sync", no_argument, nullptr, kOSync},
    {"protect", no_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"resume", no_argument, nullptr, 'r'},
    {"restricted", no_argument, nullptr, 'R'},
    {"stop-at", required_argument, nullptr, 's'},
    {"timesync", no_argument, nullptr, 'S'},
    {"syslog", optional_argument, nullptr, kSyslog},
    {"timeout", required_argument, nullptr, 't'},
    {"turbo", no_argument, nullptr, 'T'},
    {"tcp-client", required_argument, nullptr, kTcpClient},
    {"tcp-server", no_argument, nullptr, kTcpServer},
    {"unrestrict", no_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersion},
    {"windowsize", required_argument, nullptr, 'w'},
    {"xmodem", no_argument, nullptr, 'X'},
    {"overwrite", no_argument, nullptr, 'y'},
    {"ymodem", no_argument, nullptr, kYmodem},
    {"zmodem", no_argument, nullptr, 'Z'},
    {nullptr, 0, nullptr, 0},
};

// The closest --stop-at taken, in seconds.
constexpr int64_t kShortestStop = 10;

// The name views a string literal, which lives as long as the program, so FaceNameText can hand it
// out without a copy.
struct NameEntry {
    std::string_view name;
    FaceName face;
};
// Serves both directions, name to face and face to name, so each FaceName needs exactly one row.
// Names are compared with case: "SZ" matches none of them.
constexpr std::array<NameEntry, 6> kNames = {{
    {"sz", FaceName::kSz},
    {"sb", FaceName::kSb},
    {"sx", FaceName::kSx},
    {"rz", FaceName::kRz},
    {"rb", FaceName::kRb},
    {"rx", FaceName::kRx},
}};

// The option as the user wrote it, for a message: "-L" or "--packetlen".
std::string OptionText(int value, const option* longs, int longIndex) {
    // getopt_long sets the index only for a long option, so -1 means a short one, whose value fits
    // a char. The name comes from the table, so a prefix typed as --pack is shown as --packetlen.
    if (longIndex >= 0) return std::string("--") + longs[longIndex].name;
    return std::string("-") + static_cast<char>(value);
}

// A decimal number that fits; "auto" and -1 are the same for -B.
bool ReadNumber(const char* text, int32_t low, int32_t high, int32_t& value) {
    // strtol would read an empty text as 0 and leave `end` on the terminating zero, which the test
    // below would accept.
    if (text == nullptr || *text == '\0') return false;
    // strtol reports a number too large for a long through errno and never clears it, so an old
    // error would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // The range is tested on the long before the cast can narrow it, and both limits are allowed.
    // Text after the digits, as in "12x", is refused. On failure `value` keeps what it had.
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    value = static_cast<int32_t>(n);
    return true;
}

// What getopt_long's answer '?' (an option it does not know) or ':' (a value missing) to
// `word` means, in the words of lrzsz's messages.
std::string GetoptRefusal(int c, const char* word) {
    // For an unknown short option optopt holds the letter; for an unknown or ambiguous long one it
    // is 0, and then the whole word is quoted.
    if (c == '?') {
        if (optopt != 0) {
            return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
        }
        return "unrecognized option '" + std::string(word) + "'";
    }
    // Only the last word can lack its value. A long option is quoted whole; for short ones optopt
    // picks the letter out of a bundle, so "-qL" at the end gives "option requires an argument --
    // 'L'".
    if (std::strncmp(word, "--", 2) == 0) {
        return "option '" + std::string(word) + "' requires an argument";
    }
    return std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'";
}

// Applies the option `c` (its value in `value` when it takes one; `shown` as the user wrote
// it) to `s`. Answers the message line when the option or its value is refused, else empty.
std::string ApplyFaceOption(int c, const char* value, const std::string& shown, FaceSettings& s) {
    // Filled by `number` when it answers false; the case that called it then returns this text at
    // once.
    std::string refusal;
    auto number = [&](int32_t low, int32_t high, int32_t& field) {
        if (ReadNumber(value, low, high, field)) return true;
        refusal = "invalid argument '" + std::string(value != nullptr ? value : "") + "' for " +
                  shown;
        return false;
    };
    // Options are applied in the order they were given, so where several share a field the last
    // one wins: -4 -8 leaves kTry8k, and -X -Z leaves kZmodem.
    switch (c) {
        case '+': s.append = true; break;
        case '2': break;  // two stop bits: the line is the standard input and output
        case '4': s.bigBlocks = BigBlocks::kTry4k; break;
        case kStart4k: s.bigBlocks = BigBlocks::kStart4k; break;
        case '8': s.bigBlocks = BigBlocks::kTry8k; break;
        case kStart8k: s.bigBlocks = BigBlocks::kStart8k; break;
        // Each of -a and -b clears the other, so the two flags are never both true.
        case 'a': s.ascii = true; s.binary = false; break;
        case 'b': s.binary = true; s.ascii = false; break;
        case 'B':
            // "auto" is not a number, so it is caught before ReadNumber can refuse it. It stores
            // the same -1 that the range below also admits.
            if (value != nullptr && std::strcmp(value, "auto") == 0) {
                s.bufferSize = -1;
            } else if (!number(-1, INT32_MAX, s.bufferSize)) {
                return refusal;
            }
            break;
        case 'c':
            // Only the sending tables give -c a value. When receiving, `value` is null here and
            // must not be assigned to a std::string.
            if (s.sending) {
                s.command = value;
            } else {
                s.withCrc = true;
            }
            break;
        case 'i': s.command = value; break;
        case 'C':
            // The same split as for -c: a number of tries when sending, a plain flag when
            // receiving.
            if (s.sending) {
                if (!number(1, INT32_MAX, s.commandTries)) return refusal;
            } else {
                s.allowCommands = true;
            }
            break;
        // Also turns on fullPath, so -d needs no -f beside it.
        case 'd': s.dotToSlash = true; s.fullPath = true; break;
        case kDelayStartup:
            // At most 86400 seconds, one day; 0 is accepted and equals the default.
            if (!number(0, 86400, s.delayStartupSeconds)) return refusal;
            break;
        case 'D': s.nullOutput = true; break;
        case 'e': s.escapeAll = true; break;
        case 'E': s.rename = true; break;
        case 'f': s.fullPath = true; break;
        case 'h': s.help = true; break;
        case 'k': s.oneK = true; break;
        case kKeepUppercase: s.keepUppercase = true; break;
        case 'L':
            // Both limits are accepted. As 0 lies below the range, it can only mean that -L was
            // not given; the same holds for -l and -t.
            if (!number(24, 8192, s.packetLength)) return refusal;
            break;
        case 'l':
            if (!number(32, 65535, s.frameLength)) return refusal;
            break;
        case 'm':
            if (!number(0, INT32_MAX, s.minBps)) return refusal;
            break;
        case 'M':
            if (!number(0, INT32_MAX, s.minBpsSeconds)) return refusal;
            break;
        case 'n': s.newer = true; break;
        case 'N': s.newerOrLonger = true; break;
        case 'o': s.crc16 = true; break;
        case 'O': s.disableTimeouts = true; break;
        case kOSync: s.oSync = true; break;
        case 'p': s.protect = true; break;
        // -q and -v undo each other in order: -vvq ends quiet with verbosity 0, while -qv ends not
        // quiet with verbosity 1.
        case 'q': s.quiet = true; s.verbosity = 0; break;
        case 'r': s.resume = true; break;
        case 'R': ++s.restricted; break;
        case 's': {
            int64_t unused = 0;
            // Midnight stands in for the time of day because only the form of the text is checked
            // here. The seconds worked out for "HH:MM" therefore mean nothing yet, while those for
            // "+N" are N at any time.
            if (!StopAtSeconds(value, 0, unused)) {
                return "invalid argument '" + std::string(value) + "' for " + shown +
                       " (HH:MM or +N)";
            }
            // As lrzsz's: a stop less than ten seconds away is a command line error.
            if (value[0] == '+' && unused < kShortestStop) return "stop time too small";
            // The text is kept, not the seconds, because the wait for "HH:MM" depends on the time
            // of day at which it is worked out.
            s.stopAt = value;
            break;
        }
        case 'S':
            // Leaves a line for standard error and goes on: neither this option nor --syslog sets
            // `refused`.
            s.notSupported.push_back("timesync is not supported; going on without it");
            break;
        case kSyslog:
            s.notSupported.push_back("syslog is not supported; nothing is logged there");
            break;
        case kTcp:
        case kTcpClient:
        case kTcpServer:
            s.notSupported.push_back(shown + " is not supported: the line is the standard input "
                                             "and output");
            // No refusal text is returned, so the parse goes on and can still end with exit code
            // 0. The caller has to look at `refused` before it starts a transfer.
            s.refused = true;
            break;
        case 't':
            // In tenths of a second: 36000 is one hour.
            if (!number(1, 36000, s.timeoutTenths)) return refusal;
            break;
        case 'T': ++s.turbo; break;
        // Taken in both directions, but the flag becomes true only when sending; a receiver keeps
        // false.
        case 'u': s.unlinkAfter = s.sending; break;
        case 'U': s.unrestricted = true; break;
        case 'v': ++s.verbosity; s.quiet = false; break;
        case kVersion: s.version = true; break;
        case 'w':
            if (!number(0, INT32_MAX, s.windowSize)) return refusal;
            break;
        case 'X': s.protocol = FaceProtocol::kXmodem; break;
        case kYmodem: s.protocol = FaceProtocol::kYmodem; break;
        case 'Z': s.protocol = FaceProtocol::kZmodem; break;
        case 'y': s.overwrite = true; break;
        case 'Y': s.overwriteOrSkip = true; break;
        default:
            // A letter added to one of the short strings without a case above ends up here and is
            // refused as unknown.
            return std::string("invalid option -- '") + static_cast<char>(c) + "'";
    }
    return {};
}

// The names after the options as the face needs them: empty when they do, else the message.
std::string FilesRefusal(const FaceSettings& s) {
    // A command or a second -T (the 256-code test) gives the sender something to do without a
    // file, so either one lifts the need for a name.
    if (s.sending && s.files.empty() && s.command.empty() && s.turbo < 2) {
        return "need at least one file to send";
    }
    // XMODEM carries no file name, so the receiver must be told it, and a second name could never
    // be used.
    if (!s.sending && s.protocol == FaceProtocol::kXmodem && s.files.size() != 1) {
        return "XMODEM needs the name of the file to receive, and only one";
    }
    // Only too many names matter here: a line without any has either been refused above or has a
    // command or -TT.
    if (s.sending && s.protocol == FaceProtocol::kXmodem && s.files.size() > 1) {
        return "XMODEM sends one file; name only one";
    }
    return {};
}

}  // namespace

// Everything up to the last slash is dropped, so "/usr/bin/rz" selects kRz. A name ending in a
// slash leaves an empty text, which matches nothing. `face` is written only on a match.
bool FaceForName(std::string_view programName, FaceName& face) {
    const size_t slash = programName.rfind('/');
    if (slash != std::string_view::npos) programName.remove_prefix(slash + 1);
    for (const NameEntry& entry : kNames) {
        if (entry.name == programName) {
            face = entry.face;
            return true;
        }
    }
    return false;
}

// The closing "sz" is for a value outside the enumeration, as kNames covers all of its members.
std::string_view FaceNameText(FaceName face) {
    for (const NameEntry& entry : kNames) {
        if (entry.face == face) return entry.name;
    }
    return "sz";
}

// Tests in turn the first word, then the later words for DOS keywords, then the whole line against
// the DOS parser. `face` is set as soon as the name matches, so it may have changed even when the
// answer is false; use it only after true.
bool FaceForQmxWords(std::span<const std::string> words, FaceName& face) {
    if (words.empty()) return false;
    bool named = false;
    for (const NameEntry& entry : kNames) {
        if (entry.name == words.front()) {
            face = entry.face;
            named = true;
        }
    }
    // The name alone was the DOS face's line before this face was (its keyword, or its
    // error): it stays so.
    if (!named || words.size() == 1) return false;
    // Words are put in upper case before the comparison, so an entry with a lower-case letter
    // would never match.
    static constexpr std::string_view kBareKeywords[] = {
        "DSZ", "N1K", "IDT", "IRT", "NRX", "RPG", "RD",  "EPP", "ROC", "DMC", "RMO", "IDC",
        "HUD", "HUR", "HRD", "HRC", "HDA", "HSA", "HRA", "HCA", "SXR", "SX",  "RX",  "SXC",
        "RXC", "SXK", "RXK", "SXG", "RXG", "SY",  "RY",  "SYB", "RYB", "SYG", "RYG", "SYH",
        "RYH", "SZ",  "RZ",  "ZOV", "ZKN", "RZR", "Z8K", "ZF1", "ZF2", "ZF3", "ZF4", "ZF5",
        "ZF6", "ZF7", "GID", "GHD", "GRL", "?"};
    // Turns false at the first "--". From there a word starting with "-" is checked like a name,
    // and a second "--" is a word of its own.
    bool options = true;
    for (const std::string& word : words.subspan(1)) {
        if (options && word == "--") {
            options = false;
            continue;
        }
        // Only the option word itself is skipped. A value in the next word is checked like any
        // other, so "sz -c a=b" is left to the DOS face because of its "=", while
        // "--packetlen=1024" passes.
        if (options && !word.empty() && word.front() == '-') continue;
        if (word.find('=') != std::string::npos || (!word.empty() && word.front() == '@'))
            return false;
        std::string upper = word;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (std::string_view keyword : kBareKeywords) {
            if (upper == keyword) return false;
        }
    }
    // A line the DOS face takes ("qmx rz", "qmx sz -TD=0") stays its own, whatever else it
    // could be read as; "qmx rz --" or any option makes it this face's.
    RunSettings dos;
    // A trial run into settings that are thrown away. The words go in whole, with the name in
    // front, and a result of 0 means that the DOS face takes the line.
    LoadDefaults(dos);
    return ParseParameters(dos, words) != 0;
}

// The clock is passed in, so the result depends on the arguments alone. When the answer is false
// `seconds` may still have changed: "+12a" leaves 12 in it.
bool StopAtSeconds(std::string_view text, int64_t secondsSinceMidnight, int64_t& seconds) {
    // Nine digits at most keep the number below 1,000,000,000, so neither the loop nor the later
    // product with 3600 can overflow. Signs, spaces and an empty text are refused.
    auto digits = [](std::string_view t, int64_t& n) {
        if (t.empty() || t.size() > 9) return false;
        n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return true;
    };
    // N is returned as it stands, 0 included; the lower limit of ten seconds is the option's rule,
    // not this function's.
    if (!text.empty() && text.front() == '+') return digits(text.substr(1), seconds);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    int64_t hours = 0, minutes = 0;
    // One digit is enough on either side, so "7:5" is five past seven. "24:00" is out of range,
    // and a second colon fails as a non-digit among the minutes.
    if (!digits(text.substr(0, colon), hours) || !digits(text.substr(colon + 1), minutes) ||
        hours > 23 || minutes > 59) {
        return false;
    }
    constexpr int64_t kDay = 24 * 3600;
    // Adding a day before the last remainder keeps the result from going negative. For "01:30" at
    // 23:00 this is 5400 - 82800 + 86400 = 9000 seconds, two and a half hours. A time equal to the
    // present one gives 0, not a whole day.
    seconds = (hours * 3600 + minutes * 60 - secondsSinceMidnight % kDay + kDay) % kDay;
    return true;
}

FaceParse ParseFaceCommandLine(FaceName face, std::span<const std::string> words,
                               FaceSettings& s) {
    // Nothing from an earlier parse survives. After a refusal the settings hold the options that
    // came before the refused one.
    s = FaceSettings{};
    s.face = face;
    s.sending = face == FaceName::kSz || face == FaceName::kSb || face == FaceName::kSx;
    // Only the starting protocol: -X, --ymodem and -Z can replace it in the loop below, and
    // FilesRefusal goes by the final one.
    s.protocol = (face == FaceName::kSz || face == FaceName::kRz)   ? FaceProtocol::kZmodem
                 : (face == FaceName::kSb || face == FaceName::kRb) ? FaceProtocol::kYmodem
                                                                    : FaceProtocol::kXmodem;
    const std::string program(FaceNameText(face));

    // getopt_long permutes its argv (names may come before options); it gets copies.
    std::vector<std::string> copies;
    copies.reserve(words.size() + 1);
    copies.push_back(program);
    copies.insert(copies.end(), words.begin(), words.end());
    // The pointers are taken only once `copies` is complete. A later insertion could move the
    // strings and leave argv pointing at freed memory.
    std::vector<char*> argv;
    for (std::string& word : copies) argv.push_back(word.data());
    // argv ends in a null pointer as a C program's does; the count given to getopt_long leaves it
    // out.
    argv.push_back(nullptr);

    const char* shorts = s.sending ? kSendShort : kReceiveShort;
    const option* longs = s.sending ? kSendLong : kReceiveLong;
    FaceParse result;
    // Refusals from getopt, from an option and from the file names all pass through here, so they
    // share one form and exit code 2.
    auto fail = [&](const std::string& line) {
        result.exitCode = 2;
        result.message = program + ": " + line + "\nTry `" + program +
                         " --help' for more information.\n";
        return result;
    };

    // 0 starts glibc's getopt afresh (a previous parse in this process left its state).
    optind = 0;
    opterr = 0;
    for (;;) {
        // Set anew for each option, because getopt_long leaves it alone for a short one. An old
        // index would make OptionText name the previous long option.
        int longIndex = -1;
        const int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), shorts, longs,
                                  &longIndex);
        if (c == -1) break;
        // For a long option optind is already past its word, so the word before it is the one to
        // quote. Inside a bundle of short options it may not have moved yet, but there the message
        // is made from optopt.
        if (c == '?' || c == ':') return fail(GetoptRefusal(c, argv[optind - 1]));
        const std::string refusal =
            ApplyFaceOption(c, optarg, OptionText(c, longs, longIndex), s);
        if (!refusal.empty()) return fail(refusal);
    }
    // The names have been moved behind the options by now. The bound i + 1 stops before the null
    // pointer at the end.
    for (size_t i = static_cast<size_t>(optind); i + 1 < argv.size(); ++i) {
        s.files.emplace_back(argv[i]);
    }
    // Leaves before the names are checked, so "sz --help" needs no file. A bad option on the same
    // line is still refused, since the loop has run to its end.
    if (s.help || s.version) return result;
    if (const std::string refusal = FilesRefusal(s); !refusal.empty()) return fail(refusal);
    return result;
}

// The text is written by hand apart from the option tables and lists only part of them, so a new
// option has to be added here separately if --help is to show it.
std::string FaceHelp(FaceName face) {
    const std::string p(FaceNameText(face));
    const bool sending = face == FaceName::kSz || face == FaceName::kSb || face == FaceName::kSx;
    std::string text = "Usage: " + p + (sending ? " [options] file ...\n" : " [options]\n");
    // Replaces the whole line made just above, so it must come before anything is appended. Of the
    // receivers only rx has a file in its usage, as XMODEM brings no name.
    if (face == FaceName::kRx) text = "Usage: rx [options] file\n";
    text += sending ? "Send files with ZMODEM, YMODEM or XMODEM on the standard input and output.\n"
                    : "Receive files with ZMODEM, YMODEM or XMODEM on the standard input and output.\n";
    if (sending) {
        text +=
            "  -+, --append              the receiver appends to an existing file\n"
            "  -4, --try-4k              ZMODEM subpackets of up to 4 KiB\n"
            "  -8, --try-8k              ZMODEM subpackets of up to 8 KiB\n"
            "      --start-8k            ZMODEM subpackets of 8 KiB from the start\n"
            "  -a, --ascii               text: newlines become CR LF\n"
            "  -b, --binary              no conversion (the default)\n"
            "  -e, --escape              escape every control character\n"
            "  -E, --rename              the receiver renames the new file if one exists\n"
            "  -f, --full-path           send the whole path name\n"
            "  -k, --1k                  XMODEM and YMODEM 1024-byte blocks\n"
            "  -L, --packetlen N         ZMODEM subpackets of N bytes\n"
            "  -n, --newer               send if newer than the receiver's file\n"
            "  -N, --newer-or-longer     send if newer or longer\n"
            "  -o, --16-bit-crc          ZMODEM CRC-16 instead of CRC-32\n"
            "  -O, --disable-timeouts    wait for the receiver for ever (an hour)\n"
            "  -p, --protect             skip files the receiver has\n"
            "  -r, --resume              resume where the receiver's file ends\n"
            "  -t, --timeout TIM         time-out in tenths of a second\n"
            "  -u                        delete each file once it went through\n"
            "  -v, --verbose             a progress line on standard error\n"
            "  -q, --quiet               no progress\n"
            "  -X, --xmodem  --ymodem  -Z, --zmodem   the protocol\n"
            "  -y, --overwrite           the receiver overwrites\n"
            "  -Y, --overwrite-or-skip   overwrite, skip files the receiver lacks\n"
            "Remote commands (-c, -i) are never sent. See " + p + "(1) for every option.\n";
    } else {
        text +=
            "  -+, --append              append to an existing file\n"
            "  -a, --ascii               text: CR dropped, cut at the first ^Z\n"
            "  -b, --binary              no conversion (the default)\n"
            "  -c, --with-crc            XMODEM with CRC-16\n"
            "  -D, --null                throw the data away\n"
            "  -e, --escape              ask the sender to escape every control character\n"
            "  -E, --rename              name a new file NAME.0, NAME.1 ... if NAME exists\n"
            "  -p, --protect             never touch an existing file (the default)\n"
            "  -r, --resume              resume a file received in part\n"
            "  -R, --restricted          twice: no subdirectories, no names with a leading dot\n"
            "  -U, --unrestrict          take absolute and \"..\" names (still kept here)\n"
            "  -t, --timeout TIM         time-out in tenths of a second\n"
            "  -v, --verbose             a progress line on standard error\n"
            "  -q, --quiet               no progress\n"
            "  -X, --xmodem  --ymodem  -Z, --zmodem   the protocol\n"
            "  -y, --overwrite           overwrite existing files\n"
            "Remote commands are never run. See " + p + "(1) for every option.\n";
    }
    return text;
}

}  // namespace qmx
