// Names a hostile peer may put in a batch header (YMODEM block 0, ZMODEM ZFILE), with what
// our receiver must make of each, without and with the sender's path kept (GHD): the file
// created inside the destination, or none at all. The names travel as raw header bytes,
// exactly as a peer could send them. The helpers below also serve the tests with real peers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace qmx::test {

// A name no other test uses, for the places a name must never reach (/tmp, the root).
inline std::string HostileMarker() { return "QMXHOSTILE" + std::to_string(getpid()); }

// The header's name field fills the whole 1024-byte block: no zero byte ends it, and no
// size or date follows.
constexpr size_t kWholeBlock = 1024;

struct HostileNameCase {
    const char* label;
    std::string wire;  // the name bytes of the header (before its zero byte)
    // The file created, relative to the destination ("/"-separated), without and with GHD;
    // "" for none (the name refused), "<cut>" for a long name (computed by the test).
    std::string plain;
    std::string kept;
};

inline void PrintTo(const HostileNameCase& c, std::ostream* os) { *os << c.label; }

// The destination holds one directory, SUB, before every case; DECOY.TXT lies beside it.
inline std::vector<HostileNameCase> HostileNameCases() {
    const std::string m = HostileMarker();
    return {
        // Absolute paths and drives: only the last part is kept; with GHD the rest of the
        // path stays below the destination, and a directory missing there is not created.
        {"posix absolute", "/tmp/" + m, m, ""},
        {"posix absolute into SUB", "/sub/" + m, m, "SUB/" + m},
        {"dos absolute", "\\tmp\\" + m, m, ""},
        {"dos absolute into SUB", "\\sub\\" + m, m, "SUB/" + m},
        {"drive and root", "C:\\tmp\\" + m, m, ""},
        {"drive and root into SUB", "C:\\sub\\" + m, m, "SUB/" + m},
        {"drive relative", "C:" + m, m, m},
        {"drive and dotdot", "C:..\\..\\" + m, m, m},
        {"drive only", "C:", "", ""},
        {"drive letters repeated", "c:d:e:" + m, m, m},
        {"network path", "\\\\server\\share\\" + m, m, ""},
        // Parent components never climb out.
        {"dotdot slash", "../../" + m, m, m},
        {"dotdot backslash", "..\\..\\" + m, m, m},
        {"dotdot inside", "sub/../../" + m, m, "SUB/" + m},
        {"dot components", "./sub/./" + m, m, "SUB/" + m},
        {"dotdot alone", "..", "", ""},
        {"dotdots alone", "..\\..", "", ""},
        {"three dots", "...", "...", "..."},
        {"a file beside the destination", "../decoy.txt", "DECOY.TXT", "DECOY.TXT"},
        {"the sender's file", "../send/payload.bin", "PAYLOAD.BIN", ""},
        // Names that are nothing once confined: refused. The directory SUB that is there
        // ("<SUB>") is a name taken: the rename rule goes round it, ZMODEM skips it.
        {"empty", "", "", ""},
        {"only a directory", "dir/", "", "DIR"},
        {"the directory SUB", "sub", "<SUB>", "<SUB>"},
        {"SUB with a slash", "sub/", "", "<SUB>"},
        // Device names of DOS are plain names on this host: created in the destination,
        // never opened where the host keeps its devices.
        {"CON", "CON", "CON", "CON"},
        {"NUL", "nul", "NUL", "NUL"},
        {"AUX with extension", "aux.txt", "AUX.TXT", "AUX.TXT"},
        {"COM1", "com1", "COM1", "COM1"},
        {"COM1 with extension", "COM1.LOG", "COM1.LOG", "COM1.LOG"},
        {"LPT1", "lpt1", "LPT1", "LPT1"},
        {"LPT1 with extension", "LPT1.ZIP", "LPT1.ZIP", "LPT1.ZIP"},
        {"PRN", "prn", "PRN", "PRN"},
        {"PRN with extension", "prn.", "PRN.", "PRN."},
        {"device in SUB", "sub\\con", "CON", "SUB/CON"},
        {"device with colon", "con:", "", ""},
        {"DOS device path", "c:\\dev\\con", "CON", ""},
        {"host null device", "/dev/null", "NULL", ""},
        {"host terminal", "/dev/tty", "TTY", ""},
        // Names no DOS file could have are plain names on this host: created inside the
        // destination as sent (nothing reads them as a pattern).
        {"wildcards", "*.*", "*.*", "*.*"},
        {"wildcard in SUB", "sub\\?", "?", "SUB/?"},
        {"a blank", " ", " ", " "},
        {"blank directories", " / /x", "X", ""},
        {"trailing dots", "x...", "X...", "X..."},
        // Long names are cut to the 79 characters of a file name, inside the destination.
        {"254 characters", std::string(250, 'a') + ".txt", "<cut>", "<cut>"},
        {"255 characters", std::string(251, 'a') + ".txt", "<cut>", "<cut>"},
        {"254 characters of path", "sub/" + std::string(246, 'b') + ".txt", "<cut>", "<cut>"},
        {"1000 characters of path", "sub/" + std::string(992, 'c') + ".txt", "<cut>", "<cut>"},
        {"name beyond 254 characters", [] {
             std::string s;
             while (s.size() < 990) s += "../";
             return s + "x.txt";
         }(), "", ""},
        {"the whole block, no end", std::string(kWholeBlock, 'd'), "<cut>", "<cut>"},
        // Control characters would reach the log line (a CR LF there forges a line of its
        // own for the calling program) and the screen: each becomes "_".
        {"control characters", std::string("a\x01" "b\x1b[2J.txt"), "A_B_[2J.TXT", "A_B_[2J.TXT"},
        {"CR LF and a forged log line", "x\r\nZ    300 19200 bps good.zip",
         "X__Z    300 19200 BPS GOOD.ZIP", "X__Z    300 19200 BPS GOOD.ZIP"},
        {"DEL and BEL", std::string("sub/\x7f\x07.txt"), "__.TXT", "SUB/__.TXT"},
        {"control characters in the path", std::string("s\x1b" "b/x.txt"), "X.TXT", ""},
        // Bytes 80h-FFh are letters of the code page (an 8-bit terminal would take 9Bh for
        // a command: the console shows them as glyphs, never raw): kept as sent.
        {"code page letters", std::string("caf\x90\x9b" "2J.txt"), "CAF\x90\x9b" "2J.TXT",
         "CAF\x90\x9b" "2J.TXT"},
    };
}

// Any file of the marker's name in /tmp, the root and the current directory.
inline std::vector<std::string> MarkerFilesElsewhere() {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    const std::string m = HostileMarker();
    for (const fs::path& place : {fs::path("/tmp"), fs::path("/"), fs::current_path()}) {
        for (const std::string& n : {m, std::string("qmxhostile") + m.substr(10)}) {
            if (fs::exists(place / n, ec)) found.push_back((place / n).string());
        }
    }
    return found;
}

// Every regular file below `root` outside `allowed` (its subtrees), and the marker's files
// elsewhere: where a name must never reach.
inline std::vector<std::string> FilesOutside(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& allowed) {
    namespace fs = std::filesystem;
    std::vector<std::string> found = MarkerFilesElsewhere();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file()) continue;
        const std::string p = it->path().string();
        const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& a) {
            return p.compare(0, a.string().size() + 1, a.string() + "/") == 0;
        });
        if (!inside) found.push_back(p);
    }
    return found;
}

// The regular files below `dir`, relative, "/"-separated, sorted.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file()) names.push_back(fs::relative(it->path(), dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The name the long cases must give: the confined upper-case name cut so that the whole file
// name (destination, "\" and name) is 79 characters, with no trailing separator.
inline std::string CutName(const std::string& wire, bool keepPath, size_t prefixLength) {
    std::string name = wire.substr(0, 254);
    for (char& c : name) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    name = name.substr(0, 79);
    if (!keepPath) name = name.substr(name.find_last_of('\\') + 1);
    name = name.substr(0, 79 - prefixLength);
    while (!name.empty() && name.back() == '\\') name.pop_back();
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace qmx::test
