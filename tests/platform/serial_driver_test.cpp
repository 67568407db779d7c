// The driver's interrupt-14h answers, function by function, checked over the simulated line.
#include "platform/serial_driver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "testing/sim_line.h"
#include "serial_test_support.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

using namespace serialtest;

// The driver and the clock are process-wide, so both are reset before and after each test. A port
// left open or a clock left virtual would otherwise leak into the next test.
class SerialDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSerialDriver();
        UseVirtualClock(1'000'000);
    }
    void TearDown() override {
        ResetSerialDriver();
        UseHostClock();
    }
    // Joins ports 0 and 1 with a line of `config` and opens both ends. The returned line is for
    // tests that act on the line itself, such as dropping its carrier.
    SimLine& Connect(SimLineConfig config = {}) {
        SimLine& line = ConnectSimulated(0, 1, config);
        EXPECT_TRUE(Open(0));
        EXPECT_TRUE(Open(1));
        return line;
    }
    // Services the ports once, after the whole step. A test that needs the line to refill from the
    // ring on the way has to call this in many small steps.
    void Advance(uint64_t micros) {
        AdvanceVirtualClock(micros);
        ServiceVirtualTimePorts();
    }
};

TEST_F(SerialDriverTest, PortsNotOpenOrNotOursLeaveTheRegistersAlone) {
    // This test connects and opens nothing, so port 2 stands for a port that is not open. Function
    // 0x04 is left out of the loop because it is the call that opens a port; it is tried
    // separately below.
    for (uint16_t port : {uint16_t{2}, uint16_t{36}, uint16_t{0xFFFF}}) {
        for (uint8_t function : {0x00, 0x01, 0x02, 0x03, 0x08, 0x0B, 0x1B}) {
            FossilRegisters r;
            r.ax = static_cast<uint16_t>((function << 8) | 0x5A);
            r.bx = 0x1234;
            r.dx = port;
            Interrupt14(r);
            EXPECT_EQ(r.ax, (function << 8) | 0x5A) << "port " << port << " fn " << int(function);
            EXPECT_EQ(r.bx, 0x1234);
        }
    }
    FossilRegisters init;
    init.ax = 0x0400;
    init.dx = 36;
    Interrupt14(init);
    EXPECT_NE(init.ax, 0x1954);
}

TEST_F(SerialDriverTest, InitialiseAnswersTheSignatureAndInfoReportsTheRings) {
    ConnectSimulated(0, 1, SimLineConfig{});
    FossilRegisters r;
    r.ax = 0x0400;
    r.dx = 0;
    Interrupt14(r);
    EXPECT_EQ(r.ax, 0x1954);
    EXPECT_EQ(r.bx & 0xFF, 0x1B) << "highest function";
    // The assignment yields `r` itself, so the call writes its answer into `r` and the next line
    // can check it.
    Interrupt14(r = FossilRegisters{0x0400, 0, 0, 0});
    EXPECT_EQ(r.ax, 0x1954) << "a second initialise of an open port answers too";

    Info info = ReadInfo(0);
    EXPECT_EQ(info.ax, 19);
    EXPECT_EQ(info.rxSize, kDefaultRingBytes);
    EXPECT_EQ(info.txSize, kDefaultRingBytes);
    EXPECT_EQ(info.rxFree, kDefaultRingBytes);
    EXPECT_EQ(info.txFree, kDefaultRingBytes);
    EXPECT_EQ(info.params >> 5, 1) << "the simulated line has no rate code";
    // Ten line bits go with each character: 11520 x 10 = 115200. The three-bit rate code checked
    // above does not carry this value.
    EXPECT_EQ(LineRate(0), 115200) << "11520 characters a second";

    // A short buffer gets only what it asks for.
    uint8_t block[19];
    // The 0xEE fill shows where the copy stops. CX allows 10 of the 19 bytes, so AX answers 10 and
    // byte 10 keeps its fill, while byte 0 still gives the full length of 19.
    std::memset(block, 0xEE, sizeof block);
    FossilRegisters shortInfo;
    shortInfo.ax = 0x1B00;
    shortInfo.cx = 10;
    shortInfo.buffer = block;
    Interrupt14(shortInfo);
    EXPECT_EQ(shortInfo.ax, 10);
    EXPECT_EQ(block[0], 19);
    EXPECT_EQ(block[10], 0xEE);
}

TEST_F(SerialDriverTest, RingSizesCanBeSetAndFreeCountsFollowTheRings) {
    SetRingSizes(1000, 2000);
    SimLineConfig config;
    config.aToB.charsPerSecond = 100;
    config.aToB.lineBufferBytes = 10;
    Connect(config);
    Info info = ReadInfo(0);
    EXPECT_EQ(info.rxSize, 1000);
    EXPECT_EQ(info.txSize, 2000);
    WriteAll(0, std::vector<uint8_t>(500, 1));
    info = ReadInfo(0);
    EXPECT_EQ(info.txFree, 2000 - 490) << "the line buffer took 10 of 500";

    // 200 characters at 100 a second; the line refills from the ring as it drains.
    for (int i = 0; i < 2000; ++i) Advance(1000);
    // The 2000 steps of 1 ms make 2 s, so 200 of the 500 bytes have crossed and the other 300 are
    // still on the sending side.
    info = ReadInfo(1);
    EXPECT_EQ(info.rxFree, 1000 - 200);
}

TEST_F(SerialDriverTest, CharacterCallsMoveBytesAndReportStatus) {
    SimLineConfig config;
    // Rate 0 means no character time, which is why advancing by 1 us is enough for both characters
    // to arrive.
    config.aToB.charsPerSecond = 0;
    Connect(config);
    FossilRegisters r = Call(1, 0x02);
    EXPECT_EQ(r.ah() & 0x07, 0x07) << "receive with nothing there fails as a time-out";

    EXPECT_EQ(Call(0, 0x03).ah() & 0x60, 0x60) << "room to send and nothing waiting";
    r = Call(0, 0x01, 'Q');
    EXPECT_NE(r.ax, 0);
    EXPECT_NE(r.ah() & 0x07, 0x07);
    // The two transmit calls answer differently. Function 0x01 returns a status whose low three AH
    // bits are all set on failure, while 0x0B returns 1 in AX when it took the character.
    r = Call(0, 0x0B, 'R');
    EXPECT_EQ(r.ax, 1);
    Advance(1);
    // Asking for the status takes nothing from the ring: both characters are still there for the
    // receives that follow.
    FossilRegisters status = Call(1, 0x03);
    EXPECT_EQ(status.ah() & 0x01, 0x01);
    EXPECT_EQ(status.al() & 0x88, 0x88) << "carrier and the always-set bit";
    EXPECT_EQ(Call(1, 0x02).ax, 'Q') << "AH 0 with the character in AL";
    EXPECT_EQ(Call(1, 0x02).ax, 'R');
    EXPECT_EQ(Call(1, 0x03).ah() & 0x01, 0);
}

TEST_F(SerialDriverTest, NonWaitingTransmitRefusesAFullRingAndWaitingTransmitPushes) {
    SimLineConfig config;
    config.txRingBytes = 16;
    config.rxRingBytes = 16;
    config.aToB.charsPerSecond = 1000;
    config.aToB.lineBufferBytes = 8;
    Connect(config);
    // The clock stands still during this loop, so nothing drains and the count is exactly what
    // fits: 8 in the line buffer and 16 in the ring. The cap of 100 ends the loop if the driver
    // never refuses.
    int accepted = 0;
    while (Call(0, 0x0B, 'x').ax == 1 && accepted < 100) ++accepted;
    EXPECT_EQ(accepted, 16 + 8) << "the ring and the line buffer";
    EXPECT_EQ(Call(0, 0x03).ah() & 0x20, 0) << "no room to send";

    // The waiting form pushes: time passes on the line until a byte has gone.
    uint64_t before = ClockMicros();
    // The call moves the virtual clock itself while it waits for room. At 1000 characters a second
    // that takes at least 1000 us.
    FossilRegisters r = Call(0, 0x01, 'y');
    EXPECT_NE(r.ah() & 0x07, 0x07);
    EXPECT_GE(ClockMicros() - before, 1000u) << "one character time at least";
}

TEST_F(SerialDriverTest, WaitingTransmitFailsAfterAMinuteOfNoProgressAndDropsTheCarrier) {
    SimLineConfig config;
    config.txRingBytes = 16;
    config.rxRingBytes = 16;
    config.aToB.charsPerSecond = 0;
    config.aToB.lineBufferBytes = 8;
    Connect(config);
    // Port B never reads: its ring, the line and A's ring fill up.
    FossilRegisters r;
    int written = 0;
    uint64_t before = ClockMicros();
    for (; written < 100; ++written) {
        r = Call(0, 0x01, 'z');
        if ((r.ah() & 0x07) == 0x07) break;
    }
    EXPECT_EQ(written, 16 + 8 + 16);
    EXPECT_GE(ClockMicros() - before, 60'000'000u);
    EXPECT_LT(ClockMicros() - before, 61'000'000u);
    EXPECT_FALSE(Carrier(0) && Call(0, 0x03).ah() == 0) << "line counted as lost";
    EXPECT_FALSE((Call(0, 0x03).al() & 0x80) != 0);
}

TEST_F(SerialDriverTest, PurgesDropTheRings) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 0;
    config.bToA.charsPerSecond = 10;  // slow: B's bytes sit in its ring and the line
    config.bToA.lineBufferBytes = 4;
    Connect(config);
    WriteAll(0, {1, 2, 3});
    Advance(1);
    ASSERT_TRUE(HasInput(1));
    // Function 0x0A empties the receive ring; 0x09, used below, empties the transmit ring.
    Call(1, 0x0A);
    EXPECT_FALSE(HasInput(1));

    WriteAll(1, std::vector<uint8_t>(50, 9));
    EXPECT_LT(ReadInfo(1).txFree, ReadInfo(1).txSize);
    Call(1, 0x09);
    EXPECT_EQ(ReadInfo(1).txFree, ReadInfo(1).txSize);
    // Ten seconds at 10 characters a second is time enough for 100, so bytes left in the 4-byte
    // line buffer would turn up at A. The purge has to reach that buffer as well as the ring.
    Advance(10'000'000);
    std::vector<uint8_t> got;
    ReadAvailable(0, got, 100);
    EXPECT_LE(got.size(), 1u) << "at most the byte already on the wire";
}

TEST_F(SerialDriverTest, SetLineParametersAnswersWithTheStatus) {
    Connect();
    FossilRegisters r = Call(0, 0x00, 0xE3);  // 9600 8N1
    EXPECT_NE(r.ax, 0x00E3);
    EXPECT_EQ(r.al() & 0x80, 0x80);
    // 0xE3 asks for rate code 7 with framing bits 0x03. The framing is kept but the rate code
    // stays 1, so the answer is 0x23.
    EXPECT_EQ(ReadInfo(0).params, (1 << 5) | 0x03) << "a line without a rate keeps code 1";
}

TEST_F(SerialDriverTest, WaitUntilSentAndCloseDeliverEverything) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 1000;
    Connect(config);
    std::vector<uint8_t> data(300);
    // 7 is odd, so the values repeat only after 256 bytes and a lost or swapped byte shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    WriteAll(0, data);
    uint64_t before = ClockMicros();
    // Function 0x08 returns once the output has gone, moving the virtual clock as it waits. The
    // bound below is one character short of the full 300 ms.
    Call(0, 0x08);
    EXPECT_GE(ClockMicros() - before, 299'000u) << "300 characters at 1000 a second";
    EXPECT_EQ(ReadInfo(0).txFree, ReadInfo(0).txSize);

    // What a port still holds when it closes goes out on the line all the same.
    WriteAll(0, data);
    // Close is called with the second 300 bytes just written. The loop below gives them up to a
    // second to arrive, and the comparison with `twice` proves that they follow the first 300 in
    // order.
    Close(0);
    std::vector<uint8_t> got;
    for (int i = 0; i < 1000 && got.size() < 600; ++i) {
        Advance(1000);
        ReadAvailable(1, got, 600);
    }
    std::vector<uint8_t> twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_EQ(got, twice);
}

TEST_F(SerialDriverTest, CarrierLossShowsOnceWhatArrivedBeforeItIsRead) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 0;
    SimLine& line = Connect(config);
    WriteAll(0, {'o', 'k'});
    Advance(1);
    Call(1, 0x03);  // the bytes are in B's ring now
    line.DropCarrier();
    EXPECT_TRUE(Carrier(1)) << "two bytes received before the drop are still unread";
    EXPECT_EQ(Call(1, 0x02).al(), 'o');
    EXPECT_EQ(Call(1, 0x02).al(), 'k');
    // B's carrier falls with the read of the last byte, not with the drop itself, so a reader that
    // stops on a lost carrier still gets everything that came before it.
    EXPECT_FALSE(Carrier(1));
    EXPECT_FALSE(Carrier(0));
    EXPECT_NE(Call(0, 0x01, 'x').ah() & 0x07, 0x07) << "a dead line swallows output";
}

}  // namespace
}  // namespace qmx
