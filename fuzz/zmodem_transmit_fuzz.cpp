// Feeds a ZMODEM sender with what a hostile receiver might send (ZRINIT, ZRPOS, ZACK, ZSKIP,
// ZNAK and the rest, in any order and value), through the port layer a piece per idle step
// on the virtual clock. Input: an option byte (bits 0-2: the file's size in 1500-byte steps;
// bit 3: 8K subpackets; bit 4: ask the receiver to resume; bit 7: the carrier drops when the
// bytes run out, else the line goes quiet), two bytes that seed how the line cuts the rest
// into pieces, then the receiver's bytes.
//
// Checked: the sender always comes to its end, within a bounded number of steps and of
// virtual time after the bytes run out, its file closed and its buffer released, and what
// it sends stays bounded by what the receiver asked for.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_line.h"
#include "testing/test_entry.h"
#include "zmodem/zmodem_protocol.h"

namespace fs = std::filesystem;

namespace {

int& Offered() {
    static int n = 0;
    return n;
}

// One file, then the end of the batch.
bool NextOnce(qmx::ProtocolObject&, std::string& name) {
    if (Offered()++ > 0) return false;
    name = "SRC.BIN";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 3 || size > 65536) return 0;
    const uint8_t flags = data[0];
    fuzz::Pieces cut(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;

    const size_t fileBytes = 1500u * (flags & 7);
    {
        std::ofstream src(fs::current_path() / "SRC.BIN", std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < fileBytes; ++i) src.put(static_cast<char>(i * 7 + (i >> 8)));
    }
    Offered() = 0;
    {
        fuzz::FuzzPort world;
        std::unique_ptr<ZmodemProtocol> z(
            ZmodemProtocol::InitCustom(world.port, (flags & 8) != 0 ? opZmodem8K : 0));
        QMX_FUZZ_CHECK(z != nullptr);
        z->SetBigSubpackets((flags & 8) != 0);
        z->SetRecoverOption((flags & 16) != 0);
        z->SetNextFileHook(NextOnce);
        z->PrepareTransmit();
        size_t at = 0;
        uint64_t steps = 0;
        uint64_t quietMicros = 0;
        bool done = false;
        while (!done) {
            QMX_FUZZ_CHECK(++steps < 5'000'000);
            const StepResult r = z->TransmitStep();
            done = r == srDone;
            if (r == srWorking) continue;
            if (at < size) {
                const size_t n = std::min(cut.Next(), size - at);
                world.line.Arrive(data + at, n);
                at += n;
                AdvanceVirtualClock(1000 * n);
            } else {
                if ((flags & 128) != 0) world.line.carrier = false;
                AdvanceVirtualClock(250'000);
                quietMicros += 250'000;
                QMX_FUZZ_CHECK(quietMicros < 6ull * 3600 * 1000000);
            }
        }
        QMX_FUZZ_CHECK(!z->fileOpen && z->workBuffer == nullptr);
        // Every resend answers a header of at least 5 bytes that asked for it (or a time-out
        // of the bounded waits): the file at most twice over per request, and some more for
        // the headers and the waits that ran out.
        const size_t requests = size / 5 + 64;
        QMX_FUZZ_CHECK(world.line.sentCount <= (2 * fileBytes + 8192 + 64) * requests);
    }
    return 0;
}
