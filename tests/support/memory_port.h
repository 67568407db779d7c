// A port in memory, with no driver behind it: what the protocol writes is kept in `sent`, and
// what it reads comes from `incoming`, of which only `readable` characters have "arrived" so
// far, so a test decides where a reader must stop and resume. Carrier, output still queued,
// the modem lines and a pending abort are what the test sets; ReportError is the real one,
// with a hook installed as the driver's is, so that codes are reduced while a protocol runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/port_object.h"

namespace qmx::test {

class MemoryPort : public PortObject {
public:
    MemoryPort() {
        rec.baud = 115200;
        rec.txBufferSize = 32768;
        rec.rxBufferSize = 32768;
        rec.modemControl = 3;  // DTR and RTS up, as an open line has them
        rec.errorHook = [](void*, uint16_t&) {};
        record = &rec;
    }
    ~MemoryPort() override { record = nullptr; }  // nothing for Close to release

    // Characters that arrive now.
    void Arrive(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
        readable = incoming.size();
    }
    // Characters on their way, readable only once Release lets them through.
    void Queue(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    void Release(size_t n) { readable = std::min(incoming.size(), readable + n); }

    void ReadChar(uint8_t& c) override {
        if (readable == 0) {
            ReportError(kReportedClass + scNoCharacters);
            return;
        }
        c = incoming.front();
        incoming.pop_front();
        --readable;
        Program().status = 0;
    }
    void WriteChar(uint8_t c) override {
        sent.push_back(c);
        Program().status = 0;
    }
    bool HasInput() override { return readable > 0; }
    void SetModemLines(bool dtr, bool rts) override {
        rec.modemControl = static_cast<uint8_t>((dtr ? 1 : 0) | (rts ? 2 : 0));
        rtsEvents.push_back(rts);
    }
    void SendLineBreak() override { ++breaks; }
    void PurgeInput() override {
        incoming.clear();
        readable = 0;
    }
    void PurgeOutput() override { ++outputPurges; }
    uint16_t OutputCount() override { return pendingOutput; }
    uint16_t OutputRoom() override { return 65535; }
    uint8_t ModemLineBits() override { return rec.modemControl; }
    bool AbortRequested() override { return abort; }
    bool PollAbort() override { return abort; }
    bool CarrierPresent() override { return carrier; }

    PortRecord rec;
    std::vector<uint8_t> sent;
    std::deque<uint8_t> incoming;
    size_t readable = 0;
    uint16_t pendingOutput = 0;  // what OutputCount says is still queued
    bool carrier = true;
    bool abort = false;
    int breaks = 0;
    int outputPurges = 0;
    std::vector<bool> rtsEvents;  // the RTS state of every SetModemLines, in order
};

}  // namespace qmx::test
