// Feeds the keyword parser with parameter lists: each input line is one parameter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parameters(1);
    for (size_t i = 0; i < size && parameters.size() < 64; ++i) {
        if (data[i] == '\n') {
            parameters.emplace_back();
        } else {
            parameters.back().push_back(static_cast<char>(data[i]));
        }
    }
    qmx::RunSettings settings;
    qmx::LoadDefaults(settings);
    qmx::ParseParameters(settings, parameters);
    return 0;
}
