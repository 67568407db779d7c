// One run of the driver, from start-up to the exit code, and the two port hooks it installs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qmx {

class PortObject;
struct RunSettings;

// Start-up of the layers below the driver, bottom up: console, character case, status codes,
// timers, port registry with its exit clean-up, FOSSIL layer, protocol base.
void StartUpLayers();

// The whole run for the parameters after the program name; returns the exit code (0, or
// 255 after Esc). The error screens end the program from inside with exit code 0.
int RunProgram(std::span<const std::string> parameters);

// The port's abort hook: true when carrier is gone ("No Carrier...." on a cleared screen) or
// the user pressed Esc (which marks the run as aborted). Other keys are discarded.
bool LocalAbortCheck();

// The port's error hook: outside a protocol, a code whose base is not 0 is written as
// "Error during processing (code): message" at the cursor.
void PrintPortError(void* owner, uint16_t& code);

// The settings of a freshly opened port, in order: the options cleared, DTR and RTS, the
// hardware flow control, the abort and error hooks.
void ApplyPortSettings(PortObject& port, RunSettings& settings);

}  // namespace qmx
