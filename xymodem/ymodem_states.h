// The states of the YMODEM machines and their tables (ymodem.cpp): the transmitter and the
// receiver share one enum, `yState`. While a file's data flow (ysSendFile, ysReceiveFile) a
// YMODEM step runs one step of the XMODEM machine, whose result it returns.
#pragma once

#include <cstdint>
#include <iterator>

#include "protocol/state_table.h"

namespace qmx {

// States of the transmitter (0..10) and of the receiver (11..20).
enum YmodemState : uint8_t {
    ysStart = 0,
    ysHandshake = 1,
    ysNextFile = 2,
    ysSendHeader = 3,
    ysHeaderLeaving = 4,
    ysHeaderReply = 5,
    ysStartFile = 6,
    ysSendFile = 7,
    ysFinish = 8,
    // The closing block sent, its ACK awaited (bounded) before the end.
    ysBatchEndReply = 9,
    ysDone = 10,
    ysStartHeader = 11,
    ysSendStartChar = 12,
    ysWaitForHeader = 13,
    ysWaitForHeaderStart = 14,
    ysCollectHeader = 15,
    ysCheckHeader = 16,
    ysReceiveStartFile = 17,
    ysReceiveFile = 18,
    ysReceiveFinish = 19,
    ysReceiveDone = 20,
};

using YmodemStateRow = StateRow<YmodemState>;

// The transmitter: idle in the handshake, while a header leaves the port and in the waits
// for the answers to a header and to the closing block.
inline constexpr YmodemStateRow kYmodemTransmitRows[] = {
    // state           name             result     entered    reads  header
    {ysStart,          "Start",         srWorking, srWorking, false, false},
    {ysHandshake,      "Handshake",     srIdle,    srWorking, false, false},
    {ysNextFile,       "NextFile",      srWorking, srWorking, false, false},
    {ysSendHeader,     "SendHeader",    srWorking, srWorking, false, false},
    {ysHeaderLeaving,  "HeaderLeaving", srIdle,    srWorking, false, false},
    {ysHeaderReply,    "HeaderReply",   srIdle,    srWorking, false, false},
    {ysStartFile,      "StartFile",     srWorking, srWorking, false, false},
    {ysSendFile,       "SendFile",      srWorking, srWorking, false, false},
    {ysFinish,         "Finish",        srWorking, srWorking, false, false},
    {ysBatchEndReply,  "BatchEndReply", srIdle,    srWorking, false, false},
    {ysDone,           "Done",          srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kYmodemTransmitRows, ysStart));
static_assert(std::size(kYmodemTransmitRows) == ysStartHeader);

// The receiver: idle while it waits to send its start character and for a header.
inline constexpr YmodemStateRow kYmodemReceiveRows[] = {
    // state               name                  result     entered    reads  header
    {ysStartHeader,        "StartHeader",        srWorking, srWorking, false, false},
    {ysSendStartChar,      "SendStartChar",      srIdle,    srWorking, false, false},
    {ysWaitForHeader,      "WaitForHeader",      srIdle,    srWorking, false, false},
    {ysWaitForHeaderStart, "WaitForHeaderStart", srIdle,    srWorking, false, false},
    {ysCollectHeader,      "CollectHeader",      srIdle,    srWorking, false, false},
    {ysCheckHeader,        "CheckHeader",        srWorking, srWorking, false, false},
    {ysReceiveStartFile,   "ReceiveStartFile",   srWorking, srWorking, false, false},
    {ysReceiveFile,        "ReceiveFile",        srWorking, srWorking, false, false},
    {ysReceiveFinish,      "ReceiveFinish",      srWorking, srWorking, false, false},
    {ysReceiveDone,        "ReceiveDone",        srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kYmodemReceiveRows, ysStartHeader));
static_assert(std::size(kYmodemReceiveRows) == ysReceiveDone - ysStartHeader + 1);

// The state's name, for traces; "?" for a value of no state.
const char* YmodemStateName(uint8_t state);

}  // namespace qmx
