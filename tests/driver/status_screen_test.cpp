// The seven status rows on the grid console, and the average rate.
#include <gtest/gtest.h>

#include <string>

#include "common/status_codes.h"
#include "driver/run_settings.h"
#include "driver/status_screen.h"
#include "testing/console_grid.h"
#include "platform/program_state.h"
#include "tests/driver/fake_line.h"
#include "tests/driver/fake_protocol.h"

namespace qmx {
namespace {

using testing::FakeLine;
using testing::FakeProtocol;

// Draws the transfer status with ShowTransferStatus on a GridConsole and compares the rows cell by
// cell, together with the average rate the call leaves in Program().averageCps. The fixture points
// the global console at its own grid and fixes the direction and status, since the drawing code
// reads them from shared state. SetFile then gives a FakeProtocol the counters of one moment in a
// transfer. Row drops trailing blanks, while RawRow keeps them for checks of exact columns. The
// helpers for times, rates and the bar are also tested directly.
class StatusScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The grid dies with the fixture, so TearDown must put this pointer back or the global
        // would dangle.
        savedConsole_ = Program().console;
        Program().console = &grid_;
        // Index 1 shows as "Download" in row 5, index 0 as "Upload".
        Driver().directionIndex = 1;
        Program().status = 0;
        Program().averageCps = 0;
    }
    void TearDown() override {
        Program().console = savedConsole_;
        Program().status = 0;
        Driver().directionIndex = 0;
    }
    // A YMODEM receive of C:\DL\file.zip, 2048 bytes in 1024-byte blocks at 19200 bps.
    void SetFile(FakeProtocol& p, int32_t transferred, int32_t elapsed) {
        p.protocolKind = pkYmodem;
        p.checkKind = ckCrc16;
        p.fileName = "C:\\DL\\file.zip";
        p.fileSize = 2048;
        p.blockLength = 1024;
        p.bytesTransferred = transferred;
        p.elapsedTicks = elapsed;
    }
    // The bar is 49 cells wide and follows 12 blank columns, counted from 0.
    std::string Bar() const { return grid_.RawRow(3).substr(12, 49); }

    GridConsole grid_;
    Console* savedConsole_ = nullptr;
    FakeLine line_;
};

TEST_F(StatusScreen, RowsOfAFileHalfDone) {
    FakeProtocol p(line_.port);
    SetFile(p, 0, 0);
    // Gives the bar its 49 empty cells before the half-done state is drawn over them;
    // DrawProgressBar by itself puts down filled cells and no empty ones.
    ShowTransferStatus(p, true, false);
    EXPECT_EQ(Bar(), std::string(49, '\xB0'));

    SetFile(p, 1024, 182);
    Program().status = 0;
    ShowTransferStatus(p, false, false);
    EXPECT_EQ(grid_.RawRow(1).substr(0, 13), "FILE.ZIP     ");
    EXPECT_EQ(grid_.Row(2), "Byte Guage: 2048 / 1024 / 1024");
    EXPECT_EQ(grid_.RawRow(3).substr(0, 12), std::string(12, ' '));
    // 1024 of 2048 bytes is 0.5, and 0.5 * 49 = 24.5; a part of a cell is not drawn, so 24 are
    // filled and 25 stay empty.
    EXPECT_EQ(Bar(), std::string(24, '\xB2') + std::string(25, '\xB0'));
    EXPECT_EQ(grid_.Row(4), "");
    EXPECT_EQ(grid_.Row(5), "Active Protocol: Ymodem Download Crc16");
    EXPECT_EQ(grid_.RawRow(5).substr(0, 48), "Active Protocol: Ymodem Download Crc16          ");
    EXPECT_EQ(grid_.Row(6), "Block Guage: 1024 / 3 / 1 / 1");
    // 2048 bytes at 1920 cps: 1 s; 182 ticks: 10 s; 1024 bytes: 0 s.
    EXPECT_EQ(grid_.Row(7), "Time Guage: 00:01 / 00:10 / 00:00");
    // 1024 bytes in 182 ticks, which is 10 seconds.
    EXPECT_NEAR(Program().averageCps, 102.4, 1e-9);
}

TEST_F(StatusScreen, FinishedFileBarIsFullAndFieldsBlank) {
    FakeProtocol p(line_.port);
    SetFile(p, 2048, 364);
    p.startOffset = 0;
    Driver().directionIndex = 0;
    p.protocolKind = pkZmodem;
    p.checkKind = ckCrc32;
    ShowTransferStatus(p, false, true);
    // Nothing is left to transfer, and a remainder of zero shows as a blank, not as 0.
    EXPECT_EQ(grid_.Row(2), "Byte Guage: 2048 / 2048 /");
    EXPECT_EQ(Bar(), std::string(49, '\xB2'));
    EXPECT_EQ(grid_.Row(5), "Active Protocol: Zmodem Upload Crc32");
    EXPECT_EQ(grid_.Row(6), "Block Guage: 1024 / 3 / 2 /");
}

TEST_F(StatusScreen, UnknownSizeLeavesSizeFieldsBlankAndBarEmpty) {
    FakeProtocol p(line_.port);
    SetFile(p, 0, 0);
    // A size of 0 means unknown. The totals and remainders go blank, but the count of bytes moved
    // still reads 0, and the bar must not divide by the size.
    p.fileSize = 0;
    p.blockLength = 128;
    ShowTransferStatus(p, true, false);
    EXPECT_EQ(grid_.Row(2), "Byte Guage:  / 0 /");
    EXPECT_EQ(grid_.Row(6), "Block Guage: 128 /  / 0 /");
    EXPECT_EQ(Bar(), std::string(49, '\xB0'));
    EXPECT_EQ(Program().averageCps, 0.0);
}

TEST_F(StatusScreen, LongNameIsWrittenWhole) {
    FakeProtocol p(line_.port);
    SetFile(p, 0, 0);
    // Eighteen characters, more than an 8.3 name can have; the path is dropped and the rest is
    // upper-cased uncut.
    p.fileName = "D:\\X\\averylongname.text";
    ShowTransferStatus(p, false, false);
    EXPECT_EQ(grid_.Row(1), "AVERYLONGNAME.TEXT");
}

TEST_F(StatusScreen, StatusLineKeepsTheLastMessage) {
    FakeProtocol p(line_.port);
    SetFile(p, 0, 0);
    Program().status = scTimeout;
    ShowTransferStatus(p, false, false);
    const std::string shown = "Status: " + ErrorText(scTimeout);
    EXPECT_EQ(grid_.Row(4), shown);
    // The error has to be drawn first: neither 0 nor 65535 may then clear or replace it in row 4,
    // so a message outlives the status that caused it.
    Program().status = 0;
    ShowTransferStatus(p, false, false);
    EXPECT_EQ(grid_.Row(4), shown);
    Program().status = 65535;
    ShowTransferStatus(p, false, false);
    EXPECT_EQ(grid_.Row(4), shown);
}

TEST_F(StatusScreen, NotDrawnWhenTheConsoleDrawsNoScreen) {
    FakeProtocol p(line_.port);
    SetFile(p, 1024, 182);
    grid_.SetLineIsTerminal(true);
    // Counting writes also catches a redraw that would leave the cells looking the same.
    const int before = grid_.Writes();
    ShowTransferStatus(p, false, false);
    EXPECT_EQ(grid_.Writes(), before);
    // The log still needs the rate.
    EXPECT_NEAR(Program().averageCps, 102.4, 1e-9);
}

TEST(StatusFields, TimeBlankAndAverage) {
    struct Time {
        int32_t seconds;
        const char* text;
    };
    // 125 seconds is 2 * 60 + 5, hence 02:05. The field holds five characters, so 6000 seconds,
    // 100:00 in full, loses its last digit.
    for (const Time& t : {Time{0, "00:00"}, Time{59, "00:59"}, Time{125, "02:05"},
                          Time{600, "10:00"}, Time{6000, "100:0"}}) {
        EXPECT_EQ(TimeField(t.seconds), t.text) << t.seconds;
    }
    EXPECT_EQ(BlankIfZero(0), "");
    EXPECT_EQ(BlankIfZero(17), "17");
    EXPECT_DOUBLE_EQ(AverageCps(20000, 0, 182), 2000.0);
    // The second argument is taken off first: (30000 - 10000) bytes over 10 seconds is 2000, so
    // bytes held before a resumed transfer do not raise the rate.
    EXPECT_DOUBLE_EQ(AverageCps(30000, 10000, 182), 2000.0);
    // No elapsed time yields 0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(AverageCps(20000, 0, 0), 0.0);
}

TEST(ProgressBar, WholeCellsCappedAtWidth) {
    GridConsole grid;
    // This test has no fixture, so it swaps the console by hand. The checks are EXPECT, which
    // carry on after a failure and so still reach the line that restores it.
    Console* saved = Program().console;
    Program().console = &grid;
    DrawProgressBar(49, 0.01);  // less than a cell: nothing drawn
    EXPECT_EQ(grid.Row(3), "");
    // 1.5 * 49 would be 73 whole cells; the bar stops at 49.
    DrawProgressBar(49, 1.5);
    EXPECT_EQ(grid.Row(3), std::string(12, ' ') + std::string(49, '\xB2'));
    Program().console = saved;
}

}  // namespace
}  // namespace qmx
