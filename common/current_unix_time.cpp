/*
 * Takes local DOS time; DosToUnixTime subtracts the program's GMT offset.
 */
#include "common/current_unix_time.h"

#include "common/dates_paths.h"
#include "platform/dos_files.h"

namespace qmx {

int64_t CurrentUnixTime() {
    return DosToUnixTime(DosFiles().CurrentDateTime());
}

}  // namespace qmx
