// Drives the ZMODEM reader object alone: no port, no protocol object, no status word. Its
// input comes through its fill hook, its reports go to a list. Input: a flag byte (bit 0:
// start reading a subpacket rather than a header; bit 1: that subpacket has a CRC-32), two
// bytes that seed how the rest is cut into pieces, then the bytes of the line. It reads as a
// receiving machine would: headers, and after a ZDATA, ZFILE or ZSINIT its subpackets up to a
// frame end that ends the frame or a failed one.
//
// Checked:
//   - each read answers only what its reader may (a header reader never a subpacket's end or
//     one too long, a subpacket reader never a header), and never holds more than 8192 bytes;
//   - what is reported and what is answered agree: a bad check, a subpacket too long and a
//     cancel are each reported at the read that answers them, with their code, and no other
//     read reports anything;
//   - the same bytes give the same answers, headers and subpackets whether they arrive all at
//     once or in pieces, up to the first cancel;
//   - every good subpacket, escaped again as a sender escapes it, reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/control_chars.h"
#include "common/status_codes.h"
#include "fuzz/fuzz_line.h"
#include "zmodem/zmodem_reader.h"

namespace {

using namespace qmx;

constexpr size_t kMaxEvents = 1024;

// The line as the reader's fill hook sees it: `arrived` of `data` is there to take.
struct Source {
    const uint8_t* data = nullptr;
    size_t arrived = 0;
    size_t taken = 0;
    std::vector<uint16_t> reports;
};

uint16_t Fill(void* owner, uint8_t* buffer, uint16_t room) {
    Source& s = *static_cast<Source*>(owner);
    QMX_FUZZ_CHECK(room == ZmodemReader::kInputBufferSize);
    size_t n = s.arrived - s.taken;
    if (n > room) n = room;
    std::memcpy(buffer, s.data + s.taken, n);
    s.taken += n;
    return static_cast<uint16_t>(n);
}

void Report(void* owner, uint16_t code) { static_cast<Source*>(owner)->reports.push_back(code); }

struct Event {
    ZmodemRead outcome;
    bool crc32;
    uint8_t type;
    uint8_t data[4];
    std::vector<uint8_t> payload;
    bool operator==(const Event& o) const {
        return outcome == o.outcome && crc32 == o.crc32 && type == o.type && data[0] == o.data[0] &&
               data[1] == o.data[1] && data[2] == o.data[2] && data[3] == o.data[3] &&
               payload == o.payload;
    }
};

// One reader and the machine around it.
struct Run {
    explicit Run(bool subpacketFirst, bool crc32) : crc32Active(crc32), inSubpacket(subpacketFirst) {
        reader.Attach(&source, Fill, Report, input.data());
    }

    // Reads from what has arrived; false after a cancel.
    bool Drain() {
        size_t guard = 0;
        while (reader.InputWaiting()) {
            QMX_FUZZ_CHECK(++guard < 1'000'000);
            const size_t reportsBefore = source.reports.size();
            const ZmodemRead got = inSubpacket ? Subpacket() : Header();
            const size_t reports = source.reports.size() - reportsBefore;
            const uint16_t last = reports > 0 ? source.reports.back() : 0;
            switch (got) {
                case zrBadCheck: QMX_FUZZ_CHECK(reports == 1 && last == kReportedClass + scBadCheck); break;
                case zrLongPacket: QMX_FUZZ_CHECK(reports == 1 && last == kReportedClass + scLongPacket); break;
                case zrCancel:
                    // Both digits of a hex byte may be the fifth CAN and more.
                    QMX_FUZZ_CHECK(reports >= 1 && reports <= 2);
                    for (size_t i = reportsBefore; i < source.reports.size(); ++i)
                        QMX_FUZZ_CHECK(source.reports[i] == scRemoteCancel);
                    break;
                default: QMX_FUZZ_CHECK(reports == 0); break;
            }
            if (got == zrCancel) {
                Record({got, crc32Active, 0, {0, 0, 0, 0}, {}});
                return false;
            }
        }
        return true;
    }

    ZmodemRead Header() {
        const ZmodemRead got = reader.ReadHeader();
        QMX_FUZZ_CHECK(reader.headerState <= hsDone);
        QMX_FUZZ_CHECK(got != zrLongPacket && got != zrTimeout);
        if (IsFrameEnd(got)) {
            // A frame end inside a binary header: the header goes on.
            QMX_FUZZ_CHECK(reader.headerState == hsBin16 || reader.headerState == hsBin32);
            Record({got, crc32Active, 0, {0, 0, 0, 0}, {}});
        } else if (got == zrBadCheck) {
            QMX_FUZZ_CHECK(reader.headerState == hsSeekPad);
            Record({got, crc32Active, 0, {0, 0, 0, 0}, {}});
        } else if (got == zrHeader) {
            QMX_FUZZ_CHECK(reader.headerState == hsDone);
            Event e{got, crc32Active, reader.rxType, {0, 0, 0, 0}, {}};
            std::memcpy(e.data, reader.rxHeader, 4);
            Record(std::move(e));
            reader.headerState = hsSeekPad;  // as the machines do after taking a header
            if (reader.rxType == ZDATA || reader.rxType == ZFILE || reader.rxType == ZSINIT) {
                inSubpacket = true;
                count = 0;
                reader.frameEndSeen = false;
            }
        } else {
            QMX_FUZZ_CHECK(got == zrPending || got == zrCancel);
        }
        return got;
    }

    ZmodemRead Subpacket() {
        const ZmodemRead got = reader.ReadSubpacket(buffer.data(), count);
        QMX_FUZZ_CHECK(got != zrHeader && got != zrTimeout);
        QMX_FUZZ_CHECK(count <= ZmodemReader::kLargestSubpacket + 1);
        if (got == zrPending) {
            QMX_FUZZ_CHECK(reader.lastFrameEnd == 0 || (reader.lastFrameEnd >= ZCRCE && reader.lastFrameEnd <= ZCRCW));
            QMX_FUZZ_CHECK(reader.tookInput || reader.lastFrameEnd == 0);
            return got;
        }
        if (!IsSubpacketEnd(got)) return got;
        Event e{got, crc32Active, 0, {0, 0, 0, 0}, {}};
        if (IsFrameEnd(got)) {
            QMX_FUZZ_CHECK(count <= ZmodemReader::kLargestSubpacket);
            e.payload.assign(buffer.begin(), buffer.begin() + count);
        }
        Record(std::move(e));
        // As the receiving machine: ZCRCG and ZCRCQ go on with the next subpacket, the
        // others wait for a header.
        count = 0;
        reader.frameEndSeen = false;
        if (got != zrCrcG && got != zrCrcQ) inSubpacket = false;
        return got;
    }

    void Record(Event e) {
        if (events.size() < kMaxEvents) events.push_back(std::move(e));
    }

    Source source;
    uint32_t check = 0;
    bool crc32Active;
    std::vector<uint8_t> input = std::vector<uint8_t>(ZmodemReader::kInputBufferSize);
    // Exactly the largest subpacket: a write past it is a finding of the sanitizer.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(ZmodemReader::kLargestSubpacket);
    ZmodemReader reader{check, crc32Active};
    bool inSubpacket;
    uint16_t count = 0;
    std::vector<Event> events;
};

std::vector<Event> ReadAll(const uint8_t* data, size_t size, uint8_t flags, uint32_t seed, bool pieces) {
    Run run((flags & 1) != 0, (flags & 2) != 0);
    run.source.data = data;
    if (!pieces) {
        run.source.arrived = size;
        run.Drain();
        return run.events;
    }
    qmx::fuzz::Pieces cut(seed);
    while (run.source.arrived < size) {
        run.source.arrived += std::min(cut.Next(), size - run.source.arrived);
        if (!run.Drain()) break;
    }
    return run.events;
}

// The subpacket as a sender puts it on the line: escaped data, ZDLE and the frame end, the
// escaped check.
std::vector<uint8_t> Escaped(const Event& e) {
    static const uint8_t kLetters[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
    const uint8_t letter = kLetters[e.outcome - zrCrcE];
    std::vector<uint8_t> wire(2 * e.payload.size() + 16);
    uint8_t last = 0;
    uint32_t check = e.crc32 ? 0xFFFFFFFFu : 0;
    size_t n = ZdleEscapeBlock(e.payload.data(), e.payload.size(), wire.data(), last, check, e.crc32);
    wire[n++] = ZDLE;
    wire[n++] = letter;
    uint8_t* out = wire.data() + n;
    if (e.crc32) {
        check = ~ZmodemCrc32Step(letter, check);
        for (int i = 0; i < 4; ++i) out = ZdleEscapeByte(static_cast<uint8_t>(check >> (8 * i)), last, out);
    } else {
        uint16_t crc = ZmodemCrc16Step(letter, static_cast<uint16_t>(check));
        crc = ZmodemCrc16Step(0, ZmodemCrc16Step(0, crc));
        out = ZdleEscapeByte(static_cast<uint8_t>(crc >> 8), last, out);
        out = ZdleEscapeByte(static_cast<uint8_t>(crc), last, out);
    }
    wire.resize(static_cast<size_t>(out - wire.data()));
    return wire;
}

void RoundTrip(const Event& e) {
    const std::vector<uint8_t> wire = Escaped(e);
    Run run(true, e.crc32);
    run.source.data = wire.data();
    run.source.arrived = wire.size();
    run.Drain();
    QMX_FUZZ_CHECK(run.events.size() == 1);
    QMX_FUZZ_CHECK(run.events[0] == e);
    QMX_FUZZ_CHECK(run.source.reports.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 40000) return 0;
    const uint8_t flags = data[0];
    const uint32_t seed = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    const std::vector<Event> whole = ReadAll(data, size, flags, seed, false);
    const std::vector<Event> cut = ReadAll(data, size, flags, seed, true);
    size_t n = 0;
    while (n < whole.size() && n < cut.size()) {
        QMX_FUZZ_CHECK(whole[n] == cut[n]);
        if (whole[n].outcome == zrCancel) break;
        ++n;
    }
    if (n == whole.size() || n == cut.size()) QMX_FUZZ_CHECK(whole.size() == cut.size());
    size_t trips = 0;
    for (const Event& e : whole)
        if (IsFrameEnd(e.outcome) && e.type == 0 && !e.payload.empty() && trips++ < 4) RoundTrip(e);
    return 0;
}
