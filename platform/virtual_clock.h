// The clock's virtual mode, as the clock and the tests' entry points (testing/test_entry.h)
// see it. Nothing else includes this.
#pragma once

#include <cstdint>

namespace qmx {

struct VirtualClock {
    bool inUse = false;   // ClockMicros answers `micros`, and nothing reads the host clock
    uint64_t micros = 0;  // the time of day, below a day
};
extern VirtualClock virtualClock;

}  // namespace qmx
