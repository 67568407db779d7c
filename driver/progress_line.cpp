/*
 * Turns the figures of a running transfer into one line of text; nothing is written out here and
 * nothing is kept between calls. ProgressLine appends its parts in order, leaves out those whose
 * figures are missing, and hands the rate to RateText and the seconds to ClockText.
 */
#include "driver/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qmx {

std::string RateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < 1024.0) {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    } else if (bytesPerSecond < 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    }
    return text;
}

std::string ClockText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

std::string ProgressLine(const ProgressFigures& f) {
    std::string line(f.name);
    line += ": " + std::to_string(f.bytes);
    if (f.size > 0) {
        line += "/" + std::to_string(f.size);
        // Whole percents, never 100 before the last byte.
        const int64_t percent = f.bytes >= f.size ? 100 : f.bytes * 100 / f.size;
        line += " " + std::to_string(percent) + "%";
    }
    // Bytes skipped by a resume do not count towards the rate: at 5000 after a start at 4000, 1000
    // were moved.
    const int64_t moved = f.bytes - f.startAt;
    if (f.seconds > 0.0 && moved > 0) {
        const double rate = static_cast<double>(moved) / f.seconds;
        line += " " + RateText(rate);
        if (f.size > 0) {
            // The min stops at zero when more arrives than the size promised. Rounding up keeps a
            // last fraction of a second from showing as 0:00: 2.5 seconds left becomes 0:03.
            const double left = static_cast<double>(f.size - std::min(f.bytes, f.size)) / rate;
            line += " " + ClockText(static_cast<int64_t>(std::ceil(left))) + " left";
        }
    }
    return line;
}

}  // namespace qmx
