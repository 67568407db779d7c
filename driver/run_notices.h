// The one-line words for runs that would otherwise end without a word: nothing to send, no
// file received, a COM=%NAME% that names no port, and the last status message when no
// display was drawn.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

class ProtocolObject;
struct RunSettings;

// The line for a COM=%NAME% whose variable is unset or not a port number; empty otherwise.
std::string ComVariableWords(const RunSettings& settings);

// True when the FOSSIL line call can name `rate` (300 to 19200 of its table; 0 keeps).
bool FossilNamesRate(int32_t rate);

// The line below a port open refused for a BD= rate the FOSSIL call cannot name (38400,
// 57600, 115200, ...): what to do instead. Empty otherwise.
std::string RateWords(const RunSettings& settings);

// After Transmit or Receive of a run of `settings`: says why no file moved when none did,
// and, with no display drawn, the last status message once as a plain line.
void SayHowTheTransferEnded(const RunSettings& settings);

}  // namespace qmx
