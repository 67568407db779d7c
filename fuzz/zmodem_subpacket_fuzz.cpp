// Feeds the ZMODEM data subpacket reader with line bytes through the port layer. Input: a
// flag byte (bit 0: CRC-32, bit 1: 8192-byte subpackets), two bytes that seed how the line
// cuts the rest into pieces, then the bytes of the line.
//
// Checked:
//   - a subpacket ends only with a frame end, a bad check, a subpacket too long or a cancel,
//     and never holds more than 8192 bytes (the most any sender uses, taken whatever the
//     reader's own block length);
//   - the same bytes give the same subpackets whether they arrive all at once or in pieces,
//     up to the first cancel;
//   - every good subpacket, sent again by the sender's escaping, reads back the same.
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

struct Packet {
    uint16_t status;
    std::vector<uint8_t> data;
    bool operator==(const Packet& o) const { return status == o.status && data == o.data; }
};

constexpr size_t kMaxPackets = 512;

bool GoodEnd(uint16_t s) { return s >= scGotCrcE && s <= scGotCrcG; }

uint8_t EndLetter(uint16_t s) {
    switch (s) {
        case scGotCrcE: return ZCRCE;
        case scGotCrcG: return ZCRCG;
        case scGotCrcQ: return ZCRCQ;
        default: return ZCRCW;
    }
}

std::unique_ptr<ZmodemProtocol> Reader(FuzzPort& world, bool crc32, bool big) {
    world.port.record->protocolActive = true;
    std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::InitCustom(world.port, big ? opZmodem8K : 0));
    QMX_FUZZ_CHECK(z != nullptr);
    if (big) z->SetBigSubpackets(true);
    z->crc32Active = crc32;
    z->dataCount = 0;
    z->reader.frameEndSeen = false;
    return z;
}

// Reads subpackets from whatever is waiting; false after a cancel.
bool Drain(ZmodemProtocol& z, std::vector<Packet>& packets) {
    size_t guard = 0;
    while (z.InputWaiting()) {
        QMX_FUZZ_CHECK(++guard < 1'000'000);
        const ZmodemRead got = z.ReadDataSubpacket(z.dataBuffer);
        const bool complete = IsSubpacketEnd(got);
        const uint16_t s = Program().status;
        QMX_FUZZ_CHECK(z.dataCount <= ZmodemProtocol::kBigBlockLength + 1);
        if (!complete) {
            QMX_FUZZ_CHECK(got == zrPending || got == zrCancel);
            if (got == zrCancel) {
                QMX_FUZZ_CHECK(s == scRemoteCancel);
                if (packets.size() < kMaxPackets) packets.push_back({s, {}});
                return false;
            }
            continue;
        }
        QMX_FUZZ_CHECK(GoodEnd(s) || s == scBadCheck || s == scLongPacket);
        Packet p{s, {}};
        if (GoodEnd(s)) {
            QMX_FUZZ_CHECK(z.dataCount <= ZmodemProtocol::kBigBlockLength);
            p.data.assign(z.dataBuffer, z.dataBuffer + z.dataCount);
        }
        if (packets.size() < kMaxPackets) packets.push_back(std::move(p));
        z.dataCount = 0;  // as the machines do before the next subpacket
        z.reader.frameEndSeen = false;
    }
    return true;
}

std::vector<Packet> ReadAll(const uint8_t* data, size_t size, uint32_t seed, bool crc32, bool big,
                            bool pieces) {
    FuzzPort world;
    std::unique_ptr<ZmodemProtocol> z = Reader(world, crc32, big);
    std::vector<Packet> packets;
    if (!pieces) {
        world.line.Arrive(data, size);
        Drain(*z, packets);
        return packets;
    }
    qmx::fuzz::Pieces cut(seed);
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(cut.Next(), size - at);
        world.line.Arrive(data + at, n);
        at += n;
        if (!Drain(*z, packets)) break;
    }
    return packets;
}

void RoundTrip(const Packet& p, bool crc32, bool big) {
    FuzzPort world;
    world.line.keepSent = true;
    // A subpacket longer than 1024 bytes is sent again by a sender with the 8K option.
    std::unique_ptr<ZmodemProtocol> out =
        Reader(world, crc32, big || p.data.size() > ZmodemProtocol::kBlockLength);
    std::unique_ptr<ZmodemProtocol> in = Reader(world, crc32, big);
    out->peerAcceptsCrc32 = crc32;
    out->dataCount = static_cast<uint16_t>(p.data.size());
    out->EscapeBlock(p.data.data(), out->dataCount);
    out->frameEnd = EndLetter(p.status);
    out->SendDataSubpacket();
    world.line.Arrive(world.line.tx.data(), world.line.tx.size());
    bool complete = false;
    while (!complete && in->InputWaiting()) complete = IsSubpacketEnd(in->ReadDataSubpacket(in->dataBuffer));
    QMX_FUZZ_CHECK(complete);
    QMX_FUZZ_CHECK(Program().status == p.status);
    QMX_FUZZ_CHECK(std::vector<uint8_t>(in->dataBuffer, in->dataBuffer + in->dataCount) == p.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 40000) return 0;
    const bool crc32 = (data[0] & 1) != 0;
    const bool big = (data[0] & 2) != 0;
    const uint32_t seed = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    const std::vector<Packet> whole = ReadAll(data, size, seed, crc32, big, false);
    const std::vector<Packet> cut = ReadAll(data, size, seed, crc32, big, true);
    size_t n = 0;
    while (n < whole.size() && n < cut.size()) {
        QMX_FUZZ_CHECK(whole[n] == cut[n]);
        if (whole[n].status == scRemoteCancel) break;
        ++n;
    }
    if (n == whole.size() || n == cut.size()) QMX_FUZZ_CHECK(whole.size() == cut.size());
    size_t trips = 0;
    for (const Packet& p : whole)
        if (GoodEnd(p.status) && trips++ < 4) RoundTrip(p, crc32, big);
    return 0;
}
