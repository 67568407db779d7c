// The states of the XMODEM machines and their tables: the transmitter and the receiver
// (xmodem.cpp) share one enum, `xState`, and each has its table of rows in the enum's order.
// YmodemProtocol runs the same machines for the data of each file of a batch.
#pragma once

#include <cstdint>
#include <iterator>

#include "protocol/state_table.h"

namespace qmx {

// States of the transmitter (0..13) and of the receiver (14..22).
enum XmodemState : uint8_t {
    xsStart = 0,
    xsHandshake = 1,
    xsReadBlock = 2,
    xsWaitForRoom = 3,
    xsSendBlock = 4,
    xsBlockLeaving = 5,
    xsWaitForReply = 6,
    // A block taken while other copies of it were still on the line: their answers are read
    // and dropped (bounded) before the next block goes.
    xsSettleReplies = 7,
    xsLastBlockLeaving = 8,
    xsSendEot = 9,
    xsResendEot = 10,
    xsWaitForEotReply = 11,
    xsFinish = 12,
    xsDone = 13,
    xsReceiveStart = 14,
    xsReceiveHandshake = 15,
    xsWaitForBlockStart = 16,
    xsCollectBlock = 17,
    xsCheckBlock = 18,
    // A damaged block's rest is read and dropped until the line is quiet, then the one NAK
    // for it goes.
    xsPurgeLine = 19,
    xsRejected = 20,
    xsReceiveFinish = 21,
    xsReceiveDone = 22,
};

using XmodemStateRow = StateRow<XmodemState>;

// The transmitter. Every wait is idle: for the receiver's start character, for room in the
// port, for a block or the last block to leave it, for a reply. A state the machine has just
// moved into starts at once. Nothing is held back from the port between steps, so no state
// reads held input, and there are no headers.
inline constexpr XmodemStateRow kXmodemTransmitRows[] = {
    // state             name                result     entered    reads  header
    {xsStart,            "Start",            srWorking, srWorking, false, false},
    {xsHandshake,        "Handshake",        srIdle,    srWorking, false, false},
    {xsReadBlock,        "ReadBlock",        srWorking, srWorking, false, false},
    {xsWaitForRoom,      "WaitForRoom",      srIdle,    srWorking, false, false},
    {xsSendBlock,        "SendBlock",        srWorking, srWorking, false, false},
    {xsBlockLeaving,     "BlockLeaving",     srIdle,    srWorking, false, false},
    {xsWaitForReply,     "WaitForReply",     srIdle,    srWorking, false, false},
    {xsSettleReplies,    "SettleReplies",    srIdle,    srWorking, false, false},
    {xsLastBlockLeaving, "LastBlockLeaving", srIdle,    srWorking, false, false},
    {xsSendEot,          "SendEot",          srWorking, srWorking, false, false},
    {xsResendEot,        "ResendEot",        srWorking, srWorking, false, false},
    {xsWaitForEotReply,  "WaitForEotReply",  srIdle,    srWorking, false, false},
    {xsFinish,           "Finish",           srWorking, srWorking, false, false},
    {xsDone,             "Done",             srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kXmodemTransmitRows, xsStart));
static_assert(std::size(kXmodemTransmitRows) == xsReceiveStart);

// The receiver: idle while it waits for the sender's first character, a block start, the
// characters of a block, or the quiet after a damaged one.
inline constexpr XmodemStateRow kXmodemReceiveRows[] = {
    // state              name                 result     entered    reads  header
    {xsReceiveStart,      "ReceiveStart",      srWorking, srWorking, false, false},
    {xsReceiveHandshake,  "ReceiveHandshake",  srIdle,    srWorking, false, false},
    {xsWaitForBlockStart, "WaitForBlockStart", srIdle,    srWorking, false, false},
    {xsCollectBlock,      "CollectBlock",      srIdle,    srWorking, false, false},
    {xsCheckBlock,        "CheckBlock",        srWorking, srWorking, false, false},
    {xsPurgeLine,         "PurgeLine",         srIdle,    srWorking, false, false},
    {xsRejected,          "Rejected",          srWorking, srWorking, false, false},
    {xsReceiveFinish,     "ReceiveFinish",     srWorking, srWorking, false, false},
    {xsReceiveDone,       "ReceiveDone",       srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kXmodemReceiveRows, xsReceiveStart));
static_assert(std::size(kXmodemReceiveRows) == xsReceiveDone - xsReceiveStart + 1);

// The state's name, for traces; "?" for a value of no state.
const char* XmodemStateName(uint8_t state);

}  // namespace qmx
