// The current time as the file headers carry it, kept apart from the calendar routines so
// that their users need not link the file services.
#pragma once

#include <cstdint>

namespace qmx {

// The current DOS date and time through DosToUnixTime.
int64_t CurrentUnixTime();

}  // namespace qmx
