/*
 * Builds the protocol object of a run: protocolChoice picks the class, and the settings that only
 * this class takes are applied before the pointer is returned. A caller therefore gets either an
 * object with its options set or null.
 */
#include "driver/protocol_factory.h"

#include <new>

#include "common/status_codes.h"
#include "driver/run_settings.h"
#include "platform/program_state.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

// ZMPROT: with no ZF keyword the receiver keeps existing files.
constexpr uint8_t kZmodemDefaultFileOption = 7;

ProtocolObject* BuildZmodem(PortObject& port, const RunSettings& s) {
    // The 8K setting goes in twice, as an option at creation here and through SetBigSubpackets
    // below.
    ZmodemProtocol* z = ZmodemProtocol::InitCustom(port, s.zmodem8K ? opZmodem8K : uint16_t{0});
    if (z == nullptr) return nullptr;
    const uint8_t option = s.zmodemFileOption == kZmodemFileOptionNotGiven
                               ? kZmodemDefaultFileOption
                               : s.zmodemFileOption;
    z->SetFileMgmtOptions(s.zmodemOverride, s.zmodemSkipNoFile, option);
    z->SetRecoverOption(s.zmodemRecover);
    z->SetBigSubpackets(s.zmodem8K);
    return z;
}

}  // namespace

ProtocolObject* BuildProtocol(PortObject& port, const RunSettings& s) {
    switch (s.protocolChoice) {
        case pkXmodem:
        case pkXmodemCrc:
        case pkXmodem1K:
        case pkXmodem1KG: {
            // pkXmodem and pkXmodemCrc pass the same arguments, since both flags are false for
            // either.
            auto* x = new (std::nothrow) XmodemProtocol(port, s.protocolChoice == pkXmodem1K,
                                                        s.protocolChoice == pkXmodem1KG);
            if (x == nullptr) {
                // A nothrow new gives only null, so the reason has to be stored here.
                Program().status = scInsufficientMemory;
                return nullptr;
            }
            // An XMODEM receive writes to the name given, in the directory in effect now.
            x->SetReceiveName(s.fileSpec);
            if (s.relaxed) x->SetBlockWait(kRelaxedBlockWait);
            return x;
        }
        case pkYmodem:
        case pkYmodemG: {
            YmodemProtocol* y =
                YmodemProtocol::Init(port, s.allow1K, s.protocolChoice == pkYmodemG);
            if (y == nullptr) return nullptr;
            // YMODEM gets its wait set in either case, while the XMODEM case above leaves the
            // object's own wait alone unless relaxed is on.
            y->SetBlockWait(s.relaxed ? kRelaxedBlockWait : kDefaultBlockWait);
            return y;
        }
        case pkZmodem:
            return BuildZmodem(port, s);
        default:
            // The driver refuses a run without a protocol keyword before it gets here.
            Program().status = scNotSupported;
            return nullptr;
    }
}

}  // namespace qmx
