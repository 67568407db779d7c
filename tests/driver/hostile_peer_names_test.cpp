// Names chosen by a real peer: lrzsz's sz and sb sending with their full-path option ("../"
// paths and absolute paths) to the qmx program, with and without the kept path (GHD). The
// file lands inside the destination (below it, with GHD, where the directories exist) and
// nothing outside it is created or changed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/hostile_name_cases.h"
#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;

using qmx::test::Slurp;

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(HostilePeerNames, LrzszFullPathsStayInsideTheDestination) {
    if (!fs::exists("/usr/bin/sz") || !fs::exists("/usr/bin/sb")) GTEST_SKIP() << "needs lrzsz";
    const fs::path dir = fs::temp_directory_path() / ("qmxpeer" + std::to_string(std::random_device{}() % 100000));
    fs::create_directories(dir / "peer" / "sub");
    fs::create_directories(dir / "state");
    const std::string data = "data a peer sends under a name of its choosing\n";
    std::ofstream(dir / "peer" / "sub" / "PEERFILE", std::ios::binary) << data;
    const std::string absolute = (dir / "peer" / "sub" / "PEERFILE").string();
    // The absolute path as it lands below the destination with GHD: upper case, relative.
    const std::string absoluteKept = Upper(absolute.substr(1));

    struct Case {
        const char* sender;  // lrzsz program
        const char* receive;
        const char* protocol;
        std::string path;  // as given to the sender, which sends it whole (-f)
        bool keepPath;
        std::string expected;  // relative to the destination
    };
    const Case cases[] = {
        {"sz", "RZ", "Zmodem", "../sub/PEERFILE", false, "PEERFILE"},
        {"sz", "RZ", "Zmodem", "../sub/PEERFILE", true, "SUB/PEERFILE"},
        {"sz", "RZ", "Zmodem", absolute, false, "PEERFILE"},
        {"sz", "RZ", "Zmodem", absolute, true, absoluteKept},
        {"sb", "RY", "Ymodem", "../sub/PEERFILE", false, "PEERFILE"},
        {"sb", "RY", "Ymodem", "../sub/PEERFILE", true, "SUB/PEERFILE"},
        {"sb", "RY", "Ymodem", absolute, false, "PEERFILE"},
        {"sb", "RY", "Ymodem", absolute, true, absoluteKept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + c.path + (c.keepPath ? " GHD" : ""));
        fs::remove_all(dir / "in");
        fs::create_directories(dir / "in");
        // With GHD the kept directories must exist below the destination to be used.
        if (c.keepPath) fs::create_directories(dir / "in" / fs::path(c.expected).parent_path());
        const std::string command = "cd '" + (dir / "in").string() + "' && QMX_COM1='exec:cd " +
                                    (dir / "peer" / "sub").string() + " && " + c.sender +
                                    " -q -f " + c.path + "' timeout -k 5 60 '" + QMX_BINARY +
                                    "' " + c.receive + " FLN=RECV.LOG" + (c.keepPath ? " GHD" : "") +
                                    " </dev/null >/dev/null 2>&1; echo $? >../state/rc.txt";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(Slurp(dir / "state" / "rc.txt"), "0\n");
        std::vector<std::string> files = qmx::test::FilesBelow(dir / "in");
        files.erase(std::remove(files.begin(), files.end(), "RECV.LOG"), files.end());
        ASSERT_EQ(files, std::vector<std::string>{c.expected});
        EXPECT_EQ(Slurp(dir / "in" / c.expected), data);
        std::string dosName = c.expected;
        std::replace(dosName.begin(), dosName.end(), '/', '\\');
        EXPECT_EQ(Slurp(dir / "in" / "RECV.LOG"), std::string(c.protocol) + " receive " + dosName + "\r\n");
        // Outside the destination only the peer's own file, as it was.
        EXPECT_EQ(qmx::test::FilesOutside(dir, {dir / "in", dir / "state"}),
                  std::vector<std::string>{absolute});
        EXPECT_EQ(Slurp(absolute), data);
    }
    fs::remove_all(dir);
}

}  // namespace
