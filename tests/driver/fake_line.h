// The driver's tests' line: the scripted interrupt-14h driver answering for COM1 with carrier
// as the test sets it, an empty transmit buffer and a line at 19200 bps (rate code 0), and
// COM1 open on it for the test's lifetime. Nothing is sent anywhere.
#pragma once

#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "testing/scripted_fossil.h"

namespace qmx::testing {

class FakeLine {
public:
    FakeLine() : fossil(SetFossilDriver), com1(fossil.port(0)) {
        com1.lineParams = 0;
        port.Open(0, 4096, 4096);
    }
    ~FakeLine() { port.Close(); }

    ScriptedFossil fossil;
    ScriptedPort& com1;
    PortObject port;
};

}  // namespace qmx::testing
