// Feeds the ZMODEM header reader with line bytes through the port layer. Input: two bytes
// that seed how the line cuts the rest into pieces, then the bytes of the line.
//
// Checked:
//   - the reader answers only "complete", "pending", a bad check, a cancel, or a frame end met
//     inside a binary header, and its state stays in range;
//   - the same bytes give the same headers whether they arrive all at once or in pieces (the
//     reader resumes between any two characters), up to the first cancel;
//   - every header read goes out again as a hex, a CRC-16 and a CRC-32 binary header that
//     reads back as the same type and data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/status_codes.h"
#include "fuzz/fuzz_line.h"
#include "zmodem/zmodem_protocol.h"

namespace {

using namespace qmx;
using qmx::fuzz::FuzzPort;

struct Event {
    ZmodemRead outcome;
    uint8_t type;
    uint8_t data[4];
    int32_t position;
    bool operator==(const Event& o) const {
        return outcome == o.outcome && type == o.type && data[0] == o.data[0] &&
               data[1] == o.data[1] && data[2] == o.data[2] && data[3] == o.data[3] &&
               position == o.position;
    }
};

constexpr size_t kMaxEvents = 4096;

// Reads headers from whatever is waiting; false after a cancel (the machines stop there).
bool Drain(ZmodemProtocol& z, std::vector<Event>& events) {
    size_t guard = 0;
    while (z.InputWaiting()) {
        QMX_FUZZ_CHECK(++guard < 1'000'000);
        const ZmodemRead got = z.ReadHeader();
        const uint16_t s = Program().status;
        QMX_FUZZ_CHECK(z.reader.headerState <= hsDone);
        if (got == zrPending) {
            QMX_FUZZ_CHECK(s == 0);
            continue;
        }
        // A frame-end escape inside a binary header is passed up as it stands (the header
        // goes on and its check decides); any other answer is a fault. The status word says
        // what the system is shown: nothing for a header, else the code of what was met.
        const bool frameEnd = IsFrameEnd(got);
        if (frameEnd) {
            QMX_FUZZ_CHECK(z.reader.headerState == hsBin16 || z.reader.headerState == hsBin32);
            QMX_FUZZ_CHECK(s >= scGotCrcE && s <= scGotCrcG);
        }
        if (got != zrHeader && got != zrBadCheck && got != zrCancel && !frameEnd) {
            std::fprintf(stderr, "header reader answered %u\n", got);
            qmx::fuzz::Fail("an answer outside complete, pending, bad check and cancel");
        }
        Event e{got, 0, {0, 0, 0, 0}, 0};
        if (got == zrHeader) {
            QMX_FUZZ_CHECK(s == 0 && z.reader.headerState == hsDone);
            e.type = z.reader.rxType;
            for (int i = 0; i < 4; ++i) e.data[i] = z.reader.rxHeader[i];
            e.position = z.remotePosition;
            z.reader.headerState = hsSeekPad;  // as the machines do after taking a header
        } else if (got == zrBadCheck) {
            QMX_FUZZ_CHECK(s == scBadCheck && z.reader.headerState == hsSeekPad);
        } else if (got == zrCancel) {
            QMX_FUZZ_CHECK(s == scRemoteCancel);
        }
        if (events.size() < kMaxEvents) events.push_back(e);
        if (got == zrCancel) return false;
    }
    return true;
}

std::vector<Event> ReadAll(const uint8_t* data, size_t size, uint32_t seed, bool pieces) {
    FuzzPort world;
    world.port.record->protocolActive = true;
    std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(world.port));
    QMX_FUZZ_CHECK(z != nullptr);
    std::vector<Event> events;
    if (!pieces) {
        world.line.Arrive(data, size);
        Drain(*z, events);
        return events;
    }
    qmx::fuzz::Pieces cut(seed);
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(cut.Next(), size - at);
        world.line.Arrive(data + at, n);
        at += n;
        if (!Drain(*z, events)) break;
    }
    return events;
}

// Sends the header in the three forms and reads each back.
void RoundTrip(const Event& e) {
    FuzzPort world;
    world.port.record->protocolActive = true;
    world.line.keepSent = true;
    std::unique_ptr<ZmodemProtocol> out(ZmodemProtocol::Init(world.port));
    std::unique_ptr<ZmodemProtocol> in(ZmodemProtocol::Init(world.port));
    QMX_FUZZ_CHECK(out != nullptr && in != nullptr);
    for (int form = 0; form < 3; ++form) {
        world.line.tx.clear();
        for (int i = 0; i < 4; ++i) out->txHeader[i] = e.data[i];
        if (form == 0) {
            out->SendHexHeader(e.type);
        } else {
            out->peerAcceptsCrc32 = form == 2;
            out->SendBinaryHeader(e.type);
        }
        world.line.Arrive(world.line.tx.data(), world.line.tx.size());
        in->reader.headerState = hsSeekPad;
        bool complete = false;
        while (!complete && in->InputWaiting()) complete = in->ReadHeader() == zrHeader;
        QMX_FUZZ_CHECK(complete);
        QMX_FUZZ_CHECK(in->reader.rxType == e.type);
        for (int i = 0; i < 4; ++i) QMX_FUZZ_CHECK(in->reader.rxHeader[i] == e.data[i]);
        world.port.PurgeInput();
        in->DropInput();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    const uint32_t seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    const std::vector<Event> whole = ReadAll(data, size, seed, false);
    const std::vector<Event> cut = ReadAll(data, size, seed, true);
    // Up to the first cancel both must agree; the whole read may not stop exactly where the
    // cut one did after it.
    size_t n = 0;
    while (n < whole.size() && n < cut.size()) {
        QMX_FUZZ_CHECK(whole[n] == cut[n]);
        if (whole[n].outcome == zrCancel) break;
        ++n;
    }
    if (n == whole.size() || n == cut.size()) QMX_FUZZ_CHECK(whole.size() == cut.size());
    size_t trips = 0;
    for (const Event& e : whole) {
        if (e.outcome == zrHeader && trips++ < 8) RoundTrip(e);
    }
    return 0;
}
