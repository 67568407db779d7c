// The one-line words for runs that would otherwise end without a word: nothing to send, no
// file received, a COM=%NAME% that names no port, and the last status message when no
// display was drawn.
#pragma once

#include <string>

namespace qmx {

class ProtocolObject;
struct RunSettings;

// The line for a COM=%NAME% whose variable is unset or not a port number; empty otherwise.
std::string ComVariableWords(const RunSettings& settings);

// After Transmit or Receive: says why no file moved when
// none did, and, with no display drawn, the last status message once as a plain line.
void SayHowTheTransferEnded();

}  // namespace qmx
