// A port for the frame tests: what the protocol writes is kept in `sent`, and what it reads
// comes from `incoming`, of which only `readable` characters have "arrived" so far, so a
// test decides where a reader must stop and resume.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/port_object.h"

namespace qmx::test {

class LoopPort : public PortObject {
public:
    LoopPort() {
        rec.baud = 115200;
        rec.txBufferSize = 32768;
        rec.rxBufferSize = 32768;
        rec.errorHook = [](void*, uint16_t&) {};  // as the driver's: reduce codes in a transfer
        record = &rec;
    }
    ~LoopPort() override { record = nullptr; }

    // Characters that arrive now (all of them unless `arrived` is given).
    void Arrive(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
        readable = incoming.size();
    }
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
    void SendLineBreak() override { ++breaks; }
    void PurgeInput() override {
        incoming.clear();
        readable = 0;
    }
    void PurgeOutput() override { ++outputPurges; }
    uint16_t OutputCount() override { return pendingOutput; }
    uint16_t OutputRoom() override { return 65535; }
    bool CarrierPresent() override { return true; }

    PortRecord rec;
    std::vector<uint8_t> sent;
    std::deque<uint8_t> incoming;
    size_t readable = 0;
    int breaks = 0;
    int outputPurges = 0;
    uint16_t pendingOutput = 0;
};

}  // namespace qmx::test
