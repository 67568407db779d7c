// The built qmx with other receivers and a local user at its destination, as real processes:
// tests/hostile/shared_destination.py scripts the senders and the racers (one row each) and
// judges what is left. A racer strikes 200 times a row, at the moment that hurts most: a
// hard link to a file outside put in place of the file being received just before its end,
// the destination's name made a link to another directory before each next file, a second
// receiver offered the name the first is receiving, another file put in place of a partial
// that is about to be deleted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace qmx {
namespace {

namespace fs = std::filesystem;

struct Row {
    const char* name;
    int repeats;
};

// A failed receive is a process each (about 0.5 s, the cancel's drain): its swap comes at a
// moment the protocol fixes (after a block's ACK, before the sender's cancel), so eight runs
// cover its four forms (XMODEM or YMODEM, with a log or without) twice.
const Row kRows[] = {
    {"link_swap_ymodem", 200},   {"link_swap_zmodem", 200},  {"dir_swap_ymodem", 200},
    {"dir_swap_zmodem", 200},    {"two_zmodem_clobber", 200}, {"two_zmodem_resume", 200},
    {"two_ymodem_overwrite", 200}, {"swap_before_failure", 8},
};

class SharedDestination : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 is not installed";
        dir = fs::temp_directory_path() /
              ("qmx-shared-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir, ec);
    }
    fs::path dir;
};

TEST_P(SharedDestination, NothingOutsideAndNoFileMixed) {
    const std::string command = "python3 '" QMX_SOURCE_DIR "/tests/hostile/shared_destination.py' " +
                                std::string(GetParam().name) + " '" QMX_BINARY "' '" +
                                dir.string() + "' " + std::to_string(GetParam().repeats);
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[1024] = {};
    std::string report;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) report += buffer;
    ASSERT_EQ(pclose(out), 0) << report;
    std::printf("%s: %s", GetParam().name, report.c_str());
    EXPECT_EQ(report.rfind("verdict=ok ", 0), 0u) << report << "(left in " << dir << ")";
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedDestination, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace qmx
