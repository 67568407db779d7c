// The transfer itself: the protocol object the settings ask for, configured and run on the
// open port.
#pragma once

#include <cstdint>

namespace qmx {

// The file list's capacity: ConfigureProtocol allocates it, and whoever ends the run releases
// it with the same size.
inline constexpr uint16_t kFileListBytes = 15000;

class PortObject;
class ProtocolObject;
struct RunSettings;
struct FileList;

// Configures a built protocol object from the settings, in order, and fills the file list
// (15000 bytes, allocated here) or the search mask. A list file that cannot be read ends
// the program with the DOS error as exit code.
void ConfigureProtocol(ProtocolObject& protocol, const RunSettings& settings, FileList*& list);

// Builds the protocol object `settings` ask for on `port`, configures it from them, runs
// it, says how the transfer ended, then releases it. Raises error 42 when the object cannot
// be built.
void RunTransfer(PortObject& port, const RunSettings& settings);

}  // namespace qmx
