// Feeds a ZMODEM receiver with line bytes through the port layer, one piece per idle step,
// on the virtual clock. Input: an option byte (bit 0: keep the sender's path; bit 1: recover;
// bit 2: the receiver's rule overrides the sender's; bits 3-5: that rule; bit 6: skip a file
// not found here; bit 7: the carrier drops when the bytes run out, else the line goes quiet),
// two bytes that seed how the line cuts the rest into pieces, then the bytes of the line.
// The destination holds one file already, README.TXT (the seeds' first name), so that the
// rules, the recovery and the "$" names meet a file that exists.
//
// Checked: the receiver always comes to its end (a quiet line is a time-out like any other),
// its file is closed and its buffer released by then, and nothing is ever created, written
// or deleted outside the destination directory, whatever a ZFILE names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz/fuzz_line.h"
#include "zmodem/zmodem_protocol.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 3 || size > 65536) return 0;
    const uint8_t flags = data[0];
    fuzz::Pieces cut(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;

    static const fs::path scratch = fs::current_path();
    std::error_code ec;
    fs::remove_all(scratch / "dest", ec);
    fs::create_directory(scratch / "dest", ec);
    std::ofstream(scratch / "dest" / "README.TXT", std::ios::binary) << std::string(100, 'r');

    {
        fuzz::FuzzPort world;
        fuzz::ConfinedFiles files(scratch / "dest");
        world.state.dosFiles = &files;
        std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(world.port));
        QMX_FUZZ_CHECK(z != nullptr);
        if (flags & 1) z->SetOptions(opKeepPathIn);
        z->SetRecoverOption((flags & 2) != 0);
        z->SetFileMgmtOptions((flags & 4) != 0, (flags & 64) != 0, static_cast<uint8_t>((flags >> 3) & 7));
        z->SetDestDirectory("dest");
        fuzz::ReceiveToEnd(*z, world, data, size, cut, (flags & 128) != 0);
    }
    fuzz::CheckOnlyDestIn(scratch);
    return 0;
}
