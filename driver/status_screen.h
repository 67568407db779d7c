// The seven-row status display of a running transfer, and the average rate it computes for
// the log.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

class ProtocolObject;

// The status hook: redraws rows 1 to 7 from the protocol's current values and updates
// Program().averageCps. The two flags are accepted and not used: every call draws alike.
void ShowTransferStatus(ProtocolObject& protocol, bool starting, bool ending);

// Row 4: "Status: " and the message of the status word; left as it is for 0 and 65535.
void ShowStatusLine();

// The filled part of the bar on row 3, from column 13: `fraction` of `width` cells.
void DrawProgressBar(int width, double fraction);

// The pieces of the rows, for the rows' own tests.
std::string BlankIfZero(int64_t value);
// Minutes, ":", two-digit seconds, right-aligned in 5 with "0" and cut to 5.
std::string TimeField(int64_t seconds);
// (transferred - start) / (ticks / 18.2); 0 without elapsed time.
double AverageCps(int64_t bytesTransferred, int64_t startOffset, int32_t elapsedTicks);

}  // namespace qmx
