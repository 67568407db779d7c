// The entry points the tests, the benchmarks and the fuzz targets drive the platform layer
// through. The program itself has none of them: they live in the testing library, which qmx
// does not link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qmx {

class LineBackend;

// The virtual clock (platform/clock.h): while it is in use nothing reads the host clock,
// and it moves only when it is moved.
void UseVirtualClock(uint64_t startMicros);
void UseHostClock();
void AdvanceVirtualClock(uint64_t micros);
// Sets the virtual time of day; wraps at midnight.
void SetVirtualClock(uint64_t micros);

// How often the serial driver's idle wait has been called since the program started.
uint64_t IdleWaitCalls();

// Ring sizes of the serial ports initialised from now on (0 keeps the default of 32 KiB).
void SetRingSizes(uint16_t rxBytes, uint16_t txBytes);

// Closes every serial port at once (no draining), forgets the ring sizes and the reasons
// already printed, then calls the reset hook.
void ResetSerialDriver();
// What ResetSerialDriver calls once the ports are closed: the simulated line sets the one
// that forgets its lines. Null for none.
void SetResetHook(void (*hook)());

// Makes the port's next initialise (04h) open the line `opener` gives instead of the one
// QMX_COM<n> names, with rings of the given sizes (0: the default). The simulated line uses
// it; a port still open on an assigned line is closed by UnassignLine.
void AssignLine(uint16_t port, std::function<std::unique_ptr<LineBackend>()> opener,
                uint16_t rxBytes, uint16_t txBytes);
void UnassignLine(uint16_t port);

// The process's allocations (GetMemChecked, common/dates_paths.h): the one that brings the
// count to 0 fails as if memory had run out; 0, the start, fails none.
void FailAllocationAfter(uint32_t allocations);
uint32_t AllocationsBeforeFailure();

// Moves the bytes of every port whose line counts its changes (the simulated line) between
// its rings and the line, as the clock stands now. Whoever moves the virtual clock calls it.
void ServiceVirtualTimePorts();

}  // namespace qmx
