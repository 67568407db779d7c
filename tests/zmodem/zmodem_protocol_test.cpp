// Construction of ZmodemProtocol: the 8K option that only the constructor takes,
// a buffered port too small for an escaped block, and every allocation failing in turn.
#include <gtest/gtest.h>

#include <memory>

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "support/memory_port.h"
#include "zmodem/zmodem_protocol.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

using test::MemoryPort;

// Each test builds its own in-memory port and puts the factory's raw pointer in a unique_ptr,
// which frees the object before the port goes. A refused construction shows as a null pointer,
// with the reason left in the program-wide status word. Options reach the object through
// InitCustom or a later SetOptions, and the tests read its public fields to see which took effect.
TEST(ZmodemConstruction, BigSubpacketsNeedTheConstructorOption) {
    MemoryPort port;
    std::unique_ptr<ZmodemProtocol> plain(ZmodemProtocol::Init(port));
    plain->SetOptions(opZmodem8K);
    plain->SetBigSubpackets(true);
    EXPECT_FALSE(plain->bigSubpackets);
    EXPECT_EQ(plain->GetBlockLength(), 1024);

    std::unique_ptr<ZmodemProtocol> big(ZmodemProtocol::InitCustom(port, opZmodem8K));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->GetBlockLength(), 1024) << "8192 only once asked for";
    big->SetBigSubpackets(true);
    EXPECT_TRUE(big->bigSubpackets);
    EXPECT_EQ(big->GetBlockLength(), 8192);
    big->SetBigSubpackets(false);
    EXPECT_EQ(big->GetBlockLength(), 1024);
}

TEST(ZmodemConstruction, FileManagementOptions) {
    MemoryPort port;
    std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(port));
    z->SetFileMgmtOptions(true, true, 0x0F);
    EXPECT_TRUE(z->overrideManagement);
    // Bit 3 of 0x0F is dropped, leaving 7, and the flags add 0x80, giving 0x87.
    EXPECT_EQ(z->managementOption, 0x87);
    z->SetFileMgmtOptions(false, false, ZMAPND);
    EXPECT_FALSE(z->overrideManagement);
    EXPECT_EQ(z->managementOption, ZMAPND);
    z->SetRecoverOption(true);
    EXPECT_TRUE(z->recoverFiles);
}

TEST(ZmodemConstruction, BufferedPortTooSmallForAnEscapedBlock) {
    struct Case {
        // Escaping can double a block, so the limit is twice the block plus 30: 2 * 1024 + 30 =
        // 2078 passes and 2077 fails. With opZmodem8K it is 16414, though SetBigSubpackets is
        // never called.
        uint16_t options, txBuffer;
        bool built;
    } cases[] = {{0, 2048 + 29, false}, {0, 2048 + 30, true},
                 {opZmodem8K, 16384 + 29, false}, {opZmodem8K, 16384 + 30, true}};
    for (const Case& k : cases) {
        MemoryPort port;
        port.rec.buffered = true;
        port.rec.txBufferSize = k.txBuffer;
        // Cleared so that a status left by an earlier case cannot satisfy the check below.
        Program().status = 0;
        std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::InitCustom(port, k.options));
        EXPECT_EQ(z != nullptr, k.built) << k.txBuffer;
        if (!k.built) {
            EXPECT_EQ(Program().status, kReportedClass + scPortBufferTooSmall);
        }
    }
}

TEST(ZmodemConstruction, EachAllocationFailureGivesNoObject) {
    for (uint32_t failing = 1; failing <= 3; ++failing) {
        MemoryPort port;
        // Set after the port exists, so the count starts with the protocol's own construction.
        FailAllocationAfter(failing);
        std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::InitCustom(port, opZmodem8K));
        FailAllocationAfter(0);
        EXPECT_EQ(z, nullptr) << "allocation " << failing;
        EXPECT_EQ(ErrorBase(Program().status), scInsufficientMemory);
    }
}

}  // namespace
}  // namespace qmx
