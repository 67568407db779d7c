// The XMODEM and YMODEM tests' tools on the simulated line (support/sim_pair.h): a sender
// the test plays from a script, and checks on what a receiver got or the line carried.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/block_checks.h"
#include "common/control_chars.h"
#include "support/file_times.h"
#include "support/random_bytes.h"
#include "support/sim_pair.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"

namespace qmx::test {

namespace fs = std::filesystem;

// An XMODEM-received file is the sent data padded to a whole block with blockFillChar.
inline ::testing::AssertionResult PaddedCopyOf(const std::vector<uint8_t>& sent,
                                               const std::vector<uint8_t>& got) {
    if (got.size() < sent.size())
        return ::testing::AssertionFailure() << "received " << got.size() << " of " << sent.size();
    if (!std::equal(sent.begin(), sent.end(), got.begin()))
        return ::testing::AssertionFailure() << "data differ";
    if (got.size() - sent.size() >= 1024)
        return ::testing::AssertionFailure() << "padding of " << got.size() - sent.size();
    for (size_t i = sent.size(); i < got.size(); ++i)
        if (got[i] != 0x1A) return ::testing::AssertionFailure() << "padding byte " << i;
    return ::testing::AssertionSuccess();
}

// The bytes one direction delivered, read back from the line's trace (needs config.trace).
inline std::vector<uint8_t> DeliveredBytes(const SimLine& line, bool aToB) {
    std::vector<uint8_t> out;
    std::istringstream in(line.Trace());
    std::string time, dir, kind, byte;
    const std::string want = aToB ? "A>B" : "B>A";
    while (in >> time >> dir >> kind >> byte)
        if (dir == want && kind == "byte") out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline bool Contains(const std::vector<uint8_t>& hay, const std::string& needle) {
    const std::vector<uint8_t> n(needle.begin(), needle.end());
    return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

// A sender the test plays: it reacts to what our receiver sends, from a list of actions
// taken one per character received (or after a silence).
struct SenderAction {
    enum Kind { kBlock, kHeader, kEot, kCan, kRaw, kNothing } kind;
    uint8_t number = 1;     // block number on the wire; CANs in a row for kCan
    uint8_t dataSeed = 1;   // data of the block: bytes from `offset` on of the seed's 1024
    bool damage = false;    // a wrong check
    bool chain = false;     // the next action follows at once
    uint16_t length = 128;  // 1024: an STX block
    uint16_t offset = 0;
    std::string header = {};  // kHeader: the data of block 0 (name, zero byte, size), zero-filled;
                              // kRaw: the bytes sent
    bool untilAck = false;    // sent again on every reply but ACK, as a sender does with EOT
    uint16_t withheld = 0;    // bytes of the block's end that never arrive
};

class ScriptedSender {
public:
    // Acts once our receiver has sent its start character, then after each reply.
    ScriptedSender(PortObject& port, std::vector<SenderAction> actions, bool answerC)
        : port_(port), actions_(std::move(actions)), answerC_(answerC) {}
    int Step(bool otherDone) {
        while (port_.HasInput()) {
            uint8_t c;
            port_.ReadChar(c);
            heard += Name(c);
            if (!Name(c).empty()) heardAt.push_back(ClockMicros());
            last_ = c;
            if (otherDone) continue;
            if (!started_) {
                if (c == 'C' && !answerC_) continue;
                if (c != 'C' && c != 'G' && c != kNak) continue;
                started_ = true;
                crc_ = c != kNak;
            }
            Act();
        }
        return otherDone ? srDone : srIdle;
    }
    static std::vector<uint8_t> Data(uint8_t seed, uint16_t offset = 0, uint16_t length = 128) {
        const auto all = RandomBytes(1024, seed);
        return std::vector<uint8_t>(all.begin() + offset, all.begin() + offset + length);
    }
    std::string heard;  // C, G, N (NAK), A (ACK), X (cancel)
    std::vector<uint64_t> heardAt;  // the virtual time each of them was heard

private:
    static std::string Name(uint8_t c) {
        switch (c) {
            case 'C': return "C";
            case 'G': return "G";
            case kNak: return "N";
            case kAck: return "A";
            case kCan: return "X";
            default: return "";
        }
    }
    void Act() {
        if (repeating_) {
            if (last_ != kAck) {
                Perform(actions_[next_ - 1]);
                return;
            }
            repeating_ = false;
        }
        if (next_ >= actions_.size()) return;
        const SenderAction a = actions_[next_++];
        Perform(a);
        repeating_ = a.untilAck;
        if (a.chain) Act();
    }
    void Perform(const SenderAction& a) {
        if (a.kind == SenderAction::kEot) {
            port_.WriteChar(kEot);
        } else if (a.kind == SenderAction::kCan) {
            for (int i = 0; i < a.number; ++i) port_.WriteChar(kCan);
        } else if (a.kind == SenderAction::kRaw) {
            for (char c : a.header) port_.WriteChar(static_cast<uint8_t>(c));
        } else if (a.kind == SenderAction::kBlock || a.kind == SenderAction::kHeader) {
            std::vector<uint8_t> data;
            if (a.kind == SenderAction::kHeader) {
                data.assign(128, 0);
                std::copy(a.header.begin(), a.header.end(), data.begin());
            } else {
                data = Data(a.dataSeed, a.offset, a.length);
            }
            const uint8_t number = a.kind == SenderAction::kHeader ? 0 : a.number;
            std::vector<uint8_t> wire = {data.size() == 1024 ? kStx : kSoh, number,
                                         static_cast<uint8_t>(255 - number)};
            wire.insert(wire.end(), data.begin(), data.end());
            if (crc_) {
                uint16_t crc = UpdateCrc16(data.data(), data.size(), 0);
                crc = UpdateCrc16(0, UpdateCrc16(0, crc));
                if (a.damage) crc ^= 1;
                wire.push_back(static_cast<uint8_t>(crc >> 8));
                wire.push_back(static_cast<uint8_t>(crc));
            } else {
                uint8_t sum = static_cast<uint8_t>(UpdateChecksum(data.data(), data.size(), 0));
                if (a.damage) sum ^= 1;
                wire.push_back(sum);
            }
            for (size_t i = 0; i + a.withheld < wire.size(); ++i) port_.WriteChar(wire[i]);
        }
    }
    PortObject& port_;
    std::vector<SenderAction> actions_;
    size_t next_ = 0;
    bool answerC_;
    bool started_ = false, crc_ = false, repeating_ = false;
    uint8_t last_ = 0;
};

// Runs `peer` (a ScriptedSender or any type with its Step(bool otherDone)) on side 0 against
// our receiver `rx` on side 1 until both are done or the virtual time limit; the peer keeps
// reading what the receiver sends once it has ended.
template <class Peer>
SimRunResult RunScripted(SimPair& pair, Peer& peer, ProtocolObject& rx, uint64_t limitMicros) {
    bool rxDone = false;
    auto steps = ReceiveSteps(rx);
    return pair.Run([&] { return peer.Step(rxDone); },
                    [&] {
                        const int r = steps();
                        if (r == srDone) rxDone = true;
                        return r;
                    },
                    limitMicros);
}

}  // namespace qmx::test
