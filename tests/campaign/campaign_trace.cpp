// State traces of both sides for looking at one run (QMX_CAMPAIGN_TRACE): the XMODEM and
// YMODEM machines here, apart from the ZMODEM headers (both name the control characters).
#include <cstdio>

#include "platform/clock.h"
#include "platform/program_state.h"
#include "protocol/protocol_object.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"

namespace qmx::campaign {

namespace {

void PrintTransition(const ProtocolObject& p, const char* machine, uint8_t from, uint8_t to) {
    const bool y = machine[0] == 'y';
    std::fprintf(stderr, "%10.3f %p %s %s -> %s status %u\n", ReadTickCounter() / 18.2065,
                 static_cast<const void*>(&p), machine, y ? YmodemStateName(from) : XmodemStateName(from),
                 y ? YmodemStateName(to) : XmodemStateName(to), Program().status);
}

}  // namespace

void TraceXymodem(ProtocolObject* p) {
    if (auto* x = dynamic_cast<XmodemProtocol*>(p)) x->SetStateTrace(PrintTransition);
}

}  // namespace qmx::campaign
