// The progress line of the sz/rz face's -v: name, bytes, percent, rate and time left, on
// standard error (never on the line). On a terminal it is redrawn in place; elsewhere it is
// written once per file, when the file ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

struct ProgressFigures {
    std::string_view name;
    int64_t bytes = 0;     // moved so far in this session (a resumed file counts from its start)
    int64_t size = 0;      // the whole file; 0 when the sender gave none
    int64_t startAt = 0;   // where this session began in the file (a resume)
    double seconds = 0.0;  // since the file began
};

// "name: 1048576/4194304 25% 1.2 MiB/s 0:03 left"; without a size only the bytes and rate;
// without elapsed time no rate and no time left.
std::string ProgressLine(const ProgressFigures& figures);

// A rate as "512 B/s", "12.5 KiB/s", "1.2 MiB/s".
std::string RateText(double bytesPerSecond);

// Seconds as "M:SS", or "H:MM:SS" from an hour.
std::string ClockText(int64_t seconds);

}  // namespace qmx
