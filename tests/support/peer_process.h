// lrzsz (or any other program speaking on its standard input and output) as the far end of
// one of our ports, for the interoperability tests.
//
// The peer runs through the driver's exec: line, in a directory of the test's choosing; a
// small shell wrapper records its exit status in that directory, so a test can check how
// the peer ended once the port is closed (closing the port ends the line and waits for the
// peer to exit).
//
//     AssignPeer(0, dir, "rb -q");           // COM1's next open starts "rb -q" in dir
//     port.Open(0, 4096, 4096);  ... run our sender ...  port.Close();
//     EXPECT_EQ(PeerExitStatus(dir), 0);
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/line_backend.h"
#include "platform/serial_driver.h"
#include "testing/test_entry.h"

namespace qmx::peertest {

inline std::string PeerStatusFile(const std::string& dir) { return dir + "/.peer_exit_status"; }

// True when `program` (for example "sb") is installed where the tests look for lrzsz.
inline bool HavePeer(const std::string& program) {
    for (const char* bin : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (std::filesystem::exists(std::string(bin) + program)) return true;
    return false;
}

// Makes the next open of port `port` (0 for COM1) start `command` through /bin/sh in `dir`,
// its standard input and output being the line. `dir` must not need quoting.
inline void AssignPeer(uint16_t port, const std::string& dir, const std::string& command) {
    std::filesystem::remove(PeerStatusFile(dir));
    const std::string line =
        "exec:cd " + dir + " && " + command + " 2>>" + dir + "/.peer_stderr; echo $? >" +
        PeerStatusFile(dir);
    AssignLine(
        port,
        [line]() -> std::unique_ptr<LineBackend> {
            std::string reason;
            return OpenLine(line, reason);
        },
        0, 0);
}

// The peer's exit status; -1 when it has not ended yet or left none.
inline int PeerExitStatus(const std::string& dir) {
    std::ifstream in(PeerStatusFile(dir));
    int status = -1;
    if (!(in >> status)) return -1;
    return status;
}

// What the peer wrote on its standard error.
inline std::string PeerStderr(const std::string& dir) {
    std::ifstream in(dir + "/.peer_stderr");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qmx::peertest
