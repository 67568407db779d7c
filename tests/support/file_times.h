// A file's modification time as seconds since 1970, read and set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace qmx::test {

// Converts between the file clock, whose epoch the library leaves open, and the system clock,
// which counts from 1970, so that tests handle file times as plain integers.
inline int64_t Mtime(const std::filesystem::path& path) {
    using namespace std::chrono;
    const auto sys = std::filesystem::file_time_type::clock::to_sys(
        std::filesystem::last_write_time(path));
    // The cast drops the fraction: 10.9 seconds reads as 10.
    return duration_cast<seconds>(sys.time_since_epoch()).count();
}

inline void SetMtime(const std::filesystem::path& path, int64_t unixSeconds) {
    using namespace std::chrono;
    const auto sys = system_clock::time_point(seconds(unixSeconds));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(sys));
}

}  // namespace qmx::test
