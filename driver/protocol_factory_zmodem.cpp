/*
 * Creates the ZMODEM object for a port and copies the run's file, recovery and block-size settings
 * into it; a null from InitCustom is passed straight on.
 */
#include "driver/protocol_factory.h"
#include "driver/run_settings.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

// ZMPROT: with no ZF keyword the receiver keeps existing files.
constexpr uint8_t kZmodemDefaultFileOption = 7;

}  // namespace

ProtocolObject* BuildZmodem(PortObject& port, RunSettings& s) {
    ZmodemProtocol* z = ZmodemProtocol::InitCustom(port, s.zmodem8K ? opZmodem8K : uint16_t{0});
    if (z == nullptr) return nullptr;
    // Written back to the settings, so later readers see 7 too.
    if (s.zmodemFileOption == kZmodemFileOptionNotGiven) s.zmodemFileOption = kZmodemDefaultFileOption;
    z->SetFileMgmtOptions(s.zmodemOverride, s.zmodemSkipNoFile, s.zmodemFileOption);
    z->SetRecoverOption(s.zmodemRecover);
    z->SetBigSubpackets(s.zmodem8K);
    return z;
}

}  // namespace qmx
