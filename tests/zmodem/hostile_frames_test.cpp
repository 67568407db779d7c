// The frame readers fed what a hostile or noisy line gives, cut where it hurts most: after a
// flow-control character that ends what has arrived so far. The reader must go on as if the
// line had delivered everything at once (found by the header fuzz target; the input is kept in
// fuzz/corpus/zmodem_header/regress_xoff_after_zdle).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "support/memory_port.h"
#include "testing/test_entry.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using test::MemoryPort;
using Bytes = std::vector<uint8_t>;

class HostileFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClock(10ull * 3600 * 1000000);
        Program().status = 0;
        tx.reset(ZmodemProtocol::Init(txPort));
        rx.reset(ZmodemProtocol::Init(rxPort));
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(rx, nullptr);
        txPort.rec.protocolActive = true;
        rxPort.rec.protocolActive = true;
    }
    void TearDown() override { UseHostClock(); }

    // A header as our sender puts it on the line.
    Bytes Header(bool hex, uint8_t type, const Bytes& data) {
        for (int i = 0; i < 4; ++i) tx->txHeader[i] = data[i];
        txPort.sent.clear();
        if (hex) {
            tx->SendHexHeader(type);
        } else {
            tx->SendBinaryHeader(type);
        }
        return txPort.sent;
    }

    // Lets `first` arrive and reads, then the rest and reads on; what the last read found.
    ZmodemRead ReadCut(const Bytes& first, const Bytes& rest) {
        rxPort.Arrive(first);
        ZmodemRead got = rx->ReadHeader();
        if (got != zrPending) return got;
        rxPort.Arrive(rest);
        for (int guard = 0; guard < 1000 && rxPort.HasInput(); ++guard) {
            got = rx->ReadHeader();
            if (got != zrPending) break;
        }
        return got;
    }

    MemoryPort txPort, rxPort;
    std::unique_ptr<ZmodemProtocol> tx, rx;
};

// XON or XOFF inside the lead-in of a header, where the characters that have arrived end: the
// header must still be read, as when the line delivers it at once.
TEST_F(HostileFramesTest, FlowControlAtTheEndOfWhatArrivedInsideTheLeadIn) {
    struct Case {
        const char* name;
        bool hex;
        size_t at;  // the flow-control character goes before this byte of the header
        uint8_t flow;
    };
    const Case cases[] = {
        {"hex, XOFF after ZDLE", true, 3, kXoff},
        {"hex, XON after ZDLE", true, 3, kXon},
        {"hex, XON between the pads", true, 1, kXon},
        {"hex, XOFF after the pads", true, 2, kXoff},
        {"binary, XOFF after ZDLE", false, 2, kXoff},
        {"binary, XON after the pad", false, 1, kXon},
    };
    const Bytes data = {0x10, 0x20, 0x30, 0x40};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Bytes header = Header(c.hex, ZDATA, data);
        Bytes first(header.begin(), header.begin() + static_cast<long>(c.at));
        first.push_back(c.flow);
        const Bytes rest(header.begin() + static_cast<long>(c.at), header.end());
        EXPECT_EQ(ReadCut(first, rest), zrHeader);
        EXPECT_EQ(rx->reader.rxType, ZDATA);
        EXPECT_EQ(Bytes(rx->reader.rxHeader, rx->reader.rxHeader + 4), data);
    }
}

// A run of CAN with an XON in it is still five CAN in a row when the XON ends what arrived.
TEST_F(HostileFramesTest, CancelRunInterruptedByXonAtTheEndOfWhatArrived) {
    const Bytes first = {kCan, kCan, kXon};
    const Bytes rest = {kCan, kCan, kCan};
    EXPECT_EQ(ReadCut(first, rest), zrCancel);
    EXPECT_EQ(Program().status, scRemoteCancel);
}

}  // namespace
}  // namespace qmx
