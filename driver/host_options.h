// The sz/rz face: the program run under the names sz, rz, sb, rb, sx and rx (or as
// "qmx sz ..."), taking the command lines of those Unix commands instead of the DOS keywords.
//
// Options are parsed as getopt_long parses them: short options bundled ("-q8OT",
// "-bCErRZq"), a short option's value attached or in the next word, long options by any
// unambiguous prefix with "=" or the next word for their value, "--" ending the options, and
// the file names anywhere among them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

// The six names, and the direction and protocol each stands for.
enum class FaceName : uint8_t { kSz, kSb, kSx, kRz, kRb, kRx };

// The face a program name selects (its last path component); false for any other name.
bool FaceForName(std::string_view programName, FaceName& face);
std::string_view FaceNameText(FaceName face);

// "qmx sz ...": true when the first word is one of the six names in lower case, no later
// word could be a DOS keyword (a bare keyword in any case, a word with "=", one starting
// with "@"; words starting with "-" are options) and the DOS face would not take the line
// as it stands ("qmx rz" alone is its). Every other line stays the DOS face's, whose
// keywords SZ, RZ ... also come in lower case; "qmx rz --" is always this face.
bool FaceForQmxWords(std::span<const std::string> words, FaceName& face);

enum class FaceProtocol : uint8_t { kXmodem, kYmodem, kZmodem };

// ZMODEM subpacket growth asked for with -4, -8, --start-4k and --start-8k.
enum class BigBlocks : uint8_t { kNone, kTry4k, kTry8k, kStart4k, kStart8k };

struct FaceSettings {
    FaceName face = FaceName::kSz;
    bool sending = true;
    FaceProtocol protocol = FaceProtocol::kZmodem;
    std::vector<std::string> files;

    int verbosity = 0;  // each -v adds one; -q sets 0
    bool quiet = false;

    // Data.
    bool ascii = false;     // -a
    bool binary = false;    // -b
    bool escapeAll = false; // -e
    bool crc16 = false;     // -o
    bool withCrc = false;   // -c of rx
    bool oneK = false;      // -k
    BigBlocks bigBlocks = BigBlocks::kNone;
    int32_t packetLength = 0;  // -L (0: not given)
    int32_t frameLength = 0;   // -l
    int32_t windowSize = 0;    // -w
    int32_t bufferSize = 0;    // -B (-1: auto)
    int turbo = 0;             // -T; twice on sz: the 256-code test
    bool nullOutput = false;   // -D of rz

    // Files at the other end (sz) or here (rz).
    bool append = false;          // -+
    bool resume = false;          // -r
    bool overwrite = false;       // -y
    bool overwriteOrSkip = false; // -Y
    bool protect = false;         // -p
    bool newer = false;           // -n
    bool newerOrLonger = false;   // -N
    bool rename = false;          // -E
    bool fullPath = false;        // -f (and -d)
    bool dotToSlash = false;      // -d
    bool unlinkAfter = false;     // -u of sz
    bool keepUppercase = false;   // --keep-uppercase
    bool oSync = false;           // --o-sync
    int restricted = 0;           // -R, counted
    bool unrestricted = false;    // -U

    // Timing.
    int32_t timeoutTenths = 0;  // -t (0: not given)
    bool disableTimeouts = false;  // -O
    int32_t delayStartupSeconds = 0;
    std::string stopAt;        // -s / --stop-at: "HH:MM" or "+N"
    int32_t minBps = 0;        // -m
    int32_t minBpsSeconds = 0; // -M

    // Remote commands: taken, never sent or run.
    std::string command;       // -c / -i of sz
    bool allowCommands = false;  // -C of rz
    int32_t commandTries = 0;

    bool help = false;
    bool version = false;

    // Options this face takes but cannot carry out, each with its line for standard error;
    // `refused` when the run cannot go on without it.
    std::vector<std::string> notSupported;
    bool refused = false;
};

struct FaceParse {
    // 0 to run; 2 for a command line the face does not take.
    int exitCode = 0;
    // The lines for standard error when exitCode is not 0 (lrzsz's kind: the getopt message,
    // then "Try `sz --help' for more information.").
    std::string message;
};

// Parses the words after the program name for `face`.
FaceParse ParseFaceCommandLine(FaceName face, std::span<const std::string> words,
                               FaceSettings& settings);

// Time left until a --stop-at value: "HH:MM" the next such local time of day (today, or
// tomorrow when it has passed), "+N" N seconds. False for a text of neither form.
bool StopAtSeconds(std::string_view text, int64_t secondsSinceMidnight, int64_t& seconds);

// The --help text of a face.
std::string FaceHelp(FaceName face);

}  // namespace qmx
