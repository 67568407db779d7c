// Feeds the path check with arbitrary texts; it must answer a code and leave the current
// directory where it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/run_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string start = [] {
        char buffer[4096];
        return std::string(getcwd(buffer, sizeof buffer) ? buffer : "");
    }();
    std::string path(reinterpret_cast<const char*>(data), size > 255 ? 255 : size);
    uint8_t code = qmx::ValidatePath(path);
    if (!((code >= 1 && code <= 7) || code == 0 || code == 254 || code == 255)) std::abort();
    char buffer[4096];
    if (start != (getcwd(buffer, sizeof buffer) ? buffer : "")) std::abort();
    return 0;
}
