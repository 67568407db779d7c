// The help screen and the one-line reason a port did not open.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

inline constexpr std::string_view kProgramVersion = "1.01e";

// The fourteen rows of the command summary, three entries each.
using HelpRow = std::array<std::string_view, 3>;
extern const std::array<HelpRow, 14> kHelpRows;

// A help row as written: the entries start in columns 1, 26 and 49.
std::string FormatHelpRow(const HelpRow& row);

// Writes the help screen, waits for Enter (at once when there is no keyboard), clears the
// screen.
void ShowHelp();

// The driver's own text for a status code of a failed port open; empty for other codes.
std::string_view PortOpenErrorText(uint16_t status);
// Writes that text as one line for the current status word, or nothing.
void ShowPortOpenError();

}  // namespace qmx
