#include "driver/host_face.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/control_chars.h"
#include "common/status_codes.h"
#include "driver/plain_words.h"
#include "driver/progress_line.h"
#include "driver/protocol_factory.h"
#include "driver/run_sequence.h"
#include "driver/run_outcome.h"
#include "driver/run_settings.h"
#include "driver/run_transfer.h"
#include "driver/transfer_log.h"
#include "platform/buffered_dos_files.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/host_directories.h"
#include "platform/host_name_bytes.h"
#include "platform/program_state.h"
#include "platform/standard_error.h"
#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "port/port_registry.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

// ZFILE conversion and management values the face asks for beyond those the engine names.
constexpr uint8_t kZcbin = 1;
constexpr uint8_t kZcnl = 2;
constexpr uint8_t kZmchng = 8;

// A status interval short enough for a progress line that moves: about half a second.
constexpr uint16_t kProgressTicks = 9;
// The exit code of a session that did not end as a batch (cancelled, no answer, nothing to
// send), as those commands give it.
constexpr int kSessionEndedExit = 128;
// -O: the longest time-out the engine holds (an hour).
constexpr uint16_t kLongestTimeout = 65535;

// One run of the face per process.
struct FaceRun {
    FaceSettings settings;
    std::string program;
    size_t nextName = 0;
    bool fileSeen = false;
    // The progress line of the file under way.
    std::string current;
    uint64_t currentSince = 0;  // ClockMicros at the file's start
    uint64_t drawnAt = 0;       // ClockMicros of the last redraw in place
    bool lineDrawn = false;
    int64_t deadlineSeconds = 0;  // --stop-at, on HostSeconds; 0 none
    bool stoppedAtTime = false;
    std::string nullDirectory;    // -D: where the data goes before it is dropped
    bool refusedName = false;     // the skip that follows has been said already
    size_t filesOpened = 0;       // sending: the named files that could be read
    bool nothingToSend = false;   // none could: the session is cancelled
    // sb -a, sx -a: each file goes as a CR LF copy in a private directory, under its own
    // last name; `original` is the file it came from (the one -u deletes).
    std::string textDirectory;
    std::string original;
    // Standard error is the line itself (a terminal or socket that is also standard output):
    // no progress line, and the messages wait until the line is closed.
    bool holdMessages = false;
    std::string held;
};

FaceRun& Run() {
    static FaceRun run;
    return run;
}

void Say(const std::string& line) {
    FaceRun& run = Run();
    const std::string text = run.program + ": " + line + "\n";
    if (run.holdMessages) {
        run.held += text;
    } else {
        WriteStandardError(text);
    }
}

// The host path of a name as the engine holds it ("\" separators, the stand-ins of a
// name's own "\" and ":").
std::string HostForm(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return HostBytesOfEngineName(name);
}

bool NameExists(const std::string& name) {
    DosHandle probe = kNoDosHandle;
    const uint16_t r = DosFiles().Open(name, omRead, probe);
    if (r == kDosOk) DosFiles().Close(probe);
    return r != kDosFileNotFound && r != kDosPathNotFound;
}

void EndProgressLine() {
    FaceRun& run = Run();
    if (run.lineDrawn) WriteStandardError("\n");
    run.lineDrawn = false;
}

void DrawProgress(ProtocolObject& p, bool final) {
    FaceRun& run = Run();
    if (run.settings.verbosity == 0 || run.current.empty()) return;
    const bool terminal = StandardErrorIsTerminal();
    if (!terminal && !final) return;
    ProgressFigures f;
    f.name = run.current;
    f.bytes = p.GetBytesTransferred();
    f.size = p.GetFileSize();
    f.startAt = p.GetStartOffset();
    // The clock's own time since the file began: the protocols' elapsed count is kept up
    // to date by some of them only while the data flows.
    constexpr uint64_t kDayMicros = 86400ull * 1000000ull;
    const uint64_t now = ClockMicros();
    const uint64_t since = (now + kDayMicros - run.currentSince) % kDayMicros;
    f.seconds = static_cast<double>(since) / 1e6;
    // The status hook comes as often as the protocol likes (a ZMODEM sender's at every
    // subpacket); the terminal gets a redraw four times a second at most.
    constexpr uint64_t kRedrawMicros = 250000;
    if (terminal && !final && run.lineDrawn && (now + kDayMicros - run.drawnAt) % kDayMicros < kRedrawMicros)
        return;
    run.drawnAt = now;
    const std::string line = ProgressLine(f);
    if (terminal) {
        // \r and erase to the end of the row: the line is redrawn where it stands.
        WriteStandardError("\r" + line + "\x1b[K");
        run.lineDrawn = true;
        if (final) EndProgressLine();
    } else {
        WriteStandardError(line + "\n");
    }
}

void FaceStatus(ProtocolObject& p, bool, bool) {
    if (!Run().current.empty()) DrawProgress(p, false);
}

bool CopyAsDosText(const std::string& from, const std::string& to);

// A file larger than the run takes (its search entry has no size then): refused here, said
// and counted as failed, before anything of it is offered. The engine would refuse to open
// it too, but YMODEM and XMODEM go on without a word then.
bool TooLargeToSend(const std::string& name) {
    if (name.find_first_of("*?") != std::string::npos) return false;  // no search mask
    DosSearchRec rec;
    return DosFiles().FindFirst(name, faAnyFile, rec) == kDosOk && rec.size < 0 &&
           (rec.attr & faDirectory) == 0;
}

// kDosOk when `name` can be opened for reading, else the file services' answer.
uint16_t OpenForReading(const std::string& name) {
    DosHandle h = kNoDosHandle;
    const uint16_t r = DosFiles().Open(name, omRead, h);
    if (r == kDosOk) DosFiles().Close(h);
    return r;
}

bool FaceNextFile(ProtocolObject&, std::string& name) {
    Program().status = scOk;
    FaceRun& run = Run();
    for (;;) {
        if (run.nextName >= run.settings.files.size()) {
            // Not one of them could be read: the session is cancelled, not ended as a batch
            // that went through, so that the receiver does not take it for one.
            if (run.filesOpened == 0) run.nothingToSend = true;
            name.clear();
            return false;
        }
        const std::string& given = run.settings.files[run.nextName++];
        name = EngineFormOfHostName(given);
        if (TooLargeToSend(name)) {
            Say(PlainWordsFor(kDosFileTooLarge, true, given));
        } else if (const uint16_t r = OpenForReading(name); r != kDosOk) {
            // Said and counted, and the batch goes on with the next name: a sender that
            // cannot read one file still sends the others.
            const std::string words = PlainWordsFor(r, true, given);
            Say(words.empty() ? "cannot open " + given + ": " + ErrorText(kReportedClass + r)
                              : words);
        } else {
            ++run.filesOpened;
            break;
        }
        ++Driver().outcome.filesFailed;
    }
    run.original = name;
    const FaceSettings& s = run.settings;
    if (s.ascii && s.protocol != FaceProtocol::kZmodem) {
        if (run.textDirectory.empty()) run.textDirectory = MakePrivateDirectory();
        const size_t slash = name.rfind('/');
        const std::string copy =
            run.textDirectory + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
        // A file that cannot be read or copied is sent as it is; its own open then fails
        // or succeeds with its own message.
        if (!run.textDirectory.empty() && CopyAsDosText(name, copy)) name = copy;
    }
    return true;
}

bool CopyAsDosText(const std::string& from, const std::string& to) {
    DosFileServices& dos = DosFiles();
    DosHandle in = kNoDosHandle;
    if (dos.Open(from, omRead, in) != kDosOk) return false;
    std::string text;
    char chunk[8192];
    uint16_t r = kDosOk;
    for (;;) {
        uint32_t got = 0;
        r = dos.Read(in, chunk, sizeof chunk, got);
        if (r != kDosOk || got == 0) break;
        text.append(chunk, got);
    }
    dos.Close(in);
    if (r != kDosOk) return false;
    const std::string converted = ToDosText(text);
    DosHandle out = kNoDosHandle;
    if (dos.Create(to, out) != kDosOk) return false;
    uint32_t written = 0;
    r = dos.Write(out, converted.data(), static_cast<uint32_t>(converted.size()), written);
    dos.Close(out);
    return r == kDosOk && written == converted.size();
}

// A received file's text as -a (or a sender's ZCNL) asks: CR dropped, cut at the first ^Z.
// Read, then written again through Create: both are opened as the receivers open a name
// (no link followed, no file with other hard links taken), so nothing put in the file's
// place since it was closed is written through.
void ConvertReceivedText(const std::string& name) {
    DosFileServices& dos = DosFiles();
    DosHandle h = kNoDosHandle;
    if (dos.Open(name, omRead, h) != kDosOk) return;
    std::string text;
    char chunk[8192];
    uint16_t r = kDosOk;
    for (;;) {
        uint32_t got = 0;
        r = dos.Read(h, chunk, sizeof chunk, got);
        if (r != kDosOk || got == 0) break;
        text.append(chunk, got);
    }
    dos.Close(h);
    if (r != kDosOk) return;
    const std::string converted = FromDosText(text);
    if (converted.size() == text.size()) return;
    if (dos.Create(name, h) != kDosOk) return;
    uint32_t written = 0;
    dos.Write(h, converted.data(), static_cast<uint32_t>(converted.size()), written);
    dos.Close(h);
}

void FaceLog(ProtocolObject& p, LogKind kind) {
    // Counted for the run's outcome, from which the exit code follows.
    RecordFileEvent(p, kind);
    FaceRun& run = Run();
    const FaceSettings& s = run.settings;
    const std::string shown =
        HostForm(s.sending && !run.original.empty() ? run.original : p.GetFileName());
    switch (kind) {
        case lkReceiveStart:
        case lkTransmitStart:
            run.fileSeen = true;
            run.current = shown;
            run.currentSince = ClockMicros();
            return;
        case lkTransmitOk:
        case lkReceiveOk:
            DrawProgress(p, true);
            if (kind == lkReceiveOk) {
                const auto* z = dynamic_cast<const ZmodemProtocol*>(&p);
                if (s.ascii || (z != nullptr && z->conversionOption == kZcnl && !s.binary))
                    ConvertReceivedText(p.GetFileName());
                if (s.nullOutput) DosFiles().Delete(p.GetFileName());
            } else if (s.unlinkAfter) {
                DosFiles().Delete(run.original.empty() ? p.GetFileName() : run.original);
            }
            break;
        case lkTransmitSkip:
        case lkReceiveSkip: {
            EndProgressLine();
            // lrzsz's sz says so as well, -q or not; with the reason when there is one to
            // say (an offer too large, ...).
            if (!run.refusedName) {
                const std::string words =
                    PlainWordsFor(Program().status, s.sending, shown, p.GetFileSize());
                Say("skipped: " + shown + (words.empty() ? "" : " (" + words + ")"));
            }
            run.refusedName = false;
            break;
        }
        case lkTransmitFail:
        case lkReceiveFail: {
            EndProgressLine();
            const uint16_t why = Program().status;
            const std::string words = PlainWordsFor(why, s.sending, shown, p.GetFileSize());
            Say(shown + ": " + (!words.empty() ? words
                                : why != 0     ? ErrorText(why)
                                               : std::string("failed")));
            break;
        }
    }
    run.current.clear();
}

bool FaceAccept(ProtocolObject& p) {
    FaceRun& run = Run();
    const FaceSettings& s = run.settings;
    if (const std::string why = RestrictedNameRefusal(s, p.offeredName); !why.empty()) {
        Say("refused " + p.offeredName + ": " + why);
        run.refusedName = true;
        return false;
    }
    // Directories named in a kept path are made below the destination (never through a
    // link); -R twice makes none.
    const std::string host = HostForm(p.GetFileName());
    if (const size_t slash = host.rfind('/'); slash != std::string::npos && s.restricted < 2) {
        const std::string root = run.nullDirectory.empty() ? std::string(".") : run.nullDirectory;
        std::string below = host.substr(0, slash);
        if (!run.nullDirectory.empty() && below.rfind(run.nullDirectory, 0) == 0)
            below = below.substr(std::min(below.size(), run.nullDirectory.size() + 1));
        if (!below.empty() && !MakeDirectoriesBelow(root, below)) {
            Say("cannot make the directories of " + host);
            return false;
        }
    }
    bool rename = s.rename;
    if (const auto* z = dynamic_cast<const ZmodemProtocol*>(&p);
        z != nullptr && (z->managementOption & ZMMASK) == kZmchng) {
        rename = true;
    }
    if (rename && NameExists(p.GetFileName())) {
        const std::string renamed = RenamedName(p.GetFileName(), NameExists);
        if (renamed.empty()) return false;
        p.fileName = renamed;
    }
    return true;
}

bool FaceAbortCheck() {
    FaceRun& run = Run();
    if (run.nothingToSend) return true;
    if (run.deadlineSeconds != 0 && HostSeconds() >= run.deadlineSeconds) {
        run.stoppedAtTime = true;
        return true;
    }
    return LocalAbortCheck();
}

void StartFaceLayers() {
    // No screen and no keyboard: standard error carries the face's own lines, and the line
    // (often the terminal itself) is never read as keys.
    Program().console = &SilentConsole();
    CalibrateDelay();
    InitPortRegistry();
    FossilLayer::Init();
}

int SendTestCodes() {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    WriteStandardOutput(all);
    return 0;
}

}  // namespace

std::string RestrictedNameRefusal(const FaceSettings& s, std::string_view offered) {
    if (s.unrestricted) return {};
    // A "\\" is a byte of a host name, as lrzsz's receiver takes it: only "/" separates.
    if (!offered.empty() && offered.front() == '/') return "absolute path";
    size_t start = 0;
    bool hasDirectory = false;
    while (start <= offered.size()) {
        size_t end = offered.find('/', start);
        if (end == std::string_view::npos) end = offered.size();
        const std::string_view part = offered.substr(start, end - start);
        if (part == "..") return "reference to a parent directory";
        if (s.restricted >= 2 && !part.empty() && part.front() == '.') return "name starts with \".\"";
        if (end < offered.size()) hasDirectory = true;
        start = end + 1;
    }
    if (s.restricted >= 2 && hasDirectory) return "subdirectories are not made (-RR)";
    return {};
}

std::string RenamedName(const std::string& name, bool (*taken)(const std::string&)) {
    for (int n = 0; n < 1000; ++n) {
        std::string candidate = name + "." + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
    return {};
}

std::string FromDosText(std::string_view text) {
    text = text.substr(0, std::min(text.find(static_cast<char>(kCtrlZ)), text.size()));
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

std::string ToDosText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    char previous = 0;
    for (char c : text) {
        if (c == '\n' && previous != '\r') out.push_back('\r');
        out.push_back(c);
        previous = c;
    }
    return out;
}

void FaceToRunSettings(const FaceSettings& f, RunSettings& s) {
    LoadDefaults(s);
    s.sending = f.sending;
    switch (f.protocol) {
        case FaceProtocol::kZmodem: s.protocolChoice = pkZmodem; break;
        case FaceProtocol::kYmodem:
            s.protocolChoice = pkYmodem;
            // sb sends 128-byte blocks unless -k; a receiver takes both.
            s.allow1K = f.sending ? f.oneK : true;
            break;
        case FaceProtocol::kXmodem:
            if (f.sending) {
                s.protocolChoice = f.oneK ? pkXmodem1K : pkXmodemCrc;
            } else {
                s.protocolChoice = f.withCrc ? pkXmodemCrc : pkXmodem;
            }
            break;
    }
    s.comPort = 1;
    s.zmodem8K = f.bigBlocks != BigBlocks::kNone || f.packetLength > 1024;
    s.zmodemRecover = f.resume;
    // -t is every wait for the peer, as those commands have one read time-out: the data's
    // and the handshake's (each header's answer).
    if (f.timeoutTenths > 0) {
        s.transferTimeout = static_cast<uint16_t>(std::max<int32_t>(1, f.timeoutTenths * 1675 / 920));
        s.handshakeWait = s.transferTimeout;
        s.handshakeWaitGiven = true;
    }
    if (f.disableTimeouts) {
        s.transferTimeout = kLongestTimeout;
        s.handshakeWait = kLongestTimeout;
        s.handshakeWaitGiven = true;
    }
    if (f.verbosity > 0) s.statusInterval = kProgressTicks;
    // A receiver here invites at once, as the commands whose lines the face takes do: the
    // DOS face's half-second delay before each invitation costs a batch of small files
    // half a second a file.
    s.protocolDelay = 0;
    // YMODEM and XMODEM: what an existing file gets (ZMODEM has its own rules, below).
    s.existingFileRule = f.overwrite ? efOverwrite : efReject;
    if (!f.sending && f.protocol == FaceProtocol::kXmodem && !f.files.empty())
        s.fileSpec = f.files.front();
}

void ConfigureFaceProtocol(const FaceSettings& f, ProtocolObject& p) {
    uint16_t options = opHostNames;
    if (f.sending && f.fullPath) options |= opFullPathOut;
    // Received paths are kept (below the destination, as lrzsz keeps them) unless -R twice.
    if (!f.sending && f.restricted < 2) options |= opKeepPathIn;
    p.SetOptions(options);
    p.SetExistingFileRule(f.overwrite ? efOverwrite : efReject);

    auto* z = dynamic_cast<ZmodemProtocol*>(&p);
    if (z == nullptr) return;
    z->escapeAllControls = f.escapeAll;
    z->crc16Only = f.crc16;
    if (f.sending) {
        uint8_t rule = 0;
        if (f.append) rule = ZMAPND;
        if (f.newerOrLonger) rule = ZMNEWL;
        if (f.newer) rule = ZMNEW;
        if (f.protect) rule = ZMPROT;
        if (f.rename) rule = kZmchng;
        if (f.overwrite || f.overwriteOrSkip) rule = ZMCLOB;
        z->SetFileMgmtOptions(false, f.overwriteOrSkip, rule);
        // ZMCHNG lies past the three bits the DOS keywords' setter takes.
        if (rule == kZmchng) z->managementOption = kZmchng;
        z->SetRecoverOption(f.resume);
        z->sendConversion = f.ascii ? kZcnl : f.binary ? kZcbin : 0;
        // -l (frame length): the sender waits for the receiver's acknowledgement after that
        // many bytes. -w (window): it asks for one on the way every quarter of the window,
        // and waits only while a whole window is unacknowledged.
        z->ackEveryBytes = static_cast<uint16_t>(std::min<int32_t>(f.frameLength, 65535));
        z->windowBytes = static_cast<uint32_t>(f.windowSize);
    } else {
        // Restricted (the default) never changes an existing file unless told to: the
        // receiver's rule wins over the sender's. -U lets the sender's rule stand.
        uint8_t rule = ZMPROT;
        if (f.overwrite) rule = ZMCLOB;
        if (f.append) rule = ZMAPND;
        const bool ownRule = !f.unrestricted || f.overwrite || f.append || f.protect;
        z->SetFileMgmtOptions(ownRule, false, rule);
        z->SetRecoverOption(f.resume);
    }
    if (!f.sending) return;
    // -T: DLE, 90h and the CR after "@" go plain (a receiver that asks for more gets more).
    z->fewestEscapes = f.turbo > 0;
    // Subpackets: -4 and -8 start at 1 KiB and grow (as the engine grows a block back after
    // a reposition) to 4 or 8 KiB; --start-4k and --start-8k start there; none of them,
    // 1 KiB. -L sets the length, up to 1 KiB (8 KiB with one of those), and no growth past it.
    constexpr uint16_t k4k = 4096;
    switch (f.bigBlocks) {
        case BigBlocks::kNone: break;
        case BigBlocks::kTry4k:
        case BigBlocks::kTry8k:
            z->blockLength = ZmodemProtocol::kBlockLength;
            z->growingBlocks = true;
            z->cleanRunBytes = 0;
            break;
        case BigBlocks::kStart4k: z->blockLength = k4k; break;
        case BigBlocks::kStart8k: z->blockLength = ZmodemProtocol::kBigBlockLength; break;
    }
    if (f.bigBlocks == BigBlocks::kTry4k || f.bigBlocks == BigBlocks::kStart4k)
        z->blockCeiling = k4k;
    if (f.packetLength > 0) {
        const int32_t largest = z->bigSubpackets ? ZmodemProtocol::kBigBlockLength
                                                 : ZmodemProtocol::kBlockLength;
        z->blockLength = static_cast<uint16_t>(std::min(f.packetLength, largest));
        z->blockCeiling = z->blockLength;
        z->growingBlocks = false;
    }
}

namespace {

// --stop-at: the run's deadline, or false (the usage error said) when the time given is
// less than ten seconds away.
bool SetStopDeadline(const std::string& stopAt, FaceRun& run) {
    int64_t left = 0;
    const int64_t now = HostSeconds();
    // Local time of day for HH:MM; the offset of local time is the clock's.
    const int64_t local = static_cast<int64_t>(ClockMicros() / 1000000u);
    StopAtSeconds(stopAt, local, left);
    if (left < 10) {
        WriteStandardError(run.program + ": stop time too small\nTry `" + run.program +
                           " --help' for more information.\n");
        return false;
    }
    run.deadlineSeconds = now + std::max<int64_t>(left, 1);
    return true;
}

// -B: installs buffers of that size (the whole file for auto) in front of the file services;
// nothing when -B was not given. The caller puts the services back.
std::unique_ptr<BufferedDosFiles> StartFileBuffers(int32_t bufferSize) {
    if (bufferSize == 0) return nullptr;
    uint32_t bytes = BufferedDosFiles::kWholeFile;
    if (bufferSize > 0) {
        bytes = static_cast<uint32_t>(bufferSize);
        if (bytes > BufferedDosFiles::kLargestFileBuffer) {
            bytes = BufferedDosFiles::kLargestFileBuffer;
            Say("a buffer of " + std::to_string(bufferSize) + " bytes is more than " +
                std::to_string(bytes >> 20) + " MiB; " + std::to_string(bytes >> 20) +
                " MiB is used");
        }
    }
    auto buffered = std::make_unique<BufferedDosFiles>(DosFiles(), bytes, Say);
    Program().dosFiles = buffered.get();
    return buffered;
}

}  // namespace

int RunFace(FaceName face, std::span<const std::string> words) {
    FaceRun& run = Run();
    run = FaceRun{};
    run.program = std::string(FaceNameText(face));
    FaceSettings& f = run.settings;
    const FaceParse parsed = ParseFaceCommandLine(face, words, f);
    if (parsed.exitCode != 0) {
        WriteStandardError(parsed.message);
        return parsed.exitCode;
    }
    if (f.help) {
        WriteStandardOutput(FaceHelp(face));
        return 0;
    }
    if (f.version) {
        WriteStandardOutput(run.program + " (qmx) 1.01e\n");
        return 0;
    }
    for (const std::string& line : f.notSupported) Say(line);
    if (f.refused) return 1;
    if (!f.command.empty()) {
        Say("remote commands are never sent; \"" + f.command + "\" was not");
        return 1;
    }
    if (f.sending && f.turbo >= 2) return SendTestCodes();

    StartFaceLayers();
    // Host names match by their exact bytes; files up to what ZMODEM's 32-bit positions and
    // YMODEM's decimal size carry, and an offer above that refused before anything is written.
    Program().exactCaseNames = true;
    Program().hostNameBytes = true;
    Program().syncWrites = f.oSync;
    Program().largestFile = kLargestCarriedFile;
    Program().refuseLargerOffers = true;
    if (f.delayStartupSeconds > 0) SleepMs(static_cast<uint32_t>(f.delayStartupSeconds) * 1000u);
    if (!f.stopAt.empty() && !SetStopDeadline(f.stopAt, run)) return 2;

    DriverState& driver = Driver();
    RunSettings& s = driver.settings;
    FaceToRunSettings(f, s);

    if (f.nullOutput) {
        run.nullDirectory = MakePrivateDirectory();
        if (run.nullDirectory.empty()) {
            Say("cannot make a directory for -D");
            return 1;
        }
        s.destDirectory = run.nullDirectory;
    }

    // -B: the files are read and written through buffers of that size (whole for auto),
    // the data and the line unchanged.
    // Put back on every way out, before the buffers go.
    struct PutBack {
        DosFileServices* files = Program().dosFiles;
        ~PutBack() { Program().dosFiles = files; }
    } const unbuffered;
    const std::unique_ptr<BufferedDosFiles> buffered = StartFileBuffers(f.bufferSize);

    static PortObject port;
    driver.port = &port;
    if (port.Open(0, s.inBufferSize, s.outBufferSize) == nullptr) {
        Say("cannot open the line (" + ErrorText(Program().status) + ")");
        return 1;
    }
    ApplyPortSettings(port, s);
    port.SetAbortHook(FaceAbortCheck);
    if (!port.CarrierPresent()) {
        Say("no carrier on the line");
        port.Close();
        return kSessionEndedExit;
    }

    ProtocolObject* p = BuildProtocol(port, s);
    if (p == nullptr) {
        Say("cannot start the protocol (" + ErrorText(Program().status) + ")");
        port.Close();
        return 1;
    }
    driver.protocol = p;
    FileList* list = nullptr;
    ConfigureProtocol(*p, s, list);
    ConfigureFaceProtocol(f, *p);
    // Host names: the directory as given (SetDestDirectory upper-cases it for DOS).
    p->destDirectory = s.destDirectory;
    p->SetStatusHook(FaceStatus);
    p->SetLogHook(FaceLog);
    p->SetAcceptFileHook(FaceAccept);
    if (f.sending) p->SetNextFileHook(FaceNextFile);
    // rx writes to the name given, as given.
    if (!f.sending && f.protocol == FaceProtocol::kXmodem)
        p->fileName = EngineFormOfHostName(f.files.front());

    const std::string line = GetEnv("QMX_COM1");
    if ((line.empty() || line == "stdio") && StandardErrorIsStandardOutput()) {
        run.holdMessages = true;
        f.verbosity = 0;
    }
    DeferEndingSignals(true);
    if (f.sending) {
        p->Transmit();
    } else {
        p->Receive();
    }
    DeferEndingSignals(false);
    EndProgressLine();
    const uint16_t ended = Program().status;
    p->FreeFileList(list, kFileListBytes);
    // Every file is closed by now; a write lost on a close fails the run.
    std::string lostWrite;
    if (buffered != nullptr) {
        lostWrite = buffered->LateWriteFailure();
        Program().dosFiles = unbuffered.files;
    }
    EndWriteConfinement();
    driver.protocol = nullptr;
    delete p;
    port.Close();
    run.holdMessages = false;
    WriteStandardError(run.held);
    if (!run.nullDirectory.empty()) RemovePrivateDirectory(run.nullDirectory);
    if (!run.textDirectory.empty()) RemovePrivateDirectory(run.textDirectory);
    EndForPendingSignal();

    if (run.stoppedAtTime) Say("stopped at the time --stop-at gave");
    if (run.nothingToSend) Say("none of the files could be sent");
    if (!lostWrite.empty()) Say(lostWrite);
    // As those commands end: 0 when no file failed (a file the receiver skipped, because it
    // has it or refused its name, is no failure); 1 when the session went to its end but a
    // file failed; 128 when the session itself did not end as a batch: cancelled by either
    // side, nothing to send, no answer, the line gone, stopped at --stop-at.
    const RunOutcome outcome = OutcomeOfRun();
    const bool sessionFailed = run.nothingToSend ||
                               (ErrorBase(ended) != 0 && ErrorBase(ended) != scCantOverwrite);
    if (outcome.filesFailed == 0 && sessionFailed && !run.nothingToSend) Say(ErrorText(ended));
    if (sessionFailed || outcome.carrierLost || outcome.localAbort || run.stoppedAtTime)
        return kSessionEndedExit;
    return outcome.filesFailed == 0 && lostWrite.empty() ? 0 : 1;
}

}  // namespace qmx
