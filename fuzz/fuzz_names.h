// The property every received name must keep, for the header-parser fuzz targets.
#pragma once

#include <string>
#include <string_view>

#include "common/dates_paths.h"
#include "fuzz/fuzz_line.h"
#include "protocol/transfer_files.h"

namespace qmx::fuzz {

// The destination directories a target chooses from (2 bits of its flag byte).
inline const char* DestinationChoice(unsigned bits) {
    static const char* const dirs[4] = {
        "", "DL", "C:\\BBS\\UPLOADS\\INCOMING",
        "\\VERY\\LONG\\DESTINATION\\DIRECTORY\\FOR\\RECEIVED\\FILES\\OF\\THE\\BOARDX"};
    return dirs[bits & 3];
}

// `fileName` lies in the destination: the destination's prefix, then a relative path of
// plain components (no drive, no empty, "." or ".." component, no control character), one
// component only without the kept path; at most 79 characters. Gives the relative part.
inline std::string CheckConfined(const std::string& fileName, const std::string& destDirectory,
                                 bool keepPath) {
    QMX_FUZZ_CHECK(fileName.size() <= kFileNameMax);
    const std::string prefix = AddBackslash(destDirectory);
    QMX_FUZZ_CHECK(fileName.compare(0, prefix.size(), prefix) == 0);
    const std::string rel = fileName.substr(prefix.size());
    QMX_FUZZ_CHECK(rel.find(':') == std::string::npos);
    QMX_FUZZ_CHECK(rel.find('/') == std::string::npos);
    for (char c : rel) QMX_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    if (!keepPath) QMX_FUZZ_CHECK(rel.find('\\') == std::string::npos);
    std::string_view rest(rel);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\\'), rest.size());
        const std::string_view part = rest.substr(0, end);
        QMX_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    QMX_FUZZ_CHECK(rel.empty() || rel.back() != '\\');
    return rel;
}

}  // namespace qmx::fuzz
