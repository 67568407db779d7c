// The built qmx with other receivers and a local user at its destination, as real processes:
// tests/hostile/shared_destination.py scripts the senders and the racers (one row each) and
// judges what is left. A racer strikes 200 times a row, at the moment that hurts most: a
// hard link to a file outside put in place of the file being received just before its end,
// the destination's name made a link to another directory before each next file, a second
// receiver offered the name the first is receiving.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace qmx {
namespace {

namespace fs = std::filesystem;

const char* const kRows[] = {
    "link_swap_ymodem",   "link_swap_zmodem",   "dir_swap_ymodem",     "dir_swap_zmodem",
    "two_zmodem_clobber", "two_zmodem_resume",  "two_ymodem_overwrite",
};

class SharedDestination : public ::testing::TestWithParam<const char*> {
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
                                std::string(GetParam()) + " '" QMX_BINARY "' '" + dir.string() +
                                "' 200";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[1024] = {};
    std::string report;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) report += buffer;
    ASSERT_EQ(pclose(out), 0) << report;
    std::printf("%s: %s", GetParam(), report.c_str());
    EXPECT_EQ(report.rfind("verdict=ok ", 0), 0u) << report << "(left in " << dir << ")";
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedDestination, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<const char*>& i) { return i.param; });

}  // namespace
}  // namespace qmx
