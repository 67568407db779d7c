// Writes the seed corpora of the protocol fuzz targets from what our own senders put on the
// line: whole sessions between our own two sides on the simulated line (traced), and the
// ZFILE and YMODEM header blocks our transmitters build. Run from the repository top:
//     build/fuzz/fuzz/make_seeds fuzz/corpus
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "testing/test_entry.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "fuzz/make_seeds_zmodem.h"
#include "fuzz/seed_session.h"

namespace fs = std::filesystem;
using namespace qmx;
using Bytes = std::vector<uint8_t>;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS-DIRECTORY\n");
        return 2;
    }
    SetCorpusDirectory(argv[1]);
    // The headers carry file dates in local time: one zone, so that every machine writes the
    // same seeds and a stale one shows as a difference.
    setenv("TZ", "UTC", 1);
    tzset();
    // A directory of this run's own: two runs at once (two checkouts) must not share one.
    std::string scratch = (fs::temp_directory_path() / "qmx-make-seeds-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr) {
        std::perror("make_seeds: mkdtemp");
        return 1;
    }
    const fs::path dir = scratch;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "in");
    MakeFile(dir / "out" / "README.TXT", 300, 1);
    MakeFile(dir / "out" / "DATA.BIN", 1500, 2);
    MakeFile(dir / "out" / "EMPTY.DAT", 0, 3);

    // XMODEM in its four forms, then YMODEM and YMODEM-G batches: what the receiver gets.
    const struct { const char* name; uint8_t mode; bool use1K, useG, crc; } xmodes[] = {
        {"xmodem_checksum", 0, false, false, false}, {"xmodem_crc", 1, false, false, true},
        {"xmodem_1k", 2, true, false, true},        {"xmodem_1k_g", 3, true, true, true},
    };
    for (const auto& m : xmodes) {
        std::printf("%s\n", m.name);
        auto make = [&](PortObject& port) -> ProtocolObject* {
            auto* x = new XmodemProtocol(port, m.use1K, m.useG);
            x->checkKind = m.crc ? ckCrc16 : ckChecksum;
            return x;
        };
        const Session s = Run(dir, {"README.TXT"}, make, make, "README.TXT");
        Seed("xmodem_receive", m.name, {m.mode, 0x5A, 0x13}, s.toReceiver);
    }
    for (int g = 0; g < 2; ++g) {
        std::printf("ymodem%s\n", g ? "_g" : "");
        auto make = [&](PortObject& port) -> ProtocolObject* {
            return YmodemProtocol::Init(port, true, g == 1);
        };
        const Session s = Run(dir, {"README.TXT", "DATA.BIN", "EMPTY.DAT"}, make, make, "");
        Seed("xmodem_receive", g ? "ymodem_g_batch" : "ymodem_batch",
             {static_cast<uint8_t>(4 + g), 0x21, 0x07}, s.toReceiver);
        // The carrier lost in the middle of the second file.
        if (g == 0) Seed("xmodem_receive", "ymodem_cut_carrier_lost", {0x14, 0x33, 0x0B}, Head(s.toReceiver, 700));
    }

    MakeZmodemSeeds(dir);
    // Subpackets, ZFILE information and YMODEM headers straight from the senders' builders.
    {
        ProgramState state;
        ProgramState* previous = SwitchProgramState(&state);
        UseVirtualClock(8ull * 3600 * 1000000);
        PortObject port;  // never opened: the builders only fill buffers
                std::unique_ptr<YmodemProtocol> y(YmodemProtocol::Init(port, true, false));
        const struct { const char* name; const char* path; int32_t size; uint32_t date; bool full; } files[] = {
            {"plain", "C:\\DL\\README.TXT", 300, 0x5A8C6000u, false},
            {"no_date", "DATA.BIN", 1500, 0, false},
            {"full_path", "C:\\BBS\\FILES\\SUB\\ARCHIVE.ZIP", 123456789, 0x5A8C6000u, true},
        };
        for (const auto& f : files) {
            y->fileSize = f.size;
            y->fileDateTime = f.date;
            y->BuildHeader(f.full ? f.path : JustFilename(f.path));
            Seed("ymodem_header", f.name, {static_cast<uint8_t>((f.full ? 3 : 2) | (y->blockLength == 1024 ? 8 : 0))},
                 Bytes(y->headerBuffer, y->headerBuffer + y->blockLength));
        }
        Seed("ymodem_header", "end_of_batch", {0}, Bytes(128, 0));
        SwitchProgramState(previous);
    }
    fs::remove_all(dir);
    return 0;
}
