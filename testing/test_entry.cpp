/*
 * Writes straight into the globals of the clock, the serial driver and the allocator, so a change
 * takes effect without passing through the program's own calls. Clock calls alter only the stored
 * time; bytes move between rings and lines when ServiceVirtualTimePorts runs. Line assignments and
 * ring sizes are only stored here.
 */
#include "testing/test_entry.h"

#include <utility>

#include "common/dates_paths.h"
#include "platform/clock.h"
#include "platform/serial_ports.h"
#include "platform/virtual_clock.h"

namespace qmx {

namespace {

constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;

void (*resetHook)() = nullptr;

}  // namespace

void UseVirtualClock(uint64_t startMicros) {
    virtualClock.inUse = true;
    virtualClock.micros = startMicros % kMicrosPerDay;
}

void UseHostClock() { virtualClock.inUse = false; }

// Wraps at midnight: 86,399,999,999 plus 2 gives 1. Does not switch the virtual clock on.
void AdvanceVirtualClock(uint64_t micros) {
    virtualClock.micros = (virtualClock.micros + micros) % kMicrosPerDay;
}

void SetVirtualClock(uint64_t micros) { virtualClock.micros = micros % kMicrosPerDay; }

uint64_t IdleWaitCalls() { return serial::idleWaitCalls; }

void SetRingSizes(uint16_t rxBytes, uint16_t txBytes) {
    serial::defaultRxBytes = rxBytes == 0 ? kDefaultRingBytes : rxBytes;
    serial::defaultTxBytes = txBytes == 0 ? kDefaultRingBytes : txBytes;
}

void SetResetHook(void (*hook)()) { resetHook = hook; }

void ResetSerialDriver() {
    for (serial::Port& p : serial::ports) {
        serial::ClosePort(p, false);
        p.reasonShown = false;
    }
    if (resetHook != nullptr) resetHook();
    SetRingSizes(0, 0);
}

void AssignLine(uint16_t port, std::function<std::unique_ptr<LineBackend>()> opener,
                uint16_t rxBytes, uint16_t txBytes) {
    if (port >= kSerialPorts) return;
    serial::Port& p = serial::ports[port];
    // Closed before the opener is replaced, so the port cannot stay open on its former line.
    serial::ClosePort(p, false);
    p.assigned = std::move(opener);
    p.assignedRx = rxBytes;
    p.assignedTx = txBytes;
}

void UnassignLine(uint16_t port) {
    if (port >= kSerialPorts) return;
    serial::Port& p = serial::ports[port];
    // Only an assigned port is closed; one without an opener is left as it is.
    if (p.assigned) serial::ClosePort(p, false);
    p.assigned = nullptr;
}

namespace {

uint32_t allocationsBeforeFailure = 0;

bool CountAllocation() {
    // With 3, two allocations pass and the third fails; the count then rests at 0, so later ones
    // pass again.
    return allocationsBeforeFailure != 0 && --allocationsBeforeFailure == 0;
}

}  // namespace

void FailAllocationAfter(uint32_t allocations) {
    allocationsBeforeFailure = allocations;
    allocationFaultHook = allocations != 0 ? CountAllocation : nullptr;
}

uint32_t AllocationsBeforeFailure() { return allocationsBeforeFailure; }

void ServiceVirtualTimePorts() {
    // Visits set bits from the lowest up: 0b1010 services ports 1 and 3.
    for (uint64_t left = serial::countedPorts; left != 0; left &= left - 1) {
        serial::Port& p = serial::ports[static_cast<size_t>(__builtin_ctzll(left))];
        if (p.line) serial::SyncWithLine(p);
    }
}

}  // namespace qmx
