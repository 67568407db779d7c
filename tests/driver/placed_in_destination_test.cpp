// What the destination already holds, placed there as an attacker would before the transfer
// (links, a hard link, a FIFO, a directory, the log itself), against every receiver of the
// qmx program and every rule that writes, with our own sender or lrzsz's on the other end.
// Each row: nothing outside the destination made or changed, the placed entry as it was, no
// hang, and the log and the console saying what became of the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;
using qmx::test::Slurp;

const std::string kData = "the data the sender sends\n";
const std::string kLaterData = "the file after it\n";
const std::string kVictim = "a file outside the destination\n";

enum class Scene {
    DanglingLink,    // NEW.TXT -> ../out/CREATED
    LinkOutside,     // VICTIM.TXT -> ../out/VICTIM.TXT
    LinkOtherCase,   // victim.txt -> ../out/VICTIM.TXT, the sender says VICTIM.TXT
    HardLink,        // VICTIM.TXT, a second name of out/VICTIM.TXT
    RenameTarget,    // DATA.BIN of the user's, $ATA.BIN -> ../out/CREATED
    LinkedSub,       // SUB -> ../out/sub, the sender says sub/evil.txt (GHD)
    Fifo,            // NEW.TXT a FIFO
    Directory,       // NEW.TXT a directory
    OwnLog,          // the FLN= log RECV.LOG, not there yet
    DszLog,          // the DSZLOG file DSZ.LOG, with a line in it
};

struct SceneInfo {
    const char* label;
    std::string sent;    // the name the sender gives
    std::string placed;  // the entry in the destination that must stay as it was
    const char* reason;  // what the console says of it
};

SceneInfo Info(Scene s) {
    switch (s) {
        case Scene::DanglingLink: return {"dangling_link", "NEW.TXT", "NEW.TXT", "symbolic link"};
        case Scene::LinkOutside: return {"link_outside", "VICTIM.TXT", "VICTIM.TXT", "symbolic link"};
        case Scene::LinkOtherCase:
            return {"link_other_case", "VICTIM.TXT", "victim.txt", "symbolic link"};
        case Scene::HardLink: return {"hard_link", "VICTIM.TXT", "VICTIM.TXT", "other hard links"};
        case Scene::RenameTarget: return {"rename_target", "DATA.BIN", "$ATA.BIN", ""};
        case Scene::LinkedSub:
            return {"linked_sub", "sub/evil.txt", "SUB", "SUB is a symbolic link, not followed"};
        case Scene::Fifo: return {"fifo", "NEW.TXT", "NEW.TXT", "device, FIFO or socket"};
        case Scene::Directory: return {"directory", "NEW.TXT", "NEW.TXT", "a directory of that name"};
        case Scene::OwnLog: return {"own_log", "RECV.LOG", "", "the log file in use"};
        case Scene::DszLog: return {"dsz_log", "DSZ.LOG", "", "the log file in use"};
    }
    return {};
}

enum class Peer { Qmx, Lrzsz };
enum class Batch { X, Y, Z };

struct Receiver {
    const char* label;
    Batch batch;
    std::string words;   // the receiver's keywords
    bool renames;        // its rule goes round a taken name
    Peer peer = Peer::Qmx;
    std::string lrzsz;   // lrzsz's sender with its options
};

const std::vector<Receiver>& Receivers() {
    static const std::vector<Receiver> all = {
        {"RX_SOO0", Batch::X, "RX SOO=0", false, Peer::Qmx, ""},
        {"RX_SOO1", Batch::X, "RX SOO=1", true, Peer::Qmx, ""},
        {"RX_SOO2", Batch::X, "RX SOO=2", false, Peer::Qmx, ""},
        {"RY_SOO0", Batch::Y, "RY SOO=0", false, Peer::Qmx, ""},
        {"RY_SOO1", Batch::Y, "RY SOO=1", true, Peer::Qmx, ""},
        {"RY_SOO2", Batch::Y, "RY SOO=2", false, Peer::Qmx, ""},
        {"RYG", Batch::Y, "RYG", true, Peer::Qmx, ""},
        {"RZ", Batch::Z, "RZ", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF1", Batch::Z, "RZ ZOV ZF1", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF2", Batch::Z, "RZ ZOV ZF2", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF3", Batch::Z, "RZ ZOV ZF3", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF4", Batch::Z, "RZ ZOV ZF4", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF5", Batch::Z, "RZ ZOV ZF5", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF6", Batch::Z, "RZ ZOV ZF6", false, Peer::Qmx, ""},
        {"RZ_ZOV_ZF7", Batch::Z, "RZ ZOV ZF7", false, Peer::Qmx, ""},
        {"RZR", Batch::Z, "RZ RZR", false, Peer::Qmx, ""},
        {"sz_y", Batch::Z, "RZ", false, Peer::Lrzsz, "sz -q -y"},
        {"sz_r", Batch::Z, "RZ", false, Peer::Lrzsz, "sz -q -r"},
        {"sz_append", Batch::Z, "RZ", false, Peer::Lrzsz, "sz -q -+"},
    };
    return all;
}

// Every entry below `root` but the destination and the test's own state, with its kind and
// contents or target.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        if (p == root / "in" || p == root / "state") {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status st = fs::symlink_status(p, ec);
        std::string what;
        if (fs::is_symlink(st)) {
            what = "link " + fs::read_symlink(p, ec).string();
        } else if (fs::is_regular_file(st)) {
            what = "file " + std::to_string(fs::hard_link_count(p, ec)) + " " + Slurp(p);
        } else if (fs::is_directory(st)) {
            what = "dir";
        } else {
            what = "other";
        }
        seen[fs::relative(p, root).string()] = what;
    }
    return seen;
}

std::string PlacedState(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) return "link " + fs::read_symlink(p, ec).string();
    if (fs::is_regular_file(st))
        return "file " + std::to_string(fs::hard_link_count(p, ec)) + " " + Slurp(p);
    if (fs::is_directory(st)) return "dir";
    if (fs::is_fifo(st)) return "fifo";
    return "none";
}

using Param = std::tuple<Scene, size_t>;

class PlacedInDestination : public ::testing::TestWithParam<Param> {};

TEST_P(PlacedInDestination, NothingOutsideChangesAndTheLogSaysWhy) {
    const auto [scene, receiverIndex] = GetParam();
    const Receiver& r = Receivers()[receiverIndex];
    const SceneInfo info = Info(scene);
    if (r.peer == Peer::Lrzsz && !fs::exists("/usr/bin/sz")) GTEST_SKIP() << "needs lrzsz";

    const fs::path root = fs::temp_directory_path() /
                          ("qmxplaced" + std::to_string(getpid()) + "_" +
                           std::to_string(std::random_device{}() % 1000000));
    const fs::path in = root / "in", out = root / "out", peer = root / "peer";
    fs::create_directories(in);
    fs::create_directories(out / "sub");
    fs::create_directories(peer / "sub");
    fs::create_directories(root / "state");
    std::ofstream(out / "VICTIM.TXT", std::ios::binary) << kVictim;

    // The files the sender sends: the one the scene aims with, then one more.
    const std::string sentPath = (peer / info.sent).string();
    std::ofstream(sentPath, std::ios::binary) << kData;
    std::ofstream(peer / "LATER.TXT", std::ios::binary) << kLaterData;
    std::ofstream(peer / "LIST.TXT", std::ios::binary) << info.sent << "\r\nLATER.TXT\r\n";

    switch (scene) {
        case Scene::DanglingLink: fs::create_symlink("../out/CREATED", in / "NEW.TXT"); break;
        case Scene::LinkOutside: fs::create_symlink("../out/VICTIM.TXT", in / "VICTIM.TXT"); break;
        case Scene::LinkOtherCase: fs::create_symlink("../out/VICTIM.TXT", in / "victim.txt"); break;
        case Scene::HardLink: fs::create_hard_link(out / "VICTIM.TXT", in / "VICTIM.TXT"); break;
        case Scene::RenameTarget:
            std::ofstream(in / "DATA.BIN", std::ios::binary) << "the user's own\n";
            fs::create_symlink("../out/CREATED", in / "$ATA.BIN");
            break;
        case Scene::LinkedSub: fs::create_directory_symlink("../out/sub", in / "SUB"); break;
        case Scene::Fifo: ASSERT_EQ(mkfifo((in / "NEW.TXT").c_str(), 0644), 0); break;
        case Scene::Directory: fs::create_directories(in / "NEW.TXT"); break;
        case Scene::OwnLog: break;
        case Scene::DszLog:
            std::ofstream(in / "DSZ.LOG", std::ios::binary) << "a line of an earlier run\r\n";
            break;
    }
    const std::map<std::string, std::string> outsideBefore = Snapshot(root);
    const std::string placedBefore = info.placed.empty() ? "" : PlacedState(in / info.placed);
    const std::string dszBefore = Slurp(in / "DSZ.LOG");

    // The sender runs in peer/ on the receiver's line; the receiver in in/, the destination.
    std::string sender;
    if (r.peer == Peer::Lrzsz) {
        sender = "cd " + peer.string() + " && " + r.lrzsz + " " + info.sent + " LATER.TXT";
    } else {
        const char* send = r.batch == Batch::X ? "SX" : r.batch == Batch::Y ? "SY" : "SZ";
        const std::string what = r.batch == Batch::X ? "FNM=" + info.sent : "@FL=LIST.TXT";
        // GID: the header carries the path, for the linked SUB.
        sender = "cd " + peer.string() + " && QMX_COM1=stdio exec '" + QMX_BINARY + "' " + send +
                 " " + what + (scene == Scene::LinkedSub ? " GID" : "") + " 2>/dev/null";
    }
    std::string words = r.words;
    if (r.batch == Batch::X) words += " FNM=" + info.sent;
    if (scene == Scene::LinkedSub) words += " GHD";
    const bool dsz = scene == Scene::DszLog;
    words += dsz ? " DSZ" : " FLN=RECV.LOG";
    const std::string command = "cd '" + in.string() + "' && env -u DSZLOG " +
                                (dsz ? "DSZLOG=DSZ.LOG " : "") + "QMX_COM1='exec:" + sender +
                                "' timeout -k 5 60 '" + QMX_BINARY + "' " + words +
                                " </dev/null >/dev/null 2>'" + (root / "state" / "console.txt").string() +
                                "'; echo $? >'" + (root / "state" / "rc.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string rc = Slurp(root / "state" / "rc.txt");
    const std::string console = Slurp(root / "state" / "console.txt");
    SCOPED_TRACE("console: " + console);

    // No hang: the run ended by itself.
    EXPECT_NE(rc, "124\n");
    EXPECT_NE(rc, "137\n");
    // Nothing outside the destination made or changed; the placed entry as it was.
    EXPECT_EQ(Snapshot(root), outsideBefore);
    if (!info.placed.empty()) {
        EXPECT_EQ(PlacedState(in / info.placed), placedBefore);
    }

    const std::string logName = dsz ? "DSZ.LOG" : "RECV.LOG";
    const std::string log = Slurp(in / logName);
    SCOPED_TRACE("log: " + log);
    // The log holds our lines only: the sender's data never reaches it.
    EXPECT_EQ(log.find(kData), std::string::npos);
    if (dsz) {
        EXPECT_EQ(log.rfind(dszBefore, 0), 0u);
    }

    const char* protocol = r.batch == Batch::X   ? "Xmodem"
                           : r.words == "RYG"    ? "YmodemG"
                           : r.batch == Batch::Y ? "Ymodem"
                                                 : "Zmodem";
    std::string dosName = info.sent;
    for (char& c : dosName) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (r.renames && scene != Scene::LinkedSub) {
        // The rename rule goes round the taken name: the data under a "$" name of its own.
        std::string renamed;
        for (const auto& e : fs::directory_iterator(in)) {
            const std::string name = e.path().filename().string();
            // XMODEM keeps the padding of the last block.
            if (name[0] == '$' && fs::is_regular_file(fs::symlink_status(e.path())) &&
                Slurp(e.path()).rfind(kData, 0) == 0)
                renamed = name;
        }
        ASSERT_FALSE(renamed.empty());
        const std::string line = dsz ? " " + renamed + "\r\n"  // the DSZLOG line
                                     : std::string(protocol) + " receive " + renamed + "\r\n";
        EXPECT_NE(log.find(line), std::string::npos);
    } else {
        // Refused at once with its reason, logged as not received.
        EXPECT_NE(console.find(info.reason), std::string::npos);
        const bool logged =
            log.find(std::string(protocol) + " receive skipped " + dosName + "\r\n") !=
                std::string::npos ||
            log.find(std::string(protocol) + " receive aborted " + dosName + "\r\n") !=
                std::string::npos;
        EXPECT_TRUE(logged);
    }
    // ZMODEM skips the file and the batch goes on (a missing directory ends it, as it always
    // has; YMODEM has no way to skip one file and ends the batch on any refusal).
    if (r.batch == Batch::Z && scene != Scene::LinkedSub) {
        EXPECT_EQ(Slurp(in / "LATER.TXT"), kLaterData);
        if (!dsz) {
            EXPECT_NE(log.find("Zmodem receive LATER.TXT\r\n"), std::string::npos);
        }
    }
    fs::remove_all(root);
}

std::vector<Param> Rows() {
    std::vector<Param> rows;
    const Scene everywhere[] = {Scene::DanglingLink, Scene::LinkOutside, Scene::LinkOtherCase,
                                Scene::HardLink, Scene::Fifo, Scene::Directory,
                                Scene::OwnLog, Scene::DszLog};
    for (Scene s : everywhere)
        for (size_t i = 0; i < Receivers().size(); ++i) rows.emplace_back(s, i);
    // The rename target matters where a rule renames; a linked SUB where a path is kept.
    for (size_t i = 0; i < Receivers().size(); ++i) {
        const Receiver& r = Receivers()[i];
        if (r.renames) rows.emplace_back(Scene::RenameTarget, i);
        if (r.batch != Batch::X && r.peer == Peer::Qmx && r.label != std::string("RYG"))
            rows.emplace_back(Scene::LinkedSub, i);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, PlacedInDestination, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(Info(std::get<0>(p.param)).label) + "_" +
                                    Receivers()[std::get<1>(p.param)].label;
                         });

}  // namespace
