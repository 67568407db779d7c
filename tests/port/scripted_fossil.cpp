/*
 * Swaps an in-memory driver in for the installed FOSSIL entry, so port code under test runs
 * against queues held per DX value. The entry is a plain function without an owner argument, so
 * the static current_ leads from Entry to the live object, and only one such object may exist at a
 * time. Answer logs the call first, then reads and changes the port's fields and leaves its result
 * in the registers. Feed fills what the port will receive, and the Count overloads search the log.
 */
#include "scripted_fossil.h"

#include <cstring>

namespace qmx::test {

ScriptedFossil* ScriptedFossil::current_ = nullptr;

ScriptedFossil::ScriptedFossil() {
    previousState_ = SwitchProgramState(&state);
    previousEntry_ = SetFossilDriver(Entry);
    current_ = this;
}

ScriptedFossil::~ScriptedFossil() {
    // Undoes the constructor in reverse order. From here until the previous entry is back, no
    // driver call may happen, because Entry would go through a null pointer.
    current_ = nullptr;
    SetFossilDriver(previousEntry_);
    SwitchProgramState(previousState_);
}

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

// Appends behind bytes still unread, without checking inputSize. Keep the total within it, since
// 1Bh subtracts the queue length from that size.
void ScriptedFossil::Feed(uint16_t index, const std::vector<uint8_t>& bytes) {
    ScriptedPort& p = ports_[index];
    p.rx.insert(p.rx.end(), bytes.begin(), bytes.end());
}

void ScriptedFossil::Entry(FossilRegisters& regs) { current_->Answer(regs); }

void ScriptedFossil::Answer(FossilRegisters& regs) {
    const uint8_t function = regs.ah();
    calls_.push_back({function, regs.dx});
    // A DX not seen before gets a port with the default settings, which counts as present and
    // serving. A test of a missing port must say so beforehand.
    ScriptedPort& p = ports_[regs.dx];
    const uint8_t modem = p.carrier ? 0x80 : 0x00;
    const auto free = [&p]() -> uint16_t {
        return p.outputFree >= 0 ? static_cast<uint16_t>(p.outputFree)
                                 : static_cast<uint16_t>(p.outputSize - p.queued);
    };
    // Taken before the function acts: an empty receive queue with output room gives 20h, and one
    // waiting byte makes it 21h.
    const uint8_t line = static_cast<uint8_t>((p.rx.empty() ? 0 : 0x01) | (free() > 0 ? 0x20 : 0));
    switch (function) {
        case 0x00:
            p.lineBytes.push_back(regs.al());
            p.lineDx.push_back(regs.dx);
            if (p.serves) regs.ax = static_cast<uint16_t>((line << 8) | modem | 0x08);
            break;
        case 0x01:
            p.tx.push_back(regs.al());
            ++p.transmits;
            // The byte is already in tx when the failure is answered. With failTransmitFrom at 3,
            // two calls succeed and every later one returns 8780h, whatever transmitAx holds.
            if (p.failTransmitFrom > 0 && p.transmits >= p.failTransmitFrom) {
                regs.ax = 0x8780;
                break;
            }
            regs.ax = p.transmitAx >= 0 ? static_cast<uint16_t>(p.transmitAx)
                                        : static_cast<uint16_t>((0x60 << 8) | modem);
            break;
        case 0x02:
            if (p.rx.empty()) {
                regs.ax = 0x0700;  // what a driver gives when nothing came in time
            } else {
                uint8_t ah = p.receiveAh;
                if (!p.receiveAhs.empty()) {
                    ah = p.receiveAhs.front();
                    p.receiveAhs.pop_front();
                }
                regs.ax = static_cast<uint16_t>((ah << 8) | p.rx.front());
                p.rx.pop_front();
            }
            break;
        case 0x03: regs.ax = static_cast<uint16_t>((line << 8) | modem); break;
        case 0x04: regs.ax = p.present ? 0x1954 : 0; break;
        case 0x05: break;
        case 0x06: p.dtr = regs.al() != 0; break;
        case 0x08: break;
        case 0x09: p.tx.clear(); break;
        case 0x0A: p.rx.clear(); break;
        case 0x0B:
            p.tx.push_back(regs.al());
            regs.ax = 1;
            break;
        case 0x0F: p.flowMask = regs.al(); break;
        case 0x18:
            if (p.blockCalls) {
                uint16_t n = 0;
                auto* out = static_cast<uint8_t*>(regs.buffer);
                while (n < regs.cx && !p.rx.empty()) {
                    out[n++] = p.rx.front();
                    p.rx.pop_front();
                }
                regs.ax = n;
            }
            break;
        case 0x19:
            if (p.blockCalls) {
                const uint16_t room = free();
                // With CX 25 and outputFree 10, ten bytes are taken and outputFree ends at 0. It
                // can't fall below zero here, so it never turns into the -1 setting.
                const uint16_t n = regs.cx < room ? regs.cx : room;
                const auto* in = static_cast<const uint8_t*>(regs.buffer);
                p.tx.insert(p.tx.end(), in, in + n);
                if (p.outputFree >= 0)
                    p.outputFree -= n;
                else
                    p.queued = static_cast<uint16_t>(p.queued + n);
                regs.ax = n;
            }
            break;
        case 0x1B: {
            uint8_t block[19] = {};
            block[0] = 19;
            const auto put = [&block](int at, uint16_t v) {
                block[at] = static_cast<uint8_t>(v & 0xFF);
                block[at + 1] = static_cast<uint8_t>(v >> 8);
            };
            put(8, p.inputSize);
            put(10, static_cast<uint16_t>(p.inputSize - p.rx.size()));
            put(12, p.outputSize);
            put(14, free());
            block[18] = p.lineParams;
            // A short CX truncates the copy, yet AX still reports 19.
            std::memcpy(regs.buffer, block, regs.cx < 19 ? regs.cx : 19);
            regs.ax = 19;
            break;
        }
        default: break;
    }
}

}  // namespace qmx::test
