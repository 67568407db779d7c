// A protocol object whose counters a test sets by hand, for the status and log hooks.
#pragma once

#include "protocol/protocol_object.h"

namespace qmx::testing {

class FakeProtocol final : public ProtocolObject {
public:
    explicit FakeProtocol(PortObject& port) : ProtocolObject(port, 0) {}
    void PrepareTransmit() override {}
    StepResult TransmitStep() override { return srDone; }
    void PrepareReceive() override {}
    StepResult ReceiveStep() override { return srDone; }
};

}  // namespace qmx::testing
