// The real program: error screens and help as they reach standard error, and exit codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string err;
    std::string out;
};

using qmx::test::Slurp;

class QmxBinary : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qmx_bin_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs qmx in the test directory with no terminal anywhere: standard input from
    // /dev/null, standard error to a file. `env` goes before the program (VAR=value ...).
    Outcome Run(const std::vector<std::string>& parameters, const std::string& env = "") {
        std::string command = "cd '" + dir_.string() + "' && env -u DSZLOG " + env + " '" +
                              QMX_BINARY + "'";
        for (const std::string& p : parameters) command += " '" + p + "'";
        command += " </dev/null >out.txt 2>err.txt; echo $? >rc.txt";
        Outcome o;
        if (std::system(command.c_str()) != 0) return o;
        o.exitCode = std::stoi(Slurp(dir_ / "rc.txt"));
        o.err = Slurp(dir_ / "err.txt");
        o.out = Slurp(dir_ / "out.txt");
        return o;
    }

    static std::string Screen(const std::string& type, const std::string& solution) {
        return "\nQMX has detected a command line error!!!!!!\n\nType       : " + type +
               "\n\nSolution   : " + solution + "\n\n";
    }

    fs::path dir_;
};

// The specified screen, then one plain line naming the parameter refused (with a hint where
// one helps).
TEST_F(QmxBinary, ErrorScreensExitWithZero) {
    struct Case {
        std::vector<std::string> parameters;
        std::string type, solution, words;
    };
    std::ofstream(dir_ / "A.BIN") << "a";
    const std::string name = "(a file's name goes in FNM=NAME, or as it is with DSZ)";
    const std::vector<Case> cases = {
        {{"sx", "rx"}, "Multi Protocols Specified", "Specify 1 Protocol.", "Not accepted: rx"},
        {{"zf3", "zf5"}, "Multi ZModem Management Options", "Specify 1 File Management Option.",
         "Not accepted: zf5"},
        {{"BD=115201", "SZ"}, "Range Error - BD", "Valid range is 0 - 115200", "Not accepted: BD=115201"},
        {{"INP=70000"}, "Range Error - INP", "Valid Range is 0 - 65535", "Not accepted: INP=70000"},
        {{"BFC=256"}, "Range Error - BFC", "Valid Range is 0 - 255", "Not accepted: BFC=256"},
        {{"IRQ=4\\XYZ"}, "Range Error - IRQ",
         "Specify a Valid Hexadecimal Value for the Base Address.", "Not accepted: IRQ=4\\XYZ"},
        {{"DD=C:\\FILES\\", "RZ"}, "Invalid Path - DD", "Enter a Valid Path.",
         "Not accepted: DD=C:\\FILES\\: the directory C:\\FILES does not exist or cannot be "
         "entered"},
        {{"DD=/NO/SUCH/DIR", "RZ"}, "Invalid Path - DD", "Enter a Valid Path.",
         "Not accepted: DD=/NO/SUCH/DIR: the directory /NO/SUCH does not exist or cannot be "
         "entered"},
        {{"DD=\\TMP\\LONGDIRECTORYNAME", "RZ"}, "Invalid Path - DD", "Enter a Valid Path.",
         "Not accepted: DD=\\TMP\\LONGDIRECTORYNAME: its name is longer than a DOS name (8 and "
         "3 characters); written as a host path, DD=/TMP/LONGDIRECTORYNAME, it is taken"},
        {{"@C:\\LIST.TXT"}, "Use With DSZ Standards", "Use the dsz command.",
         "Not accepted: @C:\\LIST.TXT"},
        {{"DSZ", "SZ"}, "DSZLOG environment variable does not exist.",
         "Set the DSZLOG environment variable", ""},
        {{"SZ", "NOSUCHWORD"}, "Invalid Parameter", "Check For Command Line Errors.",
         "Not accepted: NOSUCHWORD"},
        {{"SZZ"}, "Invalid Parameter", "Check For Command Line Errors.", "Not accepted: SZZ"},
        {{"--help"}, "Invalid Parameter", "Check For Command Line Errors.",
         "Not accepted: --help (qmx alone, or qmx ?, shows the keyword summary)"},
        // A bare name outside DSZ mode, whether or not the file exists.
        {{"SZ", "A.BIN"}, "Invalid Parameter", "Check For Command Line Errors.",
         "Not accepted: A.BIN " + name},
        {{"SZ", "b.bin"}, "Invalid Parameter", "Check For Command Line Errors.",
         "Not accepted: b.bin " + name},
        // No protocol keyword at all: nothing to run.
        {{"SXR"}, "Invalid Parameter", "Check For Command Line Errors.",
         "No protocol keyword was given (SX, RX, SY, RY, SZ, RZ, ...)."},
        // Standard input at its end: the line has no carrier.
        {{"SZ"}, "No Carrier ...", "Check that the proper comport was selected.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters.back());
        Outcome o = Run(c.parameters);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.err, Screen(c.type, c.solution) + (c.words.empty() ? "" : c.words + "\n"));
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(QmxBinary, HelpWithoutParameterOrWithQuestionMark) {
    for (const std::vector<std::string>& parameters :
         {std::vector<std::string>{}, std::vector<std::string>{"?"},
          std::vector<std::string>{"?", "SZ"}}) {
        Outcome o = Run(parameters);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.err.rfind("Quillmark (Lite) Protocol Module Version 1.01e (Fossil)\n\n"
                              "Command Summary Listing\n\n"
                              "sxr - send relax xmodem  sx  - send xmodem      "
                              "sxc - send xmodem crc\n",
                              0),
                  0u)
            << o.err;
        const std::string end =
            "stb - stop bits          dtb - databits         dsz - use dsz standards\n\n"
            "For Greater Detail Refer To The Documentation\n\nPress Enter to Continue.......\n";
        ASSERT_GE(o.err.size(), end.size());
        EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end);
    }
}

TEST_F(QmxBinary, LineSettingsAtTheOpen) {
    struct Case {
        std::vector<std::string> keywords;
        const char* err;
        int exitCode;
    };
    const std::string rateWords =
        "BD=38400: the port is set to 300, 600, 1200, 2400, 4800, 9600 or 19200 only. Leave "
        "BD= out, or add BBS to take any rate up to 115200: the line then keeps its own (a "
        "socket has none; a serial device's is set with QMX_COM1=tty:PATH,RATE).\n";
    const std::string refused = "Invalid Baud Rate for current port\n" + rateWords;
    const Case cases[] = {
        // Refused by the line set-up of the open: the port error line, what to do, no run.
        {{"BD=38400"}, refused.c_str(), 0},
        {{"PAR=MARKPARITY"}, "Invalid Parity Specified\n", 0},
        // Accepted: the run goes on until the line's carrier goes.
        {{"BD=19200"}, "No Carrier....\nStatus: Cancel requested\n", 0},
        // Without BD= the line keeps its rate.
        {{"DTB=7"}, "No Carrier....\nStatus: Cancel requested\n", 0},
        {{"PAR=EVENPARITY"}, "No Carrier....\nStatus: Cancel requested\n", 0},
        // The result mode takes any rate of the keyword's range; the carrier went before a
        // file came: exit 3.
        {{"BBS", "BD=38400"}, "No Carrier....\nStatus: Cancel requested\n", 3},
        {{"BD=115200", "BBS"}, "No Carrier....\nStatus: Cancel requested\n", 3},
        {{"BBS", "PAR=MARKPARITY"}, "Invalid Parity Specified\n", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parameters{"RZ"};
        parameters.insert(parameters.end(), c.keywords.begin(), c.keywords.end());
        Outcome o = Run(parameters, "'QMX_COM1=exec:sleep 1'");
        EXPECT_EQ(o.exitCode, c.exitCode) << c.keywords.back();
        EXPECT_EQ(o.err, c.err) << c.keywords.back();
    }
}

// The result mode's exit code for a run that never started: "no file moved", wherever BBS
// stands among the parameters; without BBS, 0 as specified.
TEST_F(QmxBinary, SetupErrorsInTheResultMode) {
    const std::vector<std::vector<std::string>> runs = {
        {"BBS", "SX", "RX"}, {"SX", "RX", "BBS"}, {"BBS", "LINE=X"}, {"BBS", "SZ"}};
    for (const auto& parameters : runs) {
        EXPECT_EQ(Run(parameters).exitCode, 2) << parameters.back();
        std::vector<std::string> plain;
        for (const std::string& p : parameters)
            if (p != "BBS") plain.push_back(p);
        EXPECT_EQ(Run(plain).exitCode, 0) << parameters.back();
    }
}

TEST_F(QmxBinary, CarrierLostDuringTheRunEndsWithZero) {
    Outcome o = Run({"RZ"}, "'QMX_COM1=exec:sleep 1'");
    EXPECT_EQ(o.exitCode, 0);
    // Standard error is not a terminal: the status row's last message comes as a line.
    EXPECT_EQ(o.err, "No Carrier....\nStatus: Cancel requested\n");
}

// Runs that used to end with exit code 0 and not a word: each now says why in one line
// (with standard error not a terminal, the status row's last message follows as a line).
TEST_F(QmxBinary, RunsThatMoveNothingSayWhy) {
    fs::create_directories(dir_ / "peer");
    std::ofstream(dir_ / "peer" / "BIG.BIN", std::ios::binary) << std::string(200000, 'x');
    std::ofstream(dir_ / "A.TXT") << "hi";
    const std::string qmx = QMX_BINARY;
    // Another qmx in the peer's directory, on the far end of the line.
    const auto peer = [&](const std::string& keywords) {
        return "'QMX_COM1=exec:cd peer && QMX_COM1=stdio exec " + qmx + " " + keywords +
               " 2>/dev/null'";
    };
    struct Case {
        const char* what;
        std::vector<std::string> parameters;
        std::string env;
        std::string prefix;  // a shell prefix: limits for the run
        std::string err;
    };
    const std::vector<Case> cases = {
        {"SZ without a name", {"SZ"}, peer("RZ"), "",
         "Nothing to send: name the file with FNM=NAME (or, with DSZ, as a parameter).\n"},
        {"a mask that matches nothing", {"SZ", "FNM=NOPE*.BIN"}, peer("RZ"), "",
         "Nothing to send: no file matches NOPE*.BIN.\n"},
        {"COM=%VAR% unset", {"SZ", "FNM=A.TXT", "COM=%QMXNOVAR%"}, "-u QMXNOVAR", "",
         "COM=%QMXNOVAR%: the variable QMXNOVAR is not set, so it names no port.\n"},
        {"COM=%VAR% not a number", {"SZ", "FNM=A.TXT", "COM=%QMXNOVAR%"}, "QMXNOVAR=two", "",
         "COM=%QMXNOVAR%: QMXNOVAR holds \"two\", which is not a port number (1 to 36).\n"},
        {"a receive without a name", {"RX"}, "'QMX_COM1=exec:sleep 1'", "",
         "Status: No filename specified for receive\n"},
        {"a DSZLOG that cannot be written", {"DSZ", "SZ", "FNM=A.TXT"},
         "DSZLOG=nosuchdir/DSZ.LOG " + peer("RZ"), "",
         "Cannot write the log nosuchdir/DSZ.LOG: Path not found.\n"},
        {"a sender that gives up before any file", {"RZ"},
         "'QMX_COM1=exec:printf \"**\\030B0000000000000000\\r\\n\\021\"; sleep 1; "
         "printf \"\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030\"; sleep 2'",
         "",
         "No file received: the session ended before the sender offered one.\n"
         "Status: Cancel requested by remote\n"},
        // The file size limit stands for a full disk: the write comes up short.
        {"a disk that fills while receiving", {"RZ"}, peer("SZ FNM=BIG.BIN"),
         "trap '' XFSZ; ulimit -f 8; ",
         "Cannot write BIG.BIN: the disk is full.\nStatus: Disk is full\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "BIG.BIN");
        std::string command = "cd '" + dir_.string() + "' && " + c.prefix + "env -u DSZLOG " +
                              c.env + " '" + qmx + "'";
        for (const std::string& p : c.parameters) command += " '" + p + "'";
        command += " </dev/null >out.txt 2>err.txt; echo $? >rc.txt";
        ASSERT_EQ(std::system(("(" + command + ")").c_str()), 0);
        EXPECT_EQ(Slurp(dir_ / "rc.txt"), "0\n");
        EXPECT_EQ(Slurp(dir_ / "err.txt"), c.err);
    }
}

// Esc on the keyboard (a terminal that is not the line) ends the run with 255.
TEST_F(QmxBinary, EscEndsTheRunWith255) {
    const std::string inner = "QMX_COM1='exec:sleep 20' '" + std::string(QMX_BINARY) +
                              "' RZ 2>/dev/null; echo \\$? >'" + (dir_ / "rc.txt").string() + "'";
    const std::string command = "(sleep 1; printf '\\033') | script -qec \"" + inner +
                                "\" /dev/null >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Slurp(dir_ / "rc.txt"), "255\n");
}

// A port nobody listens on now (bound, read back, released).
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

// listen: says where it waits, and the wait ends after the handshake time (DHW= ticks times
// DHR= tries), or at Esc, with its reason.
TEST_F(QmxBinary, ListenSaysWhereItWaitsAndEnds) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string where = "127.0.0.1 port " + std::to_string(port);
    std::ofstream(dir_ / "A.TXT") << "a";
    Outcome o = Run({"SZ", "FNM=A.TXT", "DHW=18", "DHR=1"}, "QMX_COM1=listen:" + std::to_string(port));
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.err, "Waiting for a connection on " + where + " (Esc gives up).\n"
                     "COM1: the line cannot be opened (QMX_COM1=listen:" + std::to_string(port) +
                     "): no connection accepted on " + where + ": none came within 1 s\n");

    // Esc on the keyboard (a terminal that is not the line); the time-out is 30 s.
    const std::string inner = "QMX_COM1=listen:" + std::to_string(port) + " '" +
                              std::string(QMX_BINARY) + "' SZ FNM=A.TXT DHW=182 DHR=3 2>'" +
                              (dir_ / "err.txt").string() + "'; echo \\$? >'" +
                              (dir_ / "rc.txt").string() + "'";
    const std::string command = "cd '" + dir_.string() + "' && (sleep 1; printf '\\033') | script -qec \"" +
                                inner + "\" /dev/null >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Slurp(dir_ / "rc.txt"), "0\n");
    EXPECT_NE(Slurp(dir_ / "err.txt").find(": Esc pressed"), std::string::npos) << Slurp(dir_ / "err.txt");
}

// One qmx sends to another over a real byte channel: the sender's COM1 is the standard
// input and output of the receiver.
TEST_F(QmxBinary, TransferBetweenTwoProgramsWithLogs) {
    struct Case {
        const char* send;
        const char* receive;
        const char* name;
        // The YMODEM receiver still reports the padded size (5120) at the end of the file.
        bool sizeExact;
    };
    const Case cases[] = {{"SZ", "RZ", "Zmodem", true}, {"SY", "RY", "Ymodem", false}};
    std::string data;
    std::mt19937 random(7);
    for (int i = 0; i < 5000; ++i) data += static_cast<char>(random() & 0xFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.send);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        fs::remove(dir_ / "dsz.log");
        fs::remove(dir_ / "SEND.LOG");
        std::ofstream(dir_ / "SMALL.BIN", std::ios::binary) << data;
        const std::string receiver = "cd '\\''" + (dir_ / "in").string() +
                                     "'\\'' && QMX_COM1=stdio DSZLOG=../dsz.log exec " +
                                     QMX_BINARY + " " + c.receive + " DSZ 2>/dev/null";
        Outcome o = Run({c.send, "FNM=SMALL.BIN", "FLN=SEND.LOG"},
                        "'QMX_COM1=exec:" + receiver + "'");
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(Slurp(dir_ / "in" / "SMALL.BIN"), data);
        EXPECT_EQ(Slurp(dir_ / "SEND.LOG"), std::string(c.name) + " transmit SMALL.BIN\r\n");
        // The receiver's DSZLOG line; only the rate it measured varies.
        const std::string line = Slurp(dir_ / "dsz.log");
        ASSERT_EQ(line.size(), 64u) << line;
        if (c.sizeExact) {
            EXPECT_EQ(line.substr(0, 8), "Z   5000");
        }
        EXPECT_EQ(line.substr(8, 11), " 115200 bps");
        EXPECT_EQ(line.substr(25, 4), " cps");
        EXPECT_EQ(line.substr(29), "   0 errors     0  1024 SMALL.BIN\r\n");
    }
}

// Without a display the status row's last message follows as a line: after a file that went
// through it names the file's end, on both sides and in every protocol (the ZMODEM sender
// shows no message at all), never the handshake of the start.
TEST_F(QmxBinary, TransferThatWentThroughEndsOnTheFilesEnd) {
    struct Case {
        const char* send;
        const char* receive;
        const char* senderWords;
    };
    const std::string end = "Status: End of transmitted file\n";
    const Case cases[] = {{"SX", "RX FNM=SMALL.BIN", end.c_str()},
                          {"SXK", "RXK FNM=SMALL.BIN", end.c_str()},
                          {"SY", "RY", end.c_str()},
                          {"SYG", "RYG", end.c_str()},
                          {"SZ", "RZ", ""}};
    std::ofstream(dir_ / "SMALL.BIN", std::ios::binary) << std::string(3000, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.send);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        const std::string receiver = "cd '\\''" + (dir_ / "in").string() +
                                     "'\\'' && QMX_COM1=stdio exec " + QMX_BINARY + " " +
                                     c.receive + " 2>../receiver.txt";
        Outcome o = Run({c.send, "FNM=SMALL.BIN"}, "'QMX_COM1=exec:" + receiver + "'");
        EXPECT_EQ(o.exitCode, 0);
        ASSERT_EQ(Slurp(dir_ / "in" / "SMALL.BIN").substr(0, 3000), std::string(3000, 'q'));
        EXPECT_EQ(o.err, c.senderWords);
        EXPECT_EQ(Slurp(dir_ / "receiver.txt"), end);
    }
}

// DSZ conventions on both sides: a list file names the batch, a plain mask too, and each
// side writes one DSZLOG line per file.
TEST_F(QmxBinary, DszBatchFromListFileAndFromMask) {
    std::mt19937 random(11);
    std::string one, two;
    for (int i = 0; i < 3000; ++i) one += static_cast<char>(random() & 0xFF);
    for (int i = 0; i < 4000; ++i) two += static_cast<char>(random() & 0xFF);
    std::ofstream(dir_ / "ONE.BIN", std::ios::binary) << one;
    std::ofstream(dir_ / "TWO.BIN", std::ios::binary) << two;
    std::ofstream(dir_ / "LIST.TXT", std::ios::binary) << "ONE.BIN\r\nTWO.BIN\r\n";
    for (const std::string& what : {std::string("@LIST.TXT"), std::string("*.BIN")}) {
        SCOPED_TRACE(what);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        fs::remove(dir_ / "send.log");
        fs::remove(dir_ / "recv.log");
        const std::string receiver = "cd in && QMX_COM1=stdio DSZLOG=../recv.log exec " +
                                     std::string(QMX_BINARY) + " RZ DSZ 2>/dev/null";
        Outcome o = Run({"DSZ", "SZ", what},
                        "DSZLOG=send.log 'QMX_COM1=exec:" + receiver + "'");
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(Slurp(dir_ / "in" / "ONE.BIN"), one);
        EXPECT_EQ(Slurp(dir_ / "in" / "TWO.BIN"), two);
        for (const char* log : {"send.log", "recv.log"}) {
            // A mask search gives the files in the directory's order: compare sorted lines.
            const std::string text = Slurp(dir_ / log);
            ASSERT_EQ(text.size(), 2u * 62) << log << ": " << text;
            std::vector<std::string> lines{text.substr(0, 62), text.substr(62)};
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines[0].substr(0, 8), "Z   3000");
            EXPECT_EQ(lines[0].substr(29), "   0 errors     0  1024 ONE.BIN\r\n");
            EXPECT_EQ(lines[1].substr(0, 8), "Z   4000");
            EXPECT_EQ(lines[1].substr(29), "   0 errors     0  1024 TWO.BIN\r\n");
        }
    }
}

}  // namespace
