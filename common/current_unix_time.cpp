// Kept apart from the calendar routines so that their users need not link the file services.
#include "common/dates_paths.h"
#include "platform/dos_files.h"

namespace qmx {

uint32_t CurrentUnixTime() {
    return DosToUnixTime(DosFiles().CurrentDateTime());
}

}  // namespace qmx
