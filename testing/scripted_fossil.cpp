/*
 * Stands in for a FOSSIL serial driver by installing its own entry point and answering each call
 * from scripted port state. The static Answer hands the registers to the instance in current_,
 * where AnswerPort picks the port by DX and the function by AH and leaves its reply in AX.
 * Received bytes are queued in rx through Feed and taken out by the receive and block read calls,
 * while sent bytes are counted and, if wanted, kept in tx.
 */
#include "testing/scripted_fossil.h"

#include <cstring>

namespace qmx {

namespace {

// The driver information block of 1Bh: 19 bytes, words little-endian.
constexpr uint16_t kInfoSize = 19;

void PutWord(uint8_t* block, int at, uint16_t value) {
    block[at] = static_cast<uint8_t>(value & 0xFF);
    block[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// A plain function entry carries no object, so the instance is found here. Only one may live at a
// time: the destructor sets this to null and does not bring back an earlier instance.
ScriptedFossil* ScriptedFossil::current_ = nullptr;

ScriptedFossil::ScriptedFossil(InstallEntry install) : install_(install) {
    // Answer uses current_ unchecked, so no driver call may arrive before the constructor has
    // finished or after the destructor has begun.
    previous_ = install_(Answer);
    current_ = this;
}

ScriptedFossil::~ScriptedFossil() {
    current_ = nullptr;
    install_(previous_);
}

// Counts from the call log, which grows only while logCalls is set; calls made with it off are not
// seen here.
int ScriptedFossil::Count(uint8_t function, uint16_t dx) const {
    int n = 0;
    for (const ScriptedCall& c : calls_)
        if (c.function == function && c.dx == dx) ++n;
    return n;
}

int ScriptedFossil::Count(uint8_t function) const {
    int n = 0;
    for (const ScriptedCall& c : calls_)
        if (c.function == function) ++n;
    return n;
}

void ScriptedFossil::Feed(uint16_t index, const std::vector<uint8_t>& bytes) {
    ports_[index].Arrive(bytes.data(), bytes.size());
}

void ScriptedFossil::Answer(FossilRegisters& regs) { current_->AnswerPort(regs); }

void ScriptedFossil::AnswerPort(FossilRegisters& regs) {
    const uint8_t function = regs.ah();
    // Logged before the switch, because the cases overwrite AX and with it the AL the caller
    // passed.
    if (logCalls) calls_.push_back({function, regs.al(), regs.dx});
    ScriptedPort& p = ports_[regs.dx];
    const uint8_t modem = p.carrier ? 0x80 : 0x00;
    // A non-negative outputFree overrides the computed room. Otherwise room is size less queued:
    // 1024 with 1000 queued leaves 24.
    const auto free = [&p]() -> uint16_t {
        return p.outputFree >= 0 ? static_cast<uint16_t>(p.outputFree)
                                 : static_cast<uint16_t>(p.outputSize - p.queued);
    };
    const auto send = [&p](const uint8_t* bytes, size_t n) {
        p.sentCount += n;
        if (p.keepSent) p.tx.insert(p.tx.end(), bytes, bytes + n);
    };
    // The high status byte: 0x01 for input waiting, 0x20 for room in the output. It is taken
    // before the call acts. With input, room and carrier, a status call answers 0x2180.
    const uint8_t line = static_cast<uint8_t>((p.rx.empty() ? 0 : 0x01) | (free() > 0 ? 0x20 : 0));
    switch (function) {
        case 0x00:  // set the line
            p.lineBytes.push_back(regs.al());
            p.lineDx.push_back(regs.dx);
            // With serves off, AX goes back as it came in, though the request is still recorded
            // above.
            if (p.serves) regs.ax = static_cast<uint16_t>((line << 8) | modem | 0x08);
            break;
        case 0x01: {  // transmit, waiting
            const uint8_t c = regs.al();
            send(&c, 1);
            ++p.transmits;
            // The byte has been counted as sent before this check, even when the answer is a
            // failure. With failTransmitFrom at 3, calls 1 and 2 are answered normally and the
            // third and all later ones get 0x8780.
            if (p.failTransmitFrom > 0 && p.transmits >= p.failTransmitFrom) {
                regs.ax = 0x8780;
                break;
            }
            regs.ax = p.transmitAx >= 0 ? static_cast<uint16_t>(p.transmitAx)
                                        : static_cast<uint16_t>((0x60 << 8) | modem);
            break;
        }
        case 0x02:  // receive, waiting
            if (p.rx.empty()) {
                regs.ax = 0x0700;  // what a driver gives when nothing came in time
            } else {
                uint8_t ah = p.receiveAh;
                // Queued AH values go first, one for each byte delivered; receiveAh serves once
                // they run out. An empty rx uses none of them up.
                if (!p.receiveAhs.empty()) {
                    ah = p.receiveAhs.front();
                    p.receiveAhs.pop_front();
                }
                regs.ax = static_cast<uint16_t>((ah << 8) | p.rx.front());
                p.rx.pop_front();
            }
            break;
        case 0x03: regs.ax = static_cast<uint16_t>((line << 8) | modem); break;  // status
        case 0x04: regs.ax = p.present ? 0x1954 : 0; break;                       // initialise
        case 0x05: break;                                                         // de-initialise
        case 0x06: p.dtr = regs.al() != 0; break;
        case 0x08: break;  // flush output
        case 0x09: p.tx.clear(); break;  // purge output
        case 0x0A: p.rx.clear(); break;  // purge input
        case 0x0B: {  // transmit, not waiting
            const uint8_t c = regs.al();
            send(&c, 1);
            // Reports the byte as accepted without looking at the free room.
            regs.ax = 1;
            break;
        }
        case 0x0F: p.flowMask = regs.al(); break;
        case 0x18:  // read a block
            if (p.blockCalls) {
                uint16_t n = 0;
                auto* out = static_cast<uint8_t*>(regs.buffer);
                // Stops at CX bytes or when rx runs dry, so an empty queue answers 0 at once.
                while (n < regs.cx && !p.rx.empty()) {
                    out[n++] = p.rx.front();
                    p.rx.pop_front();
                }
                regs.ax = n;
            }
            break;
        case 0x19:  // write a block
            if (p.blockCalls) {
                const uint16_t room = free();
                // Takes only what fits: CX of 100 with 24 free sends 24 and answers 24, and the
                // caller has to offer the rest again.
                const uint16_t n = regs.cx < room ? regs.cx : room;
                send(static_cast<const uint8_t*>(regs.buffer), n);
                if (p.drainsAtOnce) {
                    // nothing stays queued
                } else if (p.outputFree >= 0) {
                    // n is never above the room, so this cannot fall below 0, which would switch
                    // the override off.
                    p.outputFree -= n;
                } else {
                    p.queued = static_cast<uint16_t>(p.queued + n);
                }
                regs.ax = n;
            }
            break;
        case 0x1B: {  // driver information
            uint8_t block[kInfoSize] = {};
            block[0] = kInfoSize;
            PutWord(block, 8, p.inputSize);
            // Held at 0 when rx has reached the buffer size, as the word would wrap: 5000 waiting
            // in 4096 would read as 64632 free.
            PutWord(block, 10, p.rx.size() < p.inputSize
                                   ? static_cast<uint16_t>(p.inputSize - p.rx.size())
                                   : 0);
            PutWord(block, 12, p.outputSize);
            PutWord(block, 14, free());
            block[18] = p.lineParams;
            // Copies no more than CX bytes, so a shorter buffer is not overrun; AX gives the full
            // 19 regardless.
            std::memcpy(regs.buffer, block, regs.cx < kInfoSize ? regs.cx : kInfoSize);
            regs.ax = kInfoSize;
            break;
        }
        default: break;
    }
}

}  // namespace qmx
