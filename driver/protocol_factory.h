// Building the one protocol object of a run from its settings.
#pragma once

namespace qmx {

class PortObject;
class ProtocolObject;
struct RunSettings;

// The object of `settings.protocolChoice` on `port`, with the settings that only its own
// kind takes (receive name and block wait, ZMODEM file management, recovery and 8K blocks);
// null when it cannot be built, the reason in the status word.
ProtocolObject* BuildProtocol(PortObject& port, const RunSettings& settings);

}  // namespace qmx
