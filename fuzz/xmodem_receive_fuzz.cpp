// Feeds an XMODEM or YMODEM receiver with line bytes through the port layer, one piece per
// idle step, on the virtual clock. Input: a mode byte (bits 0-2: 0 checksum, 1 CRC-16, 2 1K,
// 3 1K-G, 4 YMODEM, 5 YMODEM-G; bit 3: keep the sender's path), two bytes that seed how the
// line cuts the rest into pieces, then the bytes of the line.
//
// Checked: the receiver always comes to its end (no hang, the line going quiet is a time-out
// like any other), its file is closed and its buffers released by then, and nothing is ever
// created outside the destination directory, whatever a header names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/status_codes.h"
#include "fuzz/fuzz_line.h"
#include "platform/clock.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 3 || size > 65536) return 0;
    const unsigned mode = data[0] & 7;
    if (mode > 5) return 0;
    const bool keepPath = (data[0] & 8) != 0;
    fuzz::Pieces cut(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;

    // Everything the receiver may create lies below "dest" of the scratch directory the
    // target runs in; "dest" is emptied for every input.
    static const fs::path scratch = fs::current_path();
    std::error_code ec;
    fs::remove_all(scratch / "dest", ec);
    fs::create_directory(scratch / "dest", ec);

    {
        fuzz::FuzzPort world;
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

        p->PrepareReceive();
        size_t at = 0;
        bool done = Program().status != 0;
        uint64_t steps = 0;
        uint64_t quietMicros = 0;
        while (!done) {
            QMX_FUZZ_CHECK(++steps < 5'000'000);
            const StepResult r = p->ReceiveStep();
            if (r == srDone) break;
            if (r != srIdle) continue;
            if (at < size) {
                const size_t n = std::min(cut.Next(), size - at);
                world.line.Arrive(data + at, n);
                at += n;
                AdvanceVirtualClock(1000 * n);  // about 9600 bps
            } else {
                // The line has gone quiet: every wait must run out in bounded time.
                AdvanceVirtualClock(250'000);
                quietMicros += 250'000;
                QMX_FUZZ_CHECK(quietMicros < 6ull * 3600 * 1000000);
            }
        }
        QMX_FUZZ_CHECK(!p->fileOpen && p->workBuffer == nullptr);
    }

    for (const fs::directory_entry& e : fs::directory_iterator(scratch, ec)) {
        const std::string name = e.path().filename().string();
        // Crash inputs that libFuzzer itself saves are the only other things here.
        if (name != "dest" && name.rfind("crash-", 0) != 0 && name.rfind("leak-", 0) != 0 &&
            name.rfind("timeout-", 0) != 0 && name.rfind("oom-", 0) != 0 &&
            name.rfind("slow-unit-", 0) != 0)
            fuzz::Fail("a file was created outside the destination");
    }
    return 0;
}
