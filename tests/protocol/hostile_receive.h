// The two batch receivers under a hostile sender's header, for the table of received names:
// our own transmitter on the simulated line with the name in its header (YMODEM block 0, the
// ZFILE subpacket) replaced by raw bytes. One unit each: the XMODEM and ZMODEM headers both
// name the control characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/protocol_object.h"

namespace qmx::test {

// What one receive left behind.
struct Received {
    uint16_t status = 0;
    std::vector<std::pair<LogKind, std::string>> log;
    std::string prefix;                  // the destination as the receiver writes it, with "\"
    std::vector<std::string> created;    // files below the destination
    std::vector<std::string> outside;    // files made, changed or gone anywhere else
    std::vector<uint8_t> createdBytes;   // the first created file's contents
};

// Sends `payload` under the header name `name` (raw bytes; a name of kWholeBlock bytes fills
// the block with no size after it) into a destination that holds the directory SUB.
Received ReceiveYmodemHeader(const std::string& name, bool keepPath, const std::vector<uint8_t>& payload);
Received ReceiveZmodemHeader(const std::string& name, bool keepPath, const std::vector<uint8_t>& payload);

// The header's text: the name, then (unless the name fills the block) its zero byte, the
// true size and a date.
std::string HostileHeaderText(const std::string& name, bool zmodem);

// Every regular file below a run's directory except those in recv, with its contents.
using FileContents = std::map<std::string, std::vector<uint8_t>>;
// Lays out a run's directory: send/payload.bin, recv/SUB, and DECOY.TXT beside the two (a
// file a name could aim at); answers what lies outside recv, to compare after the run.
FileContents PrepareHostileScene(const std::filesystem::path& root, const std::vector<uint8_t>& payload);
// Fills in `created`, `outside` and `createdBytes` after the run.
void CollectReceived(Received& out, const std::filesystem::path& root, const FileContents& before);

}  // namespace qmx::test
