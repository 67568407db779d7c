// The states of the ZMODEM machines and their tables: the transmit machine
// (zmodem_protocol_transmit.cpp) and the receive machine (zmodem_protocol_receive.cpp) share
// one enum, `zState`, and each has its table of rows in the enum's order.
#pragma once

#include <cstdint>
#include <iterator>

#include "protocol/state_table.h"

namespace qmx {

// States of the transmit machine (0..16) and of the receive machine (17..35).
enum ZmodemState : uint8_t {
    tzStart = 0,
    tzWaitInit = 1,
    tzNextFile = 2,
    tzSendFile = 3,
    tzWaitFileReply = 4,
    tzStartData = 5,
    tzReadBlock = 6,
    tzSendBlock = 7,
    tzSendEof = 8,
    tzWaitAck = 9,
    tzDrainEof = 10,
    tzWaitEofReply = 11,
    tzSendFin = 12,
    tzWaitFin = 13,
    tzError = 14,
    tzCleanup = 15,
    tzDone = 16,
    rzStart = 17,
    rzSendInvite = 18,
    rzWaitHeader = 19,
    rzCollectFileInfo = 20,
    rzAckAttention = 21,
    rzCollectAttention = 22,
    rzSendPos = 23,
    rzOpenFile = 24,
    // The receiver waits for the sender's check of the part of the file it holds before it
    // resumes into a file this run did not start.
    rzCheckPrefix = 25,
    rzWaitData = 26,
    rzCollectData = 27,
    rzWaitAfterFrame = 28,
    rzCheckEof = 29,
    rzSendFin = 30,
    rzWaitOO = 31,
    rzError = 32,
    rzDrain = 33,
    rzCleanup = 34,
    rzDone = 35,
};

using ZmodemStateRow = StateRow<ZmodemState>;

// The transmit machine. A state that waits for a header reads it in the step's common part;
// the end of a file that drains from the port is read for headers too (tzDrainEof), so that
// a ZRPOS for data the receiver lost is served at once, not after the buffer has emptied
// (half a minute of a full buffer on a slow line), and a receiver that keeps asking while the
// line stalls is heard; the drain itself reads nothing it holds, though. While the data
// streams the step is idle only when the port had no room for the subpacket: reading the
// next block (tzReadBlock), or trying a block just read (entering tzSendBlock), waits for
// nothing.
inline constexpr ZmodemStateRow kZmodemTransmitRows[] = {
    // state          name               result     entered    reads  header
    {tzStart,         "tzStart",         srWorking, srWorking, false, false},
    {tzWaitInit,      "tzWaitInit",      srIdle,    srIdle,    true,  true},
    {tzNextFile,      "tzNextFile",      srWorking, srWorking, false, false},
    {tzSendFile,      "tzSendFile",      srWorking, srWorking, false, false},
    {tzWaitFileReply, "tzWaitFileReply", srIdle,    srIdle,    true,  true},
    {tzStartData,     "tzStartData",     srWorking, srWorking, false, false},
    {tzReadBlock,     "tzReadBlock",     srWorking, srWorking, false, false},
    {tzSendBlock,     "tzSendBlock",     srIdle,    srWorking, true,  true},
    {tzSendEof,       "tzSendEof",       srWorking, srWorking, false, false},
    {tzWaitAck,       "tzWaitAck",       srIdle,    srIdle,    true,  true},
    {tzDrainEof,      "tzDrainEof",      srIdle,    srIdle,    false, true},
    {tzWaitEofReply,  "tzWaitEofReply",  srIdle,    srIdle,    true,  true},
    {tzSendFin,       "tzSendFin",       srWorking, srWorking, false, false},
    {tzWaitFin,       "tzWaitFin",       srIdle,    srIdle,    true,  true},
    {tzError,         "tzError",         srWorking, srWorking, false, false},
    {tzCleanup,       "tzCleanup",       srWorking, srWorking, false, false},
    {tzDone,          "tzDone",          srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kZmodemTransmitRows, tzStart));
static_assert(std::size(kZmodemTransmitRows) == rzStart);

// The receive machine. Every wait releases the processor: the delay before an invitation,
// the ZFILE and ZSINIT subpackets, the data, the drain of a cancel and the end-of-batch wait
// for "OO" (a busy loop there would keep the processor for the whole wait).
inline constexpr ZmodemStateRow kZmodemReceiveRows[] = {
    // state             name                  result     entered    reads  header
    {rzStart,            "rzStart",            srWorking, srWorking, false, false},
    {rzSendInvite,       "rzSendInvite",       srIdle,    srIdle,    false, false},
    {rzWaitHeader,       "rzWaitHeader",       srIdle,    srIdle,    true,  true},
    {rzCollectFileInfo,  "rzCollectFileInfo",  srIdle,    srIdle,    true,  false},
    {rzAckAttention,     "rzAckAttention",     srWorking, srWorking, false, false},
    {rzCollectAttention, "rzCollectAttention", srIdle,    srIdle,    true,  false},
    {rzSendPos,          "rzSendPos",          srWorking, srWorking, false, false},
    {rzOpenFile,         "rzOpenFile",         srWorking, srWorking, false, false},
    {rzCheckPrefix,      "rzCheckPrefix",      srIdle,    srIdle,    true,  true},
    {rzWaitData,         "rzWaitData",         srIdle,    srIdle,    true,  true},
    {rzCollectData,      "rzCollectData",      srIdle,    srIdle,    true,  false},
    {rzWaitAfterFrame,   "rzWaitAfterFrame",   srIdle,    srIdle,    true,  true},
    {rzCheckEof,         "rzCheckEof",         srWorking, srWorking, false, false},
    {rzSendFin,          "rzSendFin",          srWorking, srWorking, false, false},
    {rzWaitOO,           "rzWaitOO",           srIdle,    srIdle,    true,  false},
    {rzError,            "rzError",            srWorking, srWorking, false, false},
    {rzDrain,            "rzDrain",            srIdle,    srIdle,    false, false},
    {rzCleanup,          "rzCleanup",          srWorking, srWorking, false, false},
    {rzDone,             "rzDone",             srDone,    srDone,    false, false},
};
static_assert(RowsInStateOrder(kZmodemReceiveRows, rzStart));
static_assert(std::size(kZmodemReceiveRows) == rzDone - rzStart + 1);

// The row of a state of either machine (`state` one of ZmodemState).
constexpr const ZmodemStateRow& ZmodemRow(uint8_t state) {
    return state < rzStart ? RowOf(kZmodemTransmitRows, tzStart, state)
                           : RowOf(kZmodemReceiveRows, rzStart, state);
}

// The state's name, for traces of a failing run; "?" for a value of no state.
const char* ZmodemStateName(uint8_t state);

}  // namespace qmx
