/*
 * Checks the layer that turns port operations into FOSSIL driver calls, using a scripted driver
 * that logs the calls it gets. A test sets what the scripted port will answer, calls a FossilLayer
 * function, then compares the status word, the PortRecord and the call log. Outcomes come back in
 * fossil.state.status, which keeps its value between calls, so several tests put a marker there
 * first. A record made by Open holds a registry position until Close gives it back, while the
 * SetLineParams tests build a bare record and need no Close.
 */
#include "port/fossil_layer.h"

#include <gtest/gtest.h>

#include "port/port_object.h"
#include "port_test_fossil.h"

namespace qmx {
namespace {

using test::PortTestFossil;

// The framework builds a new fixture object for each test, so scripted answers, the call log and
// the registry do not carry over from one test to the next.
class FossilLayerTest : public ::testing::Test {
protected:
    // Opens COM(index + 1) through the layer, expecting success.
    PortRecord* OpenRecord(uint8_t index) {
        PortRecord* record = nullptr;
        FossilLayer::Open(record, index, 1024, 1024);
        // ASSERT cannot be used in a function that returns a value. After a failed open the test
        // therefore goes on with whatever the pointer holds, which may be null.
        EXPECT_EQ(fossil.state.status, 0);
        return record;
    }

    PortTestFossil fossil;
};

TEST_F(FossilLayerTest, OpenWithoutDriverMakesNoRecordAndNoDeinit) {
    fossil.port(2).present = false;
    PortRecord* record = nullptr;
    FossilLayer::Open(record, 2, 1024, 1024);
    EXPECT_EQ(fossil.state.status, scNoFossil);
    EXPECT_EQ(record, nullptr);
    // The driver is asked once, and because it does not answer, no deinit may follow.
    // FreeRegistrySlot counts from 1, so the result 1 below means that the first position is still
    // unused.
    EXPECT_EQ(fossil.Count(kFossilInit, 2), 1);
    EXPECT_EQ(fossil.Count(kFossilDeinit), 0);
    EXPECT_EQ(FreeRegistrySlot(), 1);
}

TEST_F(FossilLayerTest, OpenFillsTheRecord) {
    fossil.state.defaultPortOptions = 0x007F;  // IDC given
    fossil.port(1).lineParams = 0xE3;          // 9600 8N1 as the driver has it
    PortRecord* record = OpenRecord(1);
    ASSERT_NE(record, nullptr);
    // Open sets the 0xA000 bits on top of the default options: 0x007F becomes 0xA07F.
    EXPECT_EQ(record->options, 0xA07F);
    EXPECT_EQ(record->comIndex, 1);
    // Slot numbers start at 1 and the array at 0, so slot 1 is portRegistry[0].
    EXPECT_EQ(record->registrySlot, 1);
    EXPECT_EQ(fossil.state.portRegistry[0], record);
    EXPECT_EQ(record->baud, 9600);
    EXPECT_EQ(record->parity, 0);
    EXPECT_EQ(record->dataBits, 8);
    EXPECT_EQ(record->stopBits, 1);
    // The record does not take over the 1024 that OpenRecord asks for; both sizes are stored as
    // 65535.
    EXPECT_EQ(record->rxBufferSize, 65535);
    EXPECT_EQ(record->txBufferSize, 65535);
    EXPECT_EQ(record->xonChar, 0x11);
    EXPECT_EQ(record->xoffChar, 0x13);
    EXPECT_FALSE(record->buffered);
    EXPECT_FALSE(record->protocolActive);
    EXPECT_EQ(record->closeProc, &FossilLayer::Close);
    EXPECT_EQ(record->errorHook, &NoErrorHook);
    EXPECT_EQ(record->abortHook, &NoAbortHook);
    // Close takes the pointer by reference: besides emptying the registry position and sending one
    // deinit, it sets the caller's pointer to null.
    FossilLayer::Close(record);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fossil.state.portRegistry[0], nullptr);
    EXPECT_EQ(fossil.Count(kFossilDeinit, 1), 1);
}

TEST_F(FossilLayerTest, RateCodeOneLeavesTheRateOfALineWithoutOne) {
    fossil.port(0).lineParams = 0x23;  // code 1: a locked or rate-less line
    PortRecord* record = OpenRecord(0);
    // The top three bits of 0x23 are 001, which stands for no rate here, so the new record ends up
    // with the default for unknown rates.
    EXPECT_EQ(record->baud, kUnknownLineRate);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, GetLineParamsFromDeviceAlwaysReportsNoParity8And1) {
    PortRecord* record = OpenRecord(0);
    struct Case {
        uint8_t lineByte;
        int32_t baud;
    };
    // The top three bits select the rate: 0x43 has 010 for 300, 0xE3 has 111 for 9600 and 0x1B has
    // 000 for 19200. 0x3A has code 1, so baud keeps the 4242 it came in with. 0x1B and 0x3A also
    // carry parity bits, and 0x3A a length of 7, but none of this shows in the results.
    const Case cases[] = {{0x43, 300},  {0x63, 600},  {0x83, 1200},  {0xA3, 2400},
                          {0xC3, 4800}, {0xE3, 9600}, {0x1B, 19200}, {0x3A, 4242}};
    for (const Case& c : cases) {
        fossil.port(0).lineParams = c.lineByte;
        int32_t baud = 4242;
        // 9 is not a value the call may return for these three, so a result left unwritten would
        // be noticed.
        uint8_t parity = 9, dataBits = 9, stopBits = 9;
        FossilLayer::GetLineParams(*record, baud, parity, dataBits, stopBits, true);
        EXPECT_EQ(baud, c.baud) << int(c.lineByte);
        EXPECT_EQ(parity, 0);
        EXPECT_EQ(dataBits, 8);
        EXPECT_EQ(stopBits, 1);
    }
    // With the last argument false the values come from the record. These differ from the fixed 0,
    // 8 and 1 reported above, so the two sources cannot be confused.
    record->baud = 2400;
    record->parity = 2;
    record->dataBits = 7;
    record->stopBits = 2;
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    // Drops the calls made by Open and by the loop, so that the empty log below speaks for this
    // one request.
    fossil.ClearCalls();
    FossilLayer::GetLineParams(*record, baud, parity, dataBits, stopBits, false);
    EXPECT_EQ(baud, 2400);
    EXPECT_EQ(parity, 2);
    EXPECT_EQ(dataBits, 7);
    EXPECT_EQ(stopBits, 2);
    EXPECT_TRUE(fossil.calls().empty());
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, SetLineParams) {
    struct Case {
        const char* name;
        int32_t baud;
        uint8_t parity, dataBits, stopBits;
        bool serves;
        uint16_t status;
        int lineByte;  // -1: no 00h call
        int32_t baudAfter;
    };
    // The line byte holds the rate code in bits 7-5, parity in 4-3, stop bits in 2 and data length
    // in 1-0: 2400 E71 is 101 11 0 10, or 0xBA. 65536 + 1200 is matched by its low 16 bits, 1200,
    // yet the record stores the whole number. 115200 leaves 49664 there, which matches no rate.
    // Rate 0 takes the record's 4800, code 110, which with E71 gives 0xDA.
    const Case cases[] = {
        {"9600 N81", 9600, 0, 8, 1, true, 0, 0xE3, 9600},
        {"2400 E71", 2400, 2, 7, 1, true, 0, 0xBA, 2400},
        {"19200 N81", 19200, 0, 8, 1, true, 0, 0x03, 19200},
        {"300 O82", 300, 1, 8, 2, true, 0, 0x4F, 300},
        {"low 16 bits compared", 65536 + 1200, 0, 8, 1, true, 0, 0x83, 65536 + 1200},
        {"38400 refused", 38400, 0, 8, 1, true, scBadBaudRate, -1, 4800},
        {"115200 refused", 115200, 0, 8, 1, true, scBadBaudRate, -1, 4800},
        {"rate 0 keeps 4800", 0, 2, 7, 1, true, 0, 0xDA, 4800},
        {"mark refused", 9600, 3, 8, 1, true, scBadParity, -1, 4800},
        {"space refused", 9600, 4, 8, 1, true, scBadParity, -1, 4800},
        {"port not served", 9600, 0, 8, 1, false, scBadPortNumber, 0xE3, 4800},
    };
    for (const Case& c : cases) {
        PortRecord record;
        record.comIndex = 9;  // 00h gets 9 and 7
        record.baud = 4800;
        record.parity = 0;
        record.dataBits = 8;
        record.stopBits = 1;
        // 9 & 7 is 1, so the script for port 1 answers for this record.
        ScriptedPort& port = fossil.port(1);
        port.serves = c.serves;
        port.lineBytes.clear();
        port.lineDx.clear();
        // A success has to write status 0 itself: the rate 0 row follows two refused rows, and
        // nothing in the loop resets the word.
        FossilLayer::SetLineParams(record, c.baud, c.parity, c.dataBits, c.stopBits);
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        // A bad rate or parity is refused before the driver is called. That a port is not served
        // shows in the driver's reply, so in that row the byte has gone out although the record
        // stays as it was.
        if (c.lineByte < 0) {
            EXPECT_TRUE(port.lineBytes.empty()) << c.name;
        } else {
            ASSERT_EQ(port.lineBytes.size(), 1u) << c.name;
            EXPECT_EQ(port.lineBytes[0], c.lineByte) << c.name;
            EXPECT_EQ(port.lineDx[0], 1) << c.name;
        }
        EXPECT_EQ(record.baud, c.baudAfter) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(record.parity, c.parity) << c.name;
            EXPECT_EQ(record.dataBits, c.dataBits) << c.name;
            EXPECT_EQ(record.stopBits, c.stopBits) << c.name;
        } else {
            EXPECT_EQ(record.parity, 0) << c.name;
            EXPECT_EQ(record.dataBits, 8) << c.name;
        }
    }
}

TEST_F(FossilLayerTest, RateZeroWithARateOutsideTheTableSendsCodeZero) {
    PortRecord record;
    record.baud = 115200;
    // Rate 0 means the record's own rate, but 115200 has no code. The rate bits then stay 000, so
    // the byte is the same 0x03 as for 19200 N81, while the record goes on saying 115200.
    FossilLayer::SetLineParams(record, 0, 0, 8, 1);
    EXPECT_EQ(fossil.state.status, 0);
    ASSERT_EQ(fossil.port(0).lineBytes.size(), 1u);
    EXPECT_EQ(fossil.port(0).lineBytes[0], 0x03);
    EXPECT_EQ(record.baud, 115200);
}

TEST_F(FossilLayerTest, ReadChar) {
    struct Case {
        const char* name;
        bool waiting;
        uint8_t ah;
        uint16_t status;
        uint8_t c;
    };
    // An empty queue leaves the caller's character alone, while a time-out overwrites it with
    // 0xFF. In 0x87 the time-out bit 80h is set together with low error bits, and the time-out is
    // what gets reported.
    const Case cases[] = {
        {"character", true, 0x00, 0, 'x'},
        {"nothing waiting", false, 0x00, 12922, '?'},
        {"line error: delivered and reported", true, 0x08, 12911, 'x'},
        {"driver timed out", true, 0x87, 12923, 0xFF},
    };
    PortRecord* record = OpenRecord(0);
    for (const Case& c : cases) {
        fossil.port(0).rx.clear();
        if (c.waiting) fossil.Feed(0, {'x'});
        fossil.port(0).receiveAh = c.ah;
        // The marker 77 shows that a successful read also writes the status, as 0.
        fossil.state.status = 77;
        uint8_t ch = '?';
        FossilLayer::ReadChar(*record, ch);
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        EXPECT_EQ(ch, c.c) << c.name;
    }
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, WriteCharUsesTheWaitingTransmitAndExaminesIt) {
    struct Case {
        const char* name;
        int ax;
        uint16_t status;
        uint8_t lineStatus;
    };
    // The high half of ax is the line status: 0x6080 stores 0x60 in the record. In the two failing
    // rows the record keeps its earlier 0x5A, although the character was handed to the driver in
    // those rows too.
    const Case cases[] = {
        {"accepted", 0x6080, 0, 0x60},
        {"nothing taken", 0x0000, 12921, 0x5A},
        {"timed out", 0x8780, 12910, 0x5A},
    };
    PortRecord* record = OpenRecord(0);
    for (const Case& c : cases) {
        fossil.port(0).transmitAx = c.ax;
        fossil.port(0).tx.clear();
        record->lineStatus = 0x5A;
        FossilLayer::WriteChar(*record, 'Q');
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        EXPECT_EQ(record->lineStatus, c.lineStatus) << c.name;
        EXPECT_EQ(fossil.port(0).tx, std::vector<uint8_t>{'Q'}) << c.name;
    }
    EXPECT_EQ(fossil.Count(kFossilTransmitNoWait), 0);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, OutputRoomAndCounts) {
    struct Case {
        const char* name;
        uint16_t options;
        uint16_t size, free;
        uint16_t room, count;
    };
    // Without optExactRoom the answer is 65535 or 0, depending on whether more than 90 percent is
    // free: 1800 of 2048 is 87 and gives 0, and exactly 90 is not enough. With it the free count
    // itself is returned. optEmptyFix treats a single queued byte as an empty buffer, so 2047 free
    // becomes 2048 and the count 0, but two queued bytes are counted as they are. A size of 0 must
    // not be divided by and reports room.
    const Case cases[] = {
        {"p 97 over 90", 0, 2048, 2000, 65535, 48},
        {"p 87", 0, 2048, 1800, 0, 248},
        {"p exactly 90", 0, 1000, 900, 0, 100},
        {"p 91", 0, 1000, 910, 65535, 90},
        {"exact", optExactRoom, 2048, 1800, 1800, 248},
        {"exact, one queued", optExactRoom, 2048, 2047, 2047, 1},
        {"exact, one queued, empty fix", optExactRoom | optEmptyFix, 2048, 2047, 2048, 0},
        {"empty fix alone", optEmptyFix, 2048, 2047, 65535, 0},
        {"empty fix, two queued", optExactRoom | optEmptyFix, 2048, 2046, 2046, 2},
        {"no transmit buffer", 0, 0, 0, 65535, 0},
    };
    PortRecord* record = OpenRecord(0);
    for (const Case& c : cases) {
        record->options = c.options;
        fossil.port(0).outputSize = c.size;
        fossil.port(0).outputFree = c.free;
        EXPECT_EQ(FossilLayer::OutputRoom(*record), c.room) << c.name;
        EXPECT_EQ(FossilLayer::OutputCount(*record), c.count) << c.name;
    }
    // The input side has no percent rule: 3 of 100 bytes wait, so 97 are free.
    fossil.port(0).inputSize = 100;
    fossil.Feed(0, {1, 2, 3});
    EXPECT_EQ(FossilLayer::InputCount(*record), 3);
    EXPECT_EQ(FossilLayer::InputRoom(*record), 97);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, StatusRequests) {
    PortRecord* record = OpenRecord(0);
    fossil.port(0).carrier = true;
    fossil.Feed(0, {'a'});
    // One status request fills both bytes of the record: 0x80 is carrier, and 0x21 is a waiting
    // character (01h) plus a transmitter ready for more (20h).
    EXPECT_TRUE(FossilLayer::HasInput(*record));
    EXPECT_EQ(record->modemStatus, 0x80);
    EXPECT_EQ(record->lineStatus, 0x21);
    EXPECT_TRUE(FossilLayer::CanTransmit(*record));
    EXPECT_EQ(FossilLayer::LineStatusByte(*record), 0x21);

    fossil.port(0).carrier = false;
    // 0x55 is a marker that no status request in this test produces, so a store would show.
    record->modemStatus = 0x55;
    EXPECT_FALSE(FossilLayer::CarrierPresent(*record));
    EXPECT_EQ(record->modemStatus, 0x55);  // CarrierPresent stores nothing
    fossil.port(0).carrier = true;
    EXPECT_TRUE(FossilLayer::CarrierPresent(*record));
    // The result is the carrier bit under the given mask: 0xFF lets 80h through and 0x7F removes
    // it. Unlike CarrierPresent, this call updates the record.
    EXPECT_EQ(FossilLayer::RefreshCarrierBit(*record, 0xFF), 0x80);
    EXPECT_EQ(record->modemStatus, 0x80);
    EXPECT_EQ(FossilLayer::RefreshCarrierBit(*record, 0x7F), 0x00);
    fossil.port(0).carrier = false;
    EXPECT_EQ(FossilLayer::RefreshCarrierBit(*record, 0xFF), 0x00);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, UnsupportedOperations) {
    PortRecord* record = OpenRecord(0);
    // Both start as true, so the false results below prove that the call clears them even though
    // it reports an error.
    bool dtr = true, rts = true;
    FossilLayer::GetModemLines(*record, dtr, rts);
    EXPECT_EQ(fossil.state.status, 18911);
    EXPECT_FALSE(dtr);
    EXPECT_FALSE(rts);
    fossil.state.status = 0;
    FossilLayer::SendLineBreak(*record);
    EXPECT_EQ(fossil.state.status, 18911);
    uint8_t c = 0;
    FossilLayer::PeekAhead(*record, c, 3);
    EXPECT_EQ(fossil.state.status, 18910);
    EXPECT_EQ(c, 0xFF);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, ModemLinesDtrOnlyReachesTheDriver) {
    PortRecord* record = OpenRecord(0);
    fossil.state.status = 42;
    // Bit 0 of modemControl is DTR and bit 1 is RTS. The record notes both, but the driver hears
    // about DTR alone.
    FossilLayer::SetModemLines(*record, true, false);
    EXPECT_TRUE(fossil.port(0).dtr);
    EXPECT_EQ(record->modemControl, 0x01);
    FossilLayer::SetModemLines(*record, false, true);
    EXPECT_FALSE(fossil.port(0).dtr);
    EXPECT_EQ(record->modemControl, 0x02);
    EXPECT_EQ(fossil.state.status, 42);  // the status word is not touched
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, EnableRtsCtsNeedsBothOptionBits) {
    struct Case {
        uint16_t options;
        bool enabled;
        uint16_t status;
    };
    // The options need 2 and 8 together, which makes 10. Further bits such as 0x80 do no harm, and
    // either bit alone is refused with 8904.
    const Case cases[] = {{10, true, 0}, {0x0A | 0x80, true, 0}, {2, false, 8904},
                          {8, false, 8904}, {0, false, 8904}};
    for (const Case& c : cases) {
        PortRecord* record = OpenRecord(0);
        FossilRegisters regs;
        // 0xFF is a mask this call does not send, so finding it unchanged after a refusal shows
        // that the driver was not called.
        fossil.port(0).flowMask = 0xFF;
        FossilLayer::EnableRtsCts(*record, regs, c.options);
        EXPECT_EQ(record->rtsCtsOn, c.enabled) << c.options;
        EXPECT_EQ(fossil.state.status, c.status) << c.options;
        EXPECT_EQ(fossil.port(0).flowMask, c.enabled ? 0x02 : 0xFF) << c.options;
        FossilLayer::Close(record);
    }
}

TEST_F(FossilLayerTest, EitherDisableEndsAllFlowControlButKeepsTheOtherFlag) {
    PortRecord* record = OpenRecord(0);
    FossilRegisters regs;
    FossilLayer::EnableRtsCts(*record, regs, 10);
    FossilLayer::EnableXonXoff(*record, regs);
    // The new mask replaces the one RTS/CTS had set: 0x09 does not contain its bit 0x02.
    EXPECT_EQ(fossil.port(0).flowMask, 0x09);
    EXPECT_TRUE(record->xonXoffOn);
    FossilLayer::DisableXonXoff(*record, regs);
    EXPECT_EQ(fossil.port(0).flowMask, 0x00);
    EXPECT_FALSE(record->xonXoffOn);
    // Disabling one kind sends mask 0, which ends both in the driver, but clears its own flag
    // alone. A true flag in the record thus does not prove that the driver still applies that flow
    // control.
    EXPECT_TRUE(record->rtsCtsOn);
    FossilLayer::EnableXonXoff(*record, regs);
    FossilLayer::DisableRtsCts(*record, regs);
    EXPECT_EQ(fossil.port(0).flowMask, 0x00);
    EXPECT_FALSE(record->rtsCtsOn);
    EXPECT_TRUE(record->xonXoffOn);
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, DriverCallsCarryThePortNumber) {
    PortRecord* record = OpenRecord(5);
    FossilRegisters regs;
    // Open has already called the driver, and those calls would shift the positions compared
    // below.
    fossil.ClearCalls();
    FossilLayer::PurgeInput(*record);
    FossilLayer::PurgeOutput(*record);
    FossilLayer::WaitOutputSent(*record, regs);
    FossilLayer::HasInput(*record);
    FossilLayer::OutputRoom(*record);
    const uint8_t expected[] = {kFossilPurgeInput, kFossilPurgeOutput, kFossilFlushOutput,
                                kFossilStatus, kFossilDriverInfo};
    // This has to stop the test on a mismatch, because the loop indexes the log up to the expected
    // length.
    ASSERT_EQ(fossil.calls().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(fossil.calls()[i].function, expected[i]);
        EXPECT_EQ(fossil.calls()[i].dx, 5);
    }
    FossilLayer::Close(record);
}

TEST_F(FossilLayerTest, OverrideProcedures) {
    // Before any start-up, and with the default installed, the override has no layer.
    DeviceOverrideProc(0, 0x3F8, 4, 0x0C);
    EXPECT_EQ(fossil.state.status, scNoDeviceLayer);
    // Installing the default by hand gives the same answer as a state in which nothing was
    // installed. The status is cleared in between so that the second result cannot be left over
    // from the first.
    fossil.state.deviceOverrideProc = NoDeviceOverride;
    fossil.state.status = 0;
    DeviceOverrideProc(0, 0x3F8, 4, 0x0C);
    EXPECT_EQ(fossil.state.status, scNoDeviceLayer);
    // Init installs the layer's own procedure. The error changes from no layer at all to an
    // operation this layer does not support, and still no driver call is made.
    FossilLayer::Init();
    fossil.state.status = 0;
    DeviceOverrideProc(0, 0x3F8, 4, 0x0C);
    EXPECT_EQ(fossil.state.status, 18911);
    EXPECT_TRUE(fossil.calls().empty());
}

}  // namespace
}  // namespace qmx
