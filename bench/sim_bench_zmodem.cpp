// The ZMODEM half of the simulated-line bench (see sim_line_bench.cpp).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_protocol.h"

using namespace qmx;

ProtocolObject* BuildZmodem(PortObject& port, bool big) {
    ZmodemProtocol* z = ZmodemProtocol::InitCustom(port, big ? opZmodem8K : 0);
    if (z != nullptr && big) z->SetBigSubpackets(true);
    return z;
}

// The sender escapes as for a receiver that asks for every control character escaped
// (ESCCTL in its ZRINIT, which our receiver never sets): called after each of its steps, as
// the ZRINIT would set it again.
void ZmodemEscapeControls(ProtocolObject& p) { static_cast<ZmodemProtocol&>(p).escapeSet = zsControls; }

// Wire bytes the payload needs at best, in blocks of `block` bytes.
double ZmodemIdealWire(const std::vector<uint8_t>& data, size_t block, bool controls) {
    const ZdleEscapeSet set = controls ? zsControls : zsUsual;
    std::vector<uint8_t> out(2 * block + 16);
    uint8_t last = 0;
    double wire = 0;
    for (size_t at = 0; at < data.size(); at += block) {
        size_t n = std::min(block, data.size() - at);
        uint32_t check = 0xFFFFFFFFu;
        wire += static_cast<double>(ZdleEscapeBlock(data.data() + at, n, out.data(), last, check,
                                                    true, set));
        wire += 2;  // ZDLE and the frame end
        check = ~check;
        for (int i = 0; i < 4; ++i) {
            uint8_t* end =
                ZdleEscapeByte(static_cast<uint8_t>(check >> (8 * i)), last, out.data(), set);
            wire += static_cast<double>(end - out.data());
        }
    }
    return wire;
}

