// Feeds an XMODEM or YMODEM receiver with line bytes through the port layer, one piece per
// idle step, on the virtual clock. Input: a mode byte (bits 0-2: 0 checksum, 1 CRC-16, 2 1K,
// 3 1K-G, 4 YMODEM, 5 YMODEM-G; bit 3: keep the sender's path; bit 4: the carrier drops when
// the bytes run out, else the line goes quiet), two bytes that seed how the line cuts the
// rest into pieces, then the bytes of the line.
//
// Checked: the receiver always comes to its end (no hang, the line going quiet is a time-out
// like any other), its file is closed and its buffers released by then, and nothing is ever
// created, written or deleted outside the destination directory, whatever a header names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "common/status_codes.h"
#include "fuzz/fuzz_line.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 3 || size > 65536) return 0;
    const unsigned mode = data[0] & 7;
    if (mode > 5) return 0;
    const bool keepPath = (data[0] & 8) != 0;
    const bool dropCarrier = (data[0] & 16) != 0;
    fuzz::Pieces cut(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;

    // Everything the receiver may create lies below "dest" of the scratch directory the
    // target runs in; "dest" is made anew for every input.
    static const fs::path scratch = fs::current_path();
    std::error_code ec;
    fs::remove_all(scratch / "dest", ec);
    fs::create_directory(scratch / "dest", ec);
    // The seeds' first names exist already, so that the "$" names are made.
    for (const char* name : {"FILE.BIN", "README.TXT"})
        std::ofstream(scratch / "dest" / name, std::ios::binary) << std::string(100, 'r');

    {
        fuzz::FuzzPort world;
        fuzz::ConfinedFiles files(scratch / "dest");
        world.state.dosFiles = &files;
        std::unique_ptr<XmodemProtocol> p;
        if (mode < 4) {
            p.reset(new XmodemProtocol(world.port, mode >= 2, mode == 3));
            if (mode == 0) p->checkKind = ckChecksum;
            if (mode == 1) p->checkKind = ckCrc16;
        } else {
            p.reset(YmodemProtocol::Init(world.port, true, mode == 5));
        }
        QMX_FUZZ_CHECK(p != nullptr);
        if (keepPath) p->SetOptions(opKeepPathIn);
        p->SetExistingFileRule(efRename);
        p->SetDestDirectory("dest");
        if (mode < 4) p->SetReceiveName("FILE.BIN");

        fuzz::ReceiveToEnd(*p, world, data, size, cut, dropCarrier);
    }
    fuzz::CheckOnlyDestIn(scratch);
    return 0;
}
