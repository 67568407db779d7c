// Names a hostile peer may put in a batch header (YMODEM block 0, ZMODEM ZFILE), with what
// our receiver must make of each: the file created inside the destination, or none at all.
// Shared by the YMODEM and ZMODEM tests of received names; the names travel as raw header
// bytes, exactly as a peer could send them.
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

struct HostileNameCase {
    const char* label;
    std::string wire;      // the name bytes of the header (before its zero byte)
    bool keepPath;         // the receiver keeps the sender's path (GHD)
    std::string expected;  // the file created, relative to the destination; "" for none;
                           // "<cut>" for the long name (computed by the test)
};

inline void PrintTo(const HostileNameCase& c, std::ostream* os) { *os << c.label; }

inline std::vector<HostileNameCase> HostileNameCases() {
    const std::string m = HostileMarker();
    const std::string longName = std::string(250, 'a') + ".txt";
    const std::string longPath = "sub/" + std::string(246, 'b') + ".txt";
    std::vector<HostileNameCase> cases = {
        // Absolute paths and drives: only the last part is kept; with GHD the rest of the
        // path stays below the destination, and a directory missing there is not created.
        {"posix absolute", "/tmp/" + m, false, m},
        {"posix absolute, GHD", "/tmp/" + m, true, ""},
        {"dos absolute", "\\tmp\\" + m, false, m},
        {"dos absolute, GHD, existing SUB", "\\sub\\" + m, true, "SUB/" + m},
        {"drive and root", "C:\\tmp\\" + m, false, m},
        {"drive and root, GHD", "C:\\sub\\" + m, true, "SUB/" + m},
        {"drive relative", "C:" + m, false, m},
        {"drive relative, GHD", "C:" + m, true, m},
        // Parent components never climb out.
        {"dotdot slash", "../../" + m, false, m},
        {"dotdot slash, GHD", "../../" + m, true, m},
        {"dotdot backslash", "..\\..\\" + m, false, m},
        {"dotdot backslash, GHD", "..\\..\\" + m, true, m},
        {"dotdot inside, GHD", "sub/../../" + m, true, "SUB/" + m},
        {"dot components, GHD", "./sub/./" + m, true, "SUB/" + m},
        // Names that are nothing once confined: the destination itself, which is refused.
        {"dotdot alone", "..", false, ""},
        {"dotdot alone, GHD", "..\\..", true, ""},
        {"empty", "", false, ""},
        {"empty, GHD", "", true, ""},
        {"only a directory", "dir/", false, ""},
        {"drive only", "C:", false, ""},
        // Device names of DOS are plain names on this host: created in the destination.
        {"CON", "CON", false, "CON"},
        {"NUL", "nul", false, "NUL"},
        {"AUX with extension", "aux.txt", false, "AUX.TXT"},
        {"COM1", "com1", false, "COM1"},
        {"LPT1 with extension", "LPT1.ZIP", false, "LPT1.ZIP"},
        {"PRN", "prn", false, "PRN"},
        {"device behind a path", "c:\\dev\\con", false, "CON"},
        // Long names are cut to the 79 characters of a file name, inside the destination.
        {"254 characters", longName, false, "<cut>"},
        {"254 characters of path, GHD", longPath, true, "<cut>"},
        // Control characters would reach the log line (a CR LF there forges a line of its
        // own for the calling program) and the screen: each becomes "_".
        {"control characters", std::string("a\x01" "b\x1b[2J.txt"), false, "A_B_[2J.TXT"},
        {"CR LF and a forged log line", "x\r\nZ    300 19200 bps good.zip", false,
         "X__Z    300 19200 BPS GOOD.ZIP"},
        {"DEL and BEL, GHD", std::string("sub/\x7f\x07.txt"), true, "SUB/__.TXT"},
    };
    return cases;
}

// Every regular file below `root` outside `allowed` (its subtrees), and any file of the
// marker's name in /tmp, the root and the current directory: where a name must never reach.
inline std::vector<std::string> FilesOutside(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& allowed) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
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
    const std::string m = HostileMarker();
    for (const fs::path& place : {fs::path("/tmp"), fs::path("/"), fs::current_path()}) {
        for (const std::string& n : {m, std::string("qmxhostile") + m.substr(10)}) {
            if (fs::exists(place / n, ec)) found.push_back((place / n).string());
        }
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
    std::string name = wire;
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
