/*
 * Checks ErrorText against one shared table of base codes and messages. One test looks up each
 * entry as listed and again with kReportedClass added, and a final sweep over 0 to 0xFFFF uses the
 * same table to decide which values must give the fallback text. Between them, two smaller tables
 * pin the named constants and a choice of raw values. The table is constant and the tests share
 * nothing else, so they can run in any order, but a new message in the code needs a new entry here
 * or the sweep fails.
 */
#include "common/status_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qmx {
namespace {

struct Message {
    // The base value, with no class added. Entries have to stay below 10000, because the
    // ten-thousands digit is the class: 19915 gives the same text as 9915.
    ErrorCode code;
    const char* text;
};

// Every code that has a message, as the system prints it.
const Message kEveryMessage[] = {
    {0, "Ok"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Insufficient memory"},
    {15, "Invalid drive"},
    {18, "No more files"},
    {100, "Attempt to read beyond end of file"},
    {101, "Disk is full"},
    {102, "File not Assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid format for packed window"},
    {150, "Disk is write-protected"},
    {151, "Unknown disk unit"},
    {152, "Drive is not ready"},
    {153, "Unknown command"},
    {154, "Data error"},
    {155, "Bad request structure length"},
    {156, "Seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer is out of paper"},
    {160, "Device write error"},
    {161, "Device read error"},
    {162, "General failure"},
    {2900, "Cannot open port, no slots available"},
    {2901, "UART receiver overrun"},
    {2902, "UART receiver parity error"},
    {2903, "UART receiver framing error"},
    {2910, "Int14 transmit failed"},
    {2911, "Int14 receive failed"},
    {2920, "Block shorter than requested"},
    {2921, "No room for new char in buffer"},
    {2922, "No characters to get"},
    {2923, "Timed out waiting for data"},
    {2924, "String shorter than requested"},
    {2925, "String longer than 255"},
    {2926, "User aborted while waiting"},
    {2930, "No room in table to add new entry"},
    {2931, "Modem - no command registered"},
    {2940, "Failed to open or write to the event file"},
    {2941, "Failed to open or write to the trace file"},
    {8900, "Out-of-range port number"},
    {8901, "General out-of-range error"},
    {8902, "Port not open"},
    {8903, "Bad baud rate for this device"},
    {8904, "General programming error"},
    {8905, "No device layer installed"},
    {8906, "No UART at this address"},
    {8907, "Bad parity option for this device"},
    {8909, "No end of list marker found in file list"},
    {8910, "Operation only allowed on buffered ports"},
    {8911, "Function not supported by device-layer"},
    {9900, "Xmodem init failed"},
    {9901, "Xmodem init was canceled on request"},
    {9902, "Cancel requested"},
    {9903, "Duplicate block received"},
    {9904, "Wrong block number received"},
    {9905, "Directory not found in protocol transmit"},
    {9906, "No matching files in protocol transmit"},
    {9907, "Long packet received during protocol"},
    {9908, "End of transmitted file"},
    {9909, "Protocol handshake in progress"},
    {9910, "Incoming file was renamed"},
    {9911, "Incomming file already exists"},
    {9912, "Header has bad file size"},
    {9913, "Header has bad date/time"},
    {9914, "Unexpected char during protocol"},
    {9915, "Incorrect CRC or checksum received"},
    {9916, "No search mask specified for transmit"},
    {9917, "No filename specified for receive"},
    {9918, "ASCII receive - Press <ESC> to end"},
    {9919, "Received file rejected"},
    {9920, "Too many errors received during protocol"},
    {9921, "Cancel requested by remote"},
    {9925, "Zmodem - got CrcE DataSubpacket"},
    {9926, "Zmodem - got CrcW DataSubpacket"},
    {9927, "Zmodem - got CrcQ DataSubpacket"},
    {9928, "Zmodem - got CrcG DataSubpacket"},
    {9929, "Zmodem - got garbage from remote"},
    {9930, "Zmodem - skip file"},
    {9931, "Zmodem - bad file position"},
    {9932, "Zmodem - specified file does not exist"},
    {9933, "Zmodem - not allowed to overwrite file"},
    {9934, "Zmodem - never got proper handshake"},
    {9935, "Zmodem - no files to receive"},
    {9940, "Unexpected data in modem result"},
    {9941, "Modem response - CONNECT"},
    {9942, "Modem response - RING"},
    {9943, "Modem response - NO CARRIER"},
    {9944, "Modem response - NO DIALTONE"},
    {9945, "Modem response - BUSY"},
    {9947, "Modem response - NO ANSWER"},
    {9948, "Modem response - RINGING"},
    {9949, "Modem response - VOICE"},
    {9950, "Modem returned error (or other misc errors)"},
    {9960, "Unknown compression method"},
    {9961, "Cannot extract, file is encrypted"},
    {9962, "Bad CRC, file is probably corrupted"},
    {9963, "Unable to create output file"},
    {9964, "Bad archive file format"},
    {9965, "Not an LZH file"},
    {9966, "Not a ZIP file"},
};

TEST(ErrorText, EveryCodeInBothClassesGivesItsMessage) {
    for (const Message& m : kEveryMessage) {
        // EXPECT lets the loop go on after a mismatch, so one run reports each wrong entry, and
        // the streamed code tells which one it was.
        EXPECT_EQ(ErrorText(m.code), m.text) << "code " << m.code;
        // The cast turns the sum back into an ErrorCode, the type the lookup takes.
        EXPECT_EQ(ErrorText(static_cast<ErrorCode>(m.code + kReportedClass)), m.text)
            << "code " << m.code + kReportedClass;
    }
}

// A name stands for the code whose message the user reads; codes without one print their
// number.
TEST(ErrorText, NamedCodesGiveTheirMessages) {
    // Pairs a constant with its text. Renumbering a constant by mistake changes its message and
    // fails here, while the table of raw numbers above would not notice.
    struct Named {
        ErrorCode code;
        const char* text;
    };
    // The rows that expect a number, such as 2950 for scNoFossil and 9936 for
    // scPortBufferTooSmall, fix the exact value of the constant. The rows with a message fix only
    // the base, since a code with another class digit would give the same text.
    const Named cases[] = {
        {scOk, "Ok"},
        {scInsufficientMemory, "Insufficient memory"},
        {scDiskFull, "Disk is full"},
        {scGeneralFailure, "General failure"},
        {scTimeout, "Timed out waiting for data"},
        {scUserAbort, "User aborted while waiting"},
        {scNoFossil, "Unknown error code 2950"},
        {scBadPortNumber, "Out-of-range port number"},
        {scNotSupported, "Function not supported by device-layer"},
        {scCancelRequested, "Cancel requested"},
        {scBadCheck, "Incorrect CRC or checksum received"},
        {scTooManyErrors, "Too many errors received during protocol"},
        {scGotCrcE, "Zmodem - got CrcE DataSubpacket"},
        {scNoFilesToReceive, "Zmodem - no files to receive"},
        {scPortBufferTooSmall, "Unknown error code 9936"},
        {scHeaderComplete, "Unknown error code 9937"},
        {scHeaderPending, "Unknown error code 9938"},
        {scModemError, "Modem returned error (or other misc errors)"},
        {scNotZip, "Not a ZIP file"},
    };
    for (const Named& n : cases) EXPECT_EQ(ErrorText(n.code), n.text) << "code " << n.code;
}

TEST(ErrorText, CasesThatTheDisplayAndLogDependOn) {
    struct Case {
        // The whole value as passed to ErrorText, class digit included, unlike the base codes of
        // the shared table.
        ErrorCode code;
        const char* text;
    };
    // For 12923 the class digit is dropped and 2923 selects the timeout message. For 19936 the
    // base 9936 has no message, so the text shows 19936 and not 9936. At the top of the range
    // 60000 has base 0 and gives "Ok", while 65535 has base 5535 and falls back.
    const Case cases[] = {
        {0, "Ok"},
        {10000, "Ok"},
        {19915, "Incorrect CRC or checksum received"},
        {12923, "Timed out waiting for data"},
        {9911, "Incomming file already exists"},
        {18904, "General programming error"},
        {10008, "Insufficient memory"},
        // Class digits above 1 still select by the base.
        {20002, "File not found"},
        {60002, "File not found"},
        // The fallback prints the whole value, class digit included.
        {9946, "Unknown error code 9946"},
        {19936, "Unknown error code 19936"},
        {65535, "Unknown error code 65535"},
        {2950, "Unknown error code 2950"},
        {12950, "Unknown error code 12950"},
        {9936, "Unknown error code 9936"},
        {9937, "Unknown error code 9937"},
        {9938, "Unknown error code 9938"},
        {1, "Unknown error code 1"},
        {7, "Unknown error code 7"},
        {10, "Unknown error code 10"},
        {9999, "Unknown error code 9999"},
        {10001, "Unknown error code 10001"},
        {60000, "Ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorText(c.code), c.text) << "code " << c.code;
}

TEST(ErrorText, EveryOtherValueGivesTheFallback) {
    // Holds base codes only, so a value must go through ErrorBase before it is looked up here.
    std::set<ErrorCode> withMessage;
    for (const Message& m : kEveryMessage) withMessage.insert(m.code);
    // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        const ErrorCode code = static_cast<ErrorCode>(value);
        const std::string text = ErrorText(code);
        // No text may be longer than 255 characters, fallback included. ASSERT stops the sweep at
        // the first failure, which keeps one broken rule from printing tens of thousands of
        // reports.
        ASSERT_LE(text.size(), 255u);
        // Membership is decided by the base, so 2, 10002 and 20002 all count as having a message
        // through the single entry for 2.
        if (withMessage.count(ErrorBase(code)) == 0) {
            // The expected number is the full value, so a fallback that printed only the base
            // would fail from 10001 on.
            ASSERT_EQ(text, "Unknown error code " + std::to_string(value)) << "code " << value;
        } else {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // "does not begin with" test. It shows that no class digit makes a known base fall
            // back; the wording itself is compared in the first test.
            ASSERT_EQ(text.rfind("Unknown error code ", 0), std::string::npos) << "code " << value;
        }
    }
}

}  // namespace
}  // namespace qmx
