// One machine at a time against a scripted other side: the headers it gets are made by a
// second object's frame operations, and what it sends is decoded back into headers and
// subpackets. Transmit: window, repositioning, skip, file CRC, empty file, no file, CRC-16
// peer. Receive: ZSINIT, ZFREECNT, ZCOMMAND, wrong positions, error limits, the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/block_checks.h"
#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "protocol/transfer_files.h"
#include "support/memory_port.h"
#include "testing/test_entry.h"
#include "support/file_times.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string TypeName(uint8_t t) {
    static const char* names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",  "ZFILE",  "ZSKIP",
                                  "ZNAK",    "ZABORT", "ZFIN",   "ZRPOS", "ZDATA",  "ZEOF",
                                  "ZFERR",   "ZCRC",   "ZCHALL", "ZCOMPL", "ZCAN", "ZFREECNT",
                                  "ZCOMMAND"};
    return t < 19 ? names[t] : "?" + std::to_string(t);
}

uint32_t Position(const uint8_t* h) {
    return h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
}

// Headers and subpackets in a stream one side sent: "ZDATA@1024", "1024i", "0h", ...; the
// subpackets' data go to `data` when it is given.
std::vector<std::string> Decode(const Bytes& wire, Bytes* data = nullptr) {
    struct KeepStatus {
        uint16_t saved = Program().status;
        ~KeepStatus() { Program().status = saved; }
    } keep;
    MemoryPort p;
    std::unique_ptr<ZmodemProtocol> d(ZmodemProtocol::InitCustom(p, opZmodem8K));
    d->SetBigSubpackets(true);
    p.rec.protocolActive = true;
    p.Arrive(wire);
    std::vector<std::string> events;
    bool inData = false;
    std::vector<uint8_t> buffer(8192);
    for (int guard = 0; guard < 100000; ++guard) {
        if (!inData) {
            const ZmodemRead got = d->ReadHeader();
            if (got == zrHeader) {
                const uint8_t t = d->reader.rxType;
                std::string e = TypeName(t);
                if (t == ZRPOS || t == ZDATA || t == ZEOF || t == ZACK || t == ZCRC)
                    e += "@" + std::to_string(Position(d->reader.rxHeader));
                events.push_back(e);
                d->reader.headerState = hsSeekPad;
                if (t == ZDATA || t == ZFILE) {
                    inData = true;
                    d->dataCount = 0;
                    d->reader.frameEndSeen = false;
                }
            } else if (got == zrBadCheck) {
                events.push_back("badHeader");
            } else {
                break;  // no more input
            }
        } else {
            if (!IsSubpacketEnd(d->ReadDataSubpacket(buffer.data()))) break;
            const uint16_t s = ErrorBase(Program().status);
            const char end = s == scGotCrcE ? 'e' : s == scGotCrcG ? 'g' : s == scGotCrcQ ? 'q'
                             : s == scGotCrcW ? 'w' : '!';
            events.push_back(std::to_string(d->dataCount) + end);
            if (data != nullptr) data->insert(data->end(), buffer.begin(), buffer.begin() + d->dataCount);
            if (end != 'g' && end != 'q') inData = false;
            d->dataCount = 0;
            d->reader.frameEndSeen = false;
        }
    }
    return events;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s;
}

class ZmodemScripted : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClock(11ull * 3600 * 1000000);
        scratch.emplace("qmx-zscript-");
        dir = scratch->path();
        z.reset(ZmodemProtocol::Init(port));
        maker.reset(ZmodemProtocol::Init(makerPort));
        ASSERT_NE(z, nullptr);
        current = this;
        z->SetLogHook([](ProtocolObject&, LogKind k) { current->log.push_back(k); });
    }
    void TearDown() override {
        if (list != nullptr) z->FreeFileList(list, 15000);
        z.reset();
        maker.reset();
        scratch.reset();
        UseHostClock();
        current = nullptr;
    }

    // A header from the other side, arriving now.
    void Hex(uint8_t type, uint32_t pos = 0) {
        for (int i = 0; i < 4; ++i) maker->txHeader[i] = static_cast<uint8_t>(pos >> (8 * i));
        maker->SendHexHeader(type);
        Deliver();
    }
    void Zrinit(uint16_t buffer, uint8_t flags) {
        maker->txHeader[0] = static_cast<uint8_t>(buffer);
        maker->txHeader[1] = static_cast<uint8_t>(buffer >> 8);
        maker->txHeader[2] = 0;
        maker->txHeader[3] = flags;
        maker->SendHexHeader(ZRINIT);
        Deliver();
    }
    void Deliver() {
        port.Arrive(makerPort.sent);
        makerPort.sent.clear();
    }
    // A ZFILE with its subpacket, as a sender gives it.
    void Zfile(const std::string& info, uint8_t management = ZMCLOB) {
        maker->peerAcceptsCrc32 = true;
        std::memset(maker->txHeader, 0, 4);
        maker->txHeader[ZF1] = management;
        maker->SendBinaryHeader(ZFILE);
        Subpacket(Bytes(info.begin(), info.end()), ZCRCW);
    }
    void Subpacket(const Bytes& data, uint8_t end) {
        if (!data.empty()) std::memcpy(maker->dataBuffer, data.data(), data.size());
        maker->dataCount = static_cast<uint16_t>(data.size());
        maker->frameEnd = end;
        maker->EscapeBlock(maker->dataBuffer, maker->dataCount);
        maker->SendDataSubpacket();
        Deliver();
    }
    void Binary(uint8_t type, uint32_t pos) {
        for (int i = 0; i < 4; ++i) maker->txHeader[i] = static_cast<uint8_t>(pos >> (8 * i));
        maker->SendBinaryHeader(type);
        Deliver();
    }
    // The opening of a receive: a ZFILE, stepped until the machine waits for the data.
    void OfferFile(const std::string& info, uint8_t management = ZMCLOB) {
        Zfile(info, management);
        StepUntil([&] { return In(rzWaitData); }, false);
    }
    // A ZSINIT with its subpacket: the attention string the sender asks for.
    void Zsinit(const Bytes& attention) {
        maker->peerAcceptsCrc32 = true;
        std::memset(maker->txHeader, 0, 4);
        maker->SendBinaryHeader(ZSINIT);
        Subpacket(attention, ZCRCW);
    }

    void Offer(const std::vector<std::pair<std::string, size_t>>& files) {
        z->AllocFileList(list, 15000);
        for (const auto& [n, size] : files) {
            WriteFile(dir / n, RandomBytes(size, static_cast<uint32_t>(size)));
            z->AddFileToList(list, (dir / n).string());
        }
        z->SetFileList(list);
        z->SetNextFileHook(NextFileFromList);
    }

    // The opening of a transmit as far as the file offer: our ZRQINIT, the ZRINIT of a
    // receiver with no buffer limit and these capabilities, our ZFILE (left in port.sent).
    void OpenTransmit(const std::vector<std::pair<std::string, size_t>>& files,
                      uint8_t capabilities = CANFC32) {
        Offer(files);
        z->PrepareTransmit();
        StepUntil([&] { return In(tzWaitInit); }, true);
        Zrinit(0, capabilities);
        StepUntil([&] { return In(tzWaitFileReply); }, true);
    }

    // Our side built with 8K subpackets.
    void UseBigSubpackets() {
        z.reset(ZmodemProtocol::InitCustom(port, opZmodem8K));
        ASSERT_NE(z, nullptr);
        z->SetBigSubpackets(true);
        z->SetLogHook([](ProtocolObject&, LogKind k) { current->log.push_back(k); });
    }

    // Steps the machine at least once, until `until` holds after a step (or it is done),
    // letting virtual time pass while it is idle.
    void StepUntil(const std::function<bool()>& until, bool transmit, int limit = 200000) {
        for (int i = 0; i < limit; ++i) {
            const StepResult r = transmit ? z->TransmitStep() : z->ReceiveStep();
            if (r == srDone) {
                done = true;
                return;
            }
            if (until()) return;
            if (r == srIdle) AdvanceVirtualClock(5000);
        }
    }
    // Subpackets in what was sent since the last look.
    size_t SubpacketsSent() {
        size_t n = 0;
        for (const auto& e : Decode(port.sent)) n += std::isdigit(static_cast<unsigned char>(e[0])) != 0;
        return n;
    }
    bool In(uint8_t state) const { return z->zState == state; }

    // What was sent since the last call.
    std::vector<std::string> Sent() {
        auto e = Decode(port.sent);
        port.sent.clear();
        return e;
    }

    static inline ZmodemScripted* current = nullptr;
    MemoryPort port, makerPort;
    std::unique_ptr<ZmodemProtocol> z, maker;
    FileList* list = nullptr;
    std::optional<TempDir> scratch;  // a fresh one for each SetUp
    fs::path dir;
    std::vector<LogKind> log;
    bool done = false;
};

// ---- transmit ----------------------------------------------------------------------------

TEST_F(ZmodemScripted, WindowOfTheReceiversBufferEndsFramesWithZcrcw) {
    Offer({{"a", 10000}});
    z->PrepareTransmit();
    StepUntil([&] { return In(tzWaitInit); }, true);
    EXPECT_EQ(Join(Sent()), "ZRQINIT");
    Zrinit(4096, CANFDX | CANOVIO | CANFC32);
    StepUntil([&] { return In(tzWaitFileReply); }, true);
    EXPECT_EQ(Join(Sent()), "ZFILE 21w");  // "a", 0, "10000", " ", 12 digits, 0
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzWaitAck); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@0 1024g 1024g 1024g 1024w");
    Hex(ZACK, 4096);
    StepUntil([&] { return In(tzWaitAck); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@4096 1024g 1024g 1024g 1024w");
    Hex(ZACK, 8192);
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@8192 1024g 784e ZEOF@10000");
    Zrinit(4096, CANFC32);
    StepUntil([&] { return In(tzWaitFin); }, true);
    EXPECT_EQ(Join(Sent()), "ZFIN");
    Hex(ZFIN);
    StepUntil([&] { return false; }, true);
    EXPECT_EQ(Program().status, 0);
    EXPECT_EQ(std::string(port.sent.begin(), port.sent.end()), "OO");
    EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
}

// Runs of the same event written once with their count: "256g*86".
std::string RunLengths(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        s += (s.empty() ? "" : " ") + v[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
        i = j;
    }
    return s;
}

// The block length halves at each ZRPOS, never below 256, and doubles again only after a
// clean run that pays for it: 2 * length^2 / 6 bytes since the last ZRPOS, 21845 for 256
// (86 blocks), 87381 for 512 (128 blocks more). 1K and 8K subpackets follow the same rule.
// With CRC-16 the block has its full length again after four, as before.
struct RegrowCase {
    const char* name;
    bool big;
    uint8_t capabilities;
    const char* halvings;  // what each ZRPOS brings, down to 256
    const char* afterLast;  // the stream after the last ZRPOS, to the end of the file
};

class ZmodemScriptedRegrow : public ZmodemScripted,
                             public ::testing::WithParamInterface<RegrowCase> {};

TEST_P(ZmodemScriptedRegrow, HalvesAtEachRepositionThenGrowsAfterACleanRun) {
    const RegrowCase& c = GetParam();
    if (c.big) UseBigSubpackets();
    OpenTransmit({{"a", 120000}}, c.capabilities);
    Sent();
    uint32_t at = 0;
    std::string halvings;
    Hex(ZRPOS, at);
    auto after = [&](size_t n) { return [this, n] { return SubpacketsSent() >= n; }; };
    while (true) {
        StepUntil(after(1), true);
        const auto sent = Sent();
        ASSERT_GE(sent.size(), 2u);
        halvings += (halvings.empty() ? "" : " ") + sent[1];
        if (z->blockLength == ZmodemProtocol::kSmallestBlockLength && sent[1] == "256g") break;
        at += static_cast<uint32_t>(std::stoul(sent[1]));
        Hex(ZRPOS, at);
    }
    EXPECT_EQ(halvings, c.halvings);
    at += 256;
    Hex(ZRPOS, at);  // never below 256
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    EXPECT_EQ(RunLengths(Sent()), c.afterLast);
}

const RegrowCase kRegrowCases[] = {
    {"k1", false, CANFC32, "1024g 512g 256g",
     "ZDATA@1792 256g*86 512g*128 1024g*29 960e ZEOF@120000"},
    {"k8", true, CANFC32, "8192g 4096g 2048g 1024g 512g 256g",
     "ZDATA@16128 256g*86 512g*128 1024g*15 960e ZEOF@120000"},
    {"k1crc16", false, 0, "1024g 512g 256g", "ZDATA@1792 256g*4 1024g*114 448e ZEOF@120000"},
};

INSTANTIATE_TEST_SUITE_P(Lengths, ZmodemScriptedRegrow, ::testing::ValuesIn(kRegrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that asks for the same place again and again ends the file, but a ZRPOS that
// still halves the block is no sign of that: 1K takes 2 such before the 21 that end it, 8K 5,
// and a block that grew back in between (CRC-16, after four blocks) earns no more.
struct NoGainCase {
    const char* name;
    bool big;
    uint8_t capabilities;
    int repositionsTaken;
};

class ZmodemScriptedNoGain : public ZmodemScripted,
                             public ::testing::WithParamInterface<NoGainCase> {};

TEST_P(ZmodemScriptedNoGain, RepositionsWithoutGainEndTheFileOnceTheBlockIsSmallest) {
    const NoGainCase& c = GetParam();
    if (c.big) UseBigSubpackets();
    OpenTransmit({{"a", 100000}}, c.capabilities);
    Sent();  // the offer's subpacket: the first ZRPOS is not asked again before data
    Hex(ZRPOS, 0);
    int taken = 0;
    for (int i = 0; i < 40 && !done; ++i) {
        StepUntil([&] { return SubpacketsSent() >= 1; }, true);
        if (done) break;
        port.sent.clear();
        ++taken;
        Hex(ZRPOS, 0);
    }
    StepUntil([&] { return false; }, true);
    EXPECT_TRUE(done);
    EXPECT_EQ(Program().status, scTooManyErrors);
    EXPECT_EQ(taken - 1, c.repositionsTaken) << "the last ZRPOS is the one that ends it";
    EXPECT_EQ(log.back(), lkTransmitFail);
}

const NoGainCase kNoGainCases[] = {
    {"k1", false, CANFC32, 22}, {"k8", true, CANFC32, 25}, {"k1crc16", false, 0, 22}};

INSTANTIATE_TEST_SUITE_P(Lengths, ZmodemScriptedNoGain, ::testing::ValuesIn(kNoGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On ZRPOS the unsent rest of the stream is dropped. A cut may leave the receiver in the
// middle of a header, which would swallow the next one: a few bytes (a header's end) go out
// as they are, and a real cut is closed by a frame end and filler before the new ZDATA.
TEST_F(ZmodemScripted, RepositionClosesWhatItCutsShort) {
    struct Case {
        const char* label;
        uint16_t unsent;
        int purges;
        bool closed;
    };
    const Case cases[] = {
        {"nothing unsent", 0, 0, false},
        {"a header's end unsent", 20, 0, false},
        {"a stream cut", 3000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        OpenTransmit({{"a", 40000}});
        Sent();
        Hex(ZRPOS, 0);
        StepUntil([&] { return SubpacketsSent() >= 2; }, true);
        port.sent.clear();
        port.pendingOutput = c.unsent;
        const int purgesBefore = port.outputPurges;
        Hex(ZRPOS, 1024);
        StepUntil([&] { return SubpacketsSent() >= 1; }, true);
        EXPECT_EQ(port.outputPurges - purgesBefore, c.purges);
        const std::string raw(port.sent.begin(), port.sent.end());
        const size_t zdata = raw.find("*\x18" "C\x0a");
        ASSERT_NE(zdata, std::string::npos);
        EXPECT_EQ(raw.substr(0, zdata), c.closed ? "\x18hxxxxxxxxxxxxxxxxxxxx" : "");
        EXPECT_EQ(Join(Sent()).substr(0, 10), "ZDATA@1024");
        port.pendingOutput = 0;
        TearDown();
        done = false;
        log.clear();
        list = nullptr;
    }
}

// A ZRPOS again for the place the frame being sent begins, soon after its ZDATA went into the
// port and before it left, is the request that frame answers: going back would cut it short.
// Later, the receiver has waited in vain (a stalled line), and it is served again.
TEST_F(ZmodemScripted, RepeatedRequestBeforeTheFrameLeftIsNotServedTwice) {
    OpenTransmit({{"a", 40000}});
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return SubpacketsSent() >= 1; }, true);
    Sent();
    port.pendingOutput = 30000;  // nothing of the frame has left
    const int purgesBefore = port.outputPurges;
    Hex(ZRPOS, 0);
    for (int i = 0; i < 20; ++i) z->TransmitStep();
    EXPECT_EQ(port.outputPurges, purgesBefore);
    const std::string goesOn(port.sent.begin(), port.sent.end());
    EXPECT_GT(goesOn.size(), 2000u) << "the frame goes on";
    EXPECT_EQ(goesOn.find("*\x18" "C\x0a"), std::string::npos) << "with no ZDATA again";
    port.sent.clear();
    AdvanceVirtualClock(2'000'000);
    Hex(ZRPOS, 0);
    StepUntil([&] { return SubpacketsSent() >= 1; }, true);
    EXPECT_EQ(port.outputPurges, purgesBefore + 1);
    EXPECT_EQ(Join(Sent()).substr(0, 7), "ZDATA@0");
}

// The receiver can fail a frame at the end of its first subpacket at the earliest. A ZRPOS
// for the frame's start while part of that subpacket is still in the port is the request the
// frame answers, asked again (requests queued behind a stall arrive together): serving it
// would cut the frame, the receiver would ask for it again at once, and each answer would be
// cut by the request that the last cut caused. Once the subpacket has left, it is served.
struct RepeatCase {
    const char* name;
    size_t fileSize;  // 3000: the frame is the whole file, and the ZEOF drains
    bool wholeFirstLeft;
    size_t firstLeft;  // bytes of the first subpacket out of the port, when not all
};

class ZmodemScriptedRepeat : public ZmodemScripted,
                             public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ZmodemScriptedRepeat, RequestWhileTheFirstSubpacketIsInThePortIsNotServedAgain) {
    const RepeatCase& c = GetParam();
    OpenTransmit({{"a", c.fileSize}});
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzReadBlock); }, true);
    const size_t header = port.sent.size();
    StepUntil([&] { return SubpacketsSent() >= 1; }, true);
    const size_t first = port.sent.size() - header;
    StepUntil([&] { return SubpacketsSent() >= 2 || In(tzDrainEof); }, true);
    const size_t rest = port.sent.size() - header - first;
    port.pendingOutput = static_cast<uint16_t>(rest + (c.wholeFirstLeft ? 0 : first - c.firstLeft));
    port.sent.clear();
    const int purgesBefore = port.outputPurges;
    Hex(ZRPOS, 0);
    for (int i = 0; i < 20; ++i) z->TransmitStep();
    const std::string out(port.sent.begin(), port.sent.end());
    EXPECT_EQ(out.find("*\x18" "C\x0a") != std::string::npos, c.wholeFirstLeft) << "ZDATA again";
    EXPECT_EQ(port.outputPurges, purgesBefore + (c.wholeFirstLeft ? 1 : 0));
    if (c.fileSize == 3000 && !c.wholeFirstLeft) {
        EXPECT_TRUE(In(tzDrainEof));
    }
    port.pendingOutput = 0;
}

const RepeatCase kRepeatCases[] = {
    {"none_left", 40000, false, 0},
    {"all_but_a_byte_left", 40000, false, 1},
    {"all_left", 40000, true, 0},
    {"draining_none_left", 3000, false, 0},
    {"draining_all_left", 3000, true, 0},
};

INSTANTIATE_TEST_SUITE_P(FirstSubpacket, ZmodemScriptedRepeat, ::testing::ValuesIn(kRepeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a file drains from the port: a ZRPOS then is served at once, not once the port
// has emptied, and the receiver's answer to the ZEOF ends the file as it would after.
TEST_F(ZmodemScripted, HeadersAreReadWhileTheEndOfTheFileDrains) {
    OpenTransmit({{"a", 3000}});
    Hex(ZRPOS, 0);
    port.pendingOutput = 5000;
    StepUntil([&] { return In(tzDrainEof); }, true);
    ASSERT_TRUE(In(tzDrainEof));
    Sent();
    Hex(ZRPOS, 2048);
    StepUntil([&] { return In(tzDrainEof); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@2048 512g 440e ZEOF@3000");
    Zrinit(0, CANFC32);
    StepUntil([&] { return In(tzWaitFin); }, true);
    EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
    port.pendingOutput = 0;
}

// A receiver that missed our ZFIN invites again; it gets the ZFIN again, not silence.
TEST_F(ZmodemScripted, ZrinitAfterOurZfinGetsItAgain) {
    OpenTransmit({{"a", 100}});
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    Zrinit(0, CANFC32);
    StepUntil([&] { return In(tzWaitFin); }, true);
    Sent();
    Zrinit(0, CANFC32);
    StepUntil([&] { return !port.sent.empty(); }, true);
    EXPECT_EQ(Join(Sent()), "ZFIN");
    Hex(ZFIN);
    StepUntil([&] { return false; }, true);
    EXPECT_EQ(std::string(port.sent.begin(), port.sent.end()), "OO");
    EXPECT_EQ(Program().status, 0);
}

TEST_F(ZmodemScripted, HeaderArrivingACharacterAtATimeWhileStreamingIsTaken) {
    // On a slow line the receiver's ZRPOS comes in over many steps while the sender goes on
    // escaping and sending subpackets: neither may spoil the other's check.
    Offer({{"a", 200000}});
    z->PrepareTransmit();
    StepUntil([&] { return In(tzWaitInit); }, true);
    Zrinit(0, CANFC32);
    StepUntil([&] { return In(tzWaitFileReply); }, true);
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return SubpacketsSent() >= 2; }, true);
    for (int i = 0; i < 4; ++i) maker->txHeader[i] = static_cast<uint8_t>(1024 >> (8 * i));
    maker->SendHexHeader(ZRPOS);
    const Bytes header = makerPort.sent;
    makerPort.sent.clear();
    // "**", ZDLE, "B", the type, position and check in hex; the last check digit completes it.
    const size_t last = 4 + 2 * 7 - 1;
    for (size_t i = 0; i < header.size(); ++i) {
        if (i == last) port.sent.clear();
        port.Arrive(Bytes{header[i]});
        z->TransmitStep();
        z->TransmitStep();
    }
    StepUntil([&] { return SubpacketsSent() >= 2; }, true);
    const std::string sent = Join(Sent());
    EXPECT_EQ(sent.rfind("ZDATA@1024 512g 512g", 0), 0u) << sent;
    EXPECT_EQ(sent.find('!'), std::string::npos) << "a subpacket with a bad check: " << sent;
}

TEST_F(ZmodemScripted, SkipClosesTheFileAndOffersTheNext) {
    OpenTransmit({{"a", 100}, {"b", 200}});
    Sent();
    Hex(ZSKIP);
    StepUntil([&] { return In(tzWaitFileReply) && z->fileName.find("B") != std::string::npos; },
              true);
    EXPECT_EQ(Join(Sent()), "ZFILE 19w");
    EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitSkip, lkTransmitStart}));
    EXPECT_TRUE(z->fileOpen);
}

TEST_F(ZmodemScripted, ZrinitWhileWaitingForTheFileReplyIsIgnored) {
    OpenTransmit({{"a", 100}});
    Sent();
    Zrinit(0, CANFC32);
    StepUntil([&] { return false; }, true, 200);
    EXPECT_TRUE(In(tzWaitFileReply));
    EXPECT_TRUE(Sent().empty()) << "ZFILE is repeated only when the wait runs out";
    const int32_t before = ReadTickCounter();
    StepUntil([&] { return !port.sent.empty(); }, true);
    EXPECT_GE(ReadTickCounter() - before, 1000);
    EXPECT_EQ(Join(Sent()), "ZFILE 19w");
}

// A receiver's ZCRC names how many of the file's first bytes to check (0, or more than the
// file holds: all of them); the answer is their CRC-32 as lrzsz gives it, whatever check the
// request came with. One check is kept for the offer: asking again or further costs only the
// new bytes, going back reads the file again once, and a receiver that asks more often than
// its error limit, or goes back twice, ends the file.
TEST_F(ZmodemScripted, FileCheckRequestsAreAnsweredFromOneCheckAndBounded) {
    struct Ask {
        uint32_t length;
        size_t covered;  // 0: the cancel, the file failed
    };
    const std::vector<std::vector<Ask>> scripts = {
        // all, a prefix (going back once), the same, further, past the end, the same again
        {{0, 5000}, {1000, 1000}, {1000, 1000}, {4000, 4000}, {9000, 5000}, {5000, 5000},
         {10, 0}},
        {{1, 1}, {4999, 4999}, {0, 5000}, {2, 2}, {1, 0}},
    };
    std::vector<Ask> often(20, Ask{2500, 2500});
    often.push_back({2500, 0});
    for (const auto& script : {scripts[0], scripts[1], often}) {
        TearDown();
        SetUp();
        done = false;
        log.clear();
        OpenTransmit({{"a", 5000}});
        const Bytes data = ReadFile(dir / "a");
        Sent();
        for (size_t i = 0; i < script.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i) + " of " + std::to_string(script[i].length));
            // The first one hex (the reader in CRC-16 mode), the others binary with CRC-32.
            if (i == 0) {
                Hex(ZCRC, script[i].length);
            } else {
                maker->peerAcceptsCrc32 = true;
                for (int k = 0; k < 4; ++k)
                    maker->txHeader[k] = static_cast<uint8_t>(script[i].length >> (8 * k));
                maker->SendBinaryHeader(ZCRC);
                Deliver();
            }
            StepUntil([&] { return !port.sent.empty(); }, true);
            if (script[i].covered == 0) {
                StepUntil([&] { return false; }, true);
                EXPECT_TRUE(done);
                EXPECT_EQ(Program().status, scTooManyErrors);
                const std::string raw(port.sent.begin(), port.sent.end());
                EXPECT_NE(raw.find("\x18\x18\x18\x18\x18\x18\x18\x18"), std::string::npos);
                EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitFail}));
                break;
            }
            const uint32_t crc = ~UpdateCrc32(data.data(), script[i].covered, 0xFFFFFFFFu);
            EXPECT_EQ(Join(Sent()), "ZCRC@" + std::to_string(crc));
            EXPECT_TRUE(In(tzWaitFileReply));
        }
    }
}

TEST_F(ZmodemScripted, EmptyFileIsAnEmptyZcrceThenZeofAtZero) {
    OpenTransmit({{"e", 0}});
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@0 0e ZEOF@0");
}

// A receiver asking for a place past the end of the file holds bytes the file does not have;
// going there would confirm that length with ZEOF. Asked in answer to the offer, or after the
// data (the receiver's count ran past the ZEOF), the file fails with a cancel.
TEST_F(ZmodemScripted, PositionPastTheEndOfTheFileFailsIt) {
    for (const bool afterData : {false, true}) {
        SCOPED_TRACE(afterData ? "after the data" : "answering the offer");
        TearDown();  // a fresh machine and directory for each case
        SetUp();
        done = false;
        log.clear();
        OpenTransmit({{"a", 3000}});
        Sent();
        if (afterData) {
            Hex(ZRPOS, 0);
            StepUntil([&] { return In(tzWaitEofReply); }, true);
            EXPECT_EQ(Join(Sent()), "ZDATA@0 1024g 1024g 952e ZEOF@3000");
        }
        Hex(ZRPOS, 3003);
        StepUntil([&] { return false; }, true);
        EXPECT_TRUE(done);
        EXPECT_EQ(Program().status, scBadFilePosition);
        const std::string raw(port.sent.begin(), port.sent.end());
        EXPECT_NE(raw.find("\x18\x18\x18\x18\x18\x18\x18\x18"), std::string::npos) << "cancel sent";
        EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitFail}));
    }
}

// A run that takes files up to 4 GiB - 1 sends one above 2 GiB from where the receiver asks:
// the size offered, the positions in ZDATA and ZEOF and the data read are the file's own, up
// to the last position 32 bits carry. (Sparse files: only their last bytes are on the disk.)
TEST_F(ZmodemScripted, FileAboveTwoGibibytesIsSentFromTheFarPositionAsked) {
    for (const int64_t size : {(int64_t{3} << 30) + 3000, kLargestCarriedFile}) {
        SCOPED_TRACE(size);
        TearDown();
        SetUp();
        log.clear();
        struct Restore {
            ~Restore() { Program().largestFile = kDosMaxFileBytes; }
        } restore;
        Program().largestFile = kLargestCarriedFile;
        const Bytes tail = RandomBytes(3000, 5);
        WriteFile(dir / "big", {});
        fs::resize_file(dir / "big", static_cast<uintmax_t>(size - 3000));
        {
            std::ofstream out(dir / "big", std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        }
        ASSERT_EQ(fs::file_size(dir / "big"), static_cast<uintmax_t>(size));
        z->AllocFileList(list, 15000);
        z->AddFileToList(list, (dir / "big").string());
        z->SetFileList(list);
        z->SetNextFileHook(NextFileFromList);
        z->PrepareTransmit();
        StepUntil([&] { return In(tzWaitInit); }, true);
        Zrinit(0, CANFC32);
        StepUntil([&] { return In(tzWaitFileReply); }, true);
        const std::string offer(port.sent.begin(), port.sent.end());
        EXPECT_NE(offer.find(std::string("big\0", 4) + std::to_string(size) + " "), std::string::npos);
        Sent();
        const uint32_t from = static_cast<uint32_t>(size - 3000);
        Hex(ZRPOS, from);
        StepUntil([&] { return In(tzWaitEofReply); }, true);
        Bytes data;
        EXPECT_EQ(Join(Decode(port.sent, &data)), "ZDATA@" + std::to_string(from) +
                                                       " 1024g 1024g 952e ZEOF@" + std::to_string(size));
        EXPECT_EQ(data, tail);
        port.sent.clear();
        Zrinit(0, CANFC32);
        StepUntil([&] { return In(tzWaitFin); }, true);
        EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
        EXPECT_EQ(z->GetStartOffset(), from);
    }
}

TEST_F(ZmodemScripted, NoFileEndsWithFinAndNoMatchingFiles) {
    Offer({});
    z->PrepareTransmit();
    StepUntil([&] { return In(tzWaitInit); }, true);
    Zrinit(0, CANFC32);
    StepUntil([&] { return In(tzWaitFin); }, true);
    EXPECT_EQ(Join(Sent()), "ZRQINIT ZFIN");
    Hex(ZFIN);
    StepUntil([&] { return false; }, true);
    EXPECT_EQ(Program().status, scNoMatchingFiles);
    EXPECT_EQ(std::string(port.sent.begin(), port.sent.end()), "OO");
}

TEST_F(ZmodemScripted, ReceiverWithoutCrc32GetsCrc16Frames) {
    OpenTransmit({{"a", 3000}}, CANFDX);
    EXPECT_EQ(z->GetCheckKind(), ckCrc16);
    const std::string raw(port.sent.begin(), port.sent.end());
    EXPECT_NE(raw.find("*\x18" "A"), std::string::npos) << "ZBIN header";
    EXPECT_EQ(raw.find("*\x18" "C"), std::string::npos);
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@0 1024g 1024g 952e ZEOF@3000");
}

// A receiver that asks for control characters escaped (ESCCTL, or ESC8 for their high-bit
// forms) drops those that come raw: after its ZRINIT no control character but the ZDLE that
// escapes and the XON behind a ZCRCW goes out raw, in the headers, the file offer, the data
// and the checks. One that does not ask gets the usual escaping (random data has raw controls).
TEST_F(ZmodemScripted, ReceiverAskingForEscapesGetsNoRawControlCharacter) {
    for (const uint8_t asks : {uint8_t{0}, ESCCTL, ESC8, uint8_t{ESCCTL | ESC8}}) {
        SCOPED_TRACE(int(asks));
        port.sent.clear();
        log.clear();
        Offer({{"a", 20000}});
        z->PrepareTransmit();
        StepUntil([&] { return In(tzWaitInit); }, true);
        Sent();
        Zrinit(0, CANFDX | CANOVIO | CANFC32 | asks);
        StepUntil([&] { return In(tzWaitFileReply); }, true);
        Hex(ZRPOS, 0);
        StepUntil([&] { return In(tzWaitEofReply); }, true);
        const Bytes wire = port.sent;
        std::string expected = "ZFILE 21w ZDATA@0 ";
        for (int i = 0; i < 19; ++i) expected += "1024g ";
        EXPECT_EQ(Join(Sent()), expected + "544e ZEOF@20000");
        // Raw XON goes out only as flow control (the usual set escapes it in data).
        size_t raw = 0;
        for (const uint8_t c : wire) raw += (c & 0x60) == 0 && c != ZDLE && c != kXon;
        if (asks == 0) {
            EXPECT_GT(raw, 1000u);
        } else {
            EXPECT_EQ(raw, 0u);
        }
        Zrinit(0, CANFC32);
        StepUntil([&] { return In(tzWaitFin); }, true);
        Hex(ZFIN);
        StepUntil([&] { return false; }, true);
        EXPECT_EQ(Program().status, 0);
        EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
        z->FreeFileList(list, 15000);
        list = nullptr;
        done = false;
    }
}

TEST_F(ZmodemScripted, NoAnswerToTheLastFinStillSucceeds) {
    Offer({});
    z->PrepareTransmit();
    StepUntil([&] { return In(tzWaitInit); }, true);
    Zrinit(0, CANFC32);
    StepUntil([&] { return false; }, true);
    EXPECT_EQ(Program().status, scNoMatchingFiles) << "status 0 from the missing answer";
}

// ---- receive -----------------------------------------------------------------------------

class ZmodemScriptedReceive : public ZmodemScripted {
protected:
    void SetUp() override {
        ZmodemScripted::SetUp();
        z->SetDestDirectory(dir.string());
        z->PrepareReceive();
        StepUntil([&] { return In(rzWaitHeader); }, false);
    }
};

TEST_F(ZmodemScriptedReceive, InvitationIsZrinitWithBufferZeroAndCrc32) {
    auto e = Decode(port.sent);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], "ZRINIT");
    const std::string raw(port.sent.begin(), port.sent.end());
    EXPECT_NE(raw.find("0100000027"), std::string::npos) << raw;
}

TEST_F(ZmodemScriptedReceive, FreeCountAndCommandAreAnswered) {
    Sent();
    Hex(ZFREECNT);
    StepUntil([&] { return !port.sent.empty(); }, false);
    uint32_t freeBytes = 0;
    DosFiles().FreeSpace(freeBytes);
    const auto e = Sent();
    ASSERT_EQ(e.size(), 1u);
    // The free space moves a little while tests run; the answer is a ZACK near it.
    ASSERT_EQ(e[0].rfind("ZACK@", 0), 0u);
    const double answered = std::stod(e[0].substr(5));
    EXPECT_NEAR(answered, freeBytes, 64.0 * 1024 * 1024);
    Hex(ZCOMMAND);
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(Join(Sent()), "ZNAK") << "commands are never run";
    EXPECT_TRUE(In(rzWaitHeader));
}

TEST_F(ZmodemScriptedReceive, ZsinitAttentionIsKeptAndPlayedBeforeZrpos) {
    Sent();
    Zsinit(Bytes{'!', '#', 0});
    StepUntil([&] { return !port.sent.empty(); }, false);
    // The answer keeps the header of the invitation (its capability byte in ZP3).
    EXPECT_EQ(Join(Sent()), "ZACK@" + std::to_string(0x27u << 24));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z->attention)), "!#");
    OfferFile(std::string("a.bin\0" "100 13000000000", 21));
    EXPECT_EQ(Join(Sent()), "ZRPOS@0");
    Binary(ZDATA, 0);
    Subpacket(Bytes(10, 'd'), ZCRCW);
    StepUntil([&] { return !port.sent.empty() && In(rzWaitData); }, false);
    EXPECT_EQ(Join(Sent()), "ZACK@10");
    Binary(ZDATA, 50);  // wrong position: attention, then ZRPOS with the receiver's count
    StepUntil([&] { return !port.sent.empty() && In(rzWaitData); }, false);
    const std::string raw(port.sent.begin(), port.sent.end());
    EXPECT_EQ(raw.rfind("!#", 0), 0u) << "attention first";
    EXPECT_EQ(Join(Sent()), "ZRPOS@10");
}

TEST_F(ZmodemScriptedReceive, FileWithoutDateGetsTheTimeOfReception) {
    Sent();
    OfferFile(std::string("nodate.txt\0" "5", 12));
    Binary(ZDATA, 0);
    Subpacket(Bytes{'h', 'e', 'l', 'l', 'o'}, ZCRCE);
    Binary(ZEOF, 5);
    StepUntil([&] { return In(rzSendInvite); }, false);
    EXPECT_EQ(ReadFile(dir / "NODATE.TXT"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    const int64_t now = DosPackedToHostTime(DosFiles().CurrentDateTime());
    EXPECT_NEAR(static_cast<double>(Mtime(dir / "NODATE.TXT")), static_cast<double>(now), 4.0);
    EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
}

TEST_F(ZmodemScriptedReceive, ZeofAfterALostFrameIsNotTakenAsTheEnd) {
    Sent();
    OfferFile(std::string("gap.bin\0" "3000", 12));
    Binary(ZDATA, 0);
    Subpacket(Bytes(1000, 'x'), ZCRCE);
    StepUntil([&] { return In(rzWaitAfterFrame); }, false);
    // The next frame's ZDATA header was lost on the line; its ZEOF says 3000.
    Binary(ZEOF, 3000);
    StepUntil([&] { return In(rzWaitData); }, false);
    EXPECT_EQ(Join(Sent()), "ZRPOS@0 ZRPOS@1000");
    EXPECT_TRUE(z->fileOpen) << "the file is still being received";
    EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart}));
}

// The sender's ZEOF below the bytes we hold: some never came from the sender, and no
// repositioning mends that. The file fails with a cancel, and what this transfer wrote goes:
// a file it created is deleted, a file it appended to gets its old length back.
TEST_F(ZmodemScriptedReceive, ZeofBelowWhatWeHoldFailsAndDropsWhatWasWritten) {
    struct Case {
        const char* label;
        uint8_t management;
        bool existing;
    };
    for (const Case& c : {Case{"created", ZMCLOB, false}, Case{"appended", ZMAPND, true}}) {
        SCOPED_TRACE(c.label);
        TearDown();  // a fresh machine and directory for each case
        SetUp();
        done = false;
        log.clear();
        const Bytes old{'o', 'l', 'd'};
        if (c.existing) WriteFile(dir / "F.BIN", old);
        Sent();
        OfferFile(std::string("f.bin\0" "10", 9), c.management);
        EXPECT_EQ(Join(Sent()), "ZRPOS@0");
        Binary(ZDATA, 0);
        Subpacket(Bytes(13, 'd'), ZCRCE);
        Binary(ZEOF, 10);
        StepUntil([&] { return false; }, false);
        EXPECT_TRUE(done);
        EXPECT_EQ(Program().status, scBadFilePosition);
        const std::string raw(port.sent.begin(), port.sent.end());
        EXPECT_NE(raw.find("\x18\x18\x18\x18\x18\x18\x18\x18"), std::string::npos) << "cancel sent";
        EXPECT_EQ(log.back(), lkReceiveFail);
        if (c.existing) {
            EXPECT_EQ(ReadFile(dir / "F.BIN"), old);
        } else {
            EXPECT_FALSE(fs::exists(dir / "F.BIN"));
        }
    }
}

// A ZFILE while a file is open, after 1000 of its bytes: the same name and size is the offer
// again (answered with the position held); another name or size ends the open file as
// failed and is a new offer, whose data goes to its own file; a damaged subpacket asks for
// the position again.
TEST_F(ZmodemScriptedReceive, OfferWhileAFileIsOpenIsTheRepeatOnlyWhenItIsTheSame) {
    struct Case {
        const char* label;
        std::string info;
        bool damaged;
        const char* answer;     // what the receiver sends
        bool newFile;           // the data that follows goes to a new file
        const char* newName;
    };
    const Case cases[] = {
        {"same", std::string("a.bin\0" "3000", 10), false, "ZRPOS@1000", false, nullptr},
        {"otherName", std::string("b.bin\0" "3000", 10), false, "ZRPOS@0", true, "B.BIN"},
        {"otherSize", std::string("a.bin\0" "2000", 10), false, "ZRPOS@0", true, "A.BIN"},
        {"damaged", std::string("b.bin\0" "3000", 10), true, "ZRPOS@1000", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        log.clear();
        Sent();
        OfferFile(std::string("a.bin\0" "3000", 10));
        Binary(ZDATA, 0);
        Subpacket(Bytes(1000, 'a'), ZCRCW);
        StepUntil([&] { return In(rzWaitData) && !port.sent.empty(); }, false);
        EXPECT_EQ(Join(Sent()), "ZRPOS@0 ZACK@1000");
        maker->peerAcceptsCrc32 = true;
        std::memset(maker->txHeader, 0, 4);
        maker->txHeader[ZF1] = ZMCLOB;
        maker->SendBinaryHeader(ZFILE);
        Deliver();
        if (c.damaged) {
            maker->dataCount = static_cast<uint16_t>(c.info.size());
            std::memcpy(maker->dataBuffer, c.info.data(), c.info.size());
            maker->frameEnd = ZCRCW;
            maker->EscapeBlock(maker->dataBuffer, maker->dataCount);
            maker->escapeBuffer[0] ^= 0x01;  // the check no longer matches
            maker->SendDataSubpacket();
            Deliver();
        } else {
            Subpacket(Bytes(c.info.begin(), c.info.end()), ZCRCW);
        }
        StepUntil([&] { return In(rzWaitData) && !port.sent.empty(); }, false);
        EXPECT_EQ(Join(Sent()), c.answer);
        if (!c.newFile) {
            EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart}));
            EXPECT_EQ(z->fileOffset, 1000);
            continue;
        }
        EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveFail, lkReceiveStart}));
        const int32_t size = c.info[6] == '2' ? 2000 : 3000;
        Binary(ZDATA, 0);
        for (int32_t at = 0; at < size; at += 1000)  // the maker escapes at most 1K at once
            Subpacket(Bytes(1000, 'b'), at + 1000 < size ? ZCRCG : ZCRCE);
        Binary(ZEOF, size);
        StepUntil([&] { return In(rzSendInvite) || In(rzWaitHeader); }, false);
        EXPECT_EQ(log.back(), lkReceiveOk);
        EXPECT_TRUE(ReadFile(dir / c.newName) == Bytes(size, 'b'));
        if (std::string(c.newName) != "A.BIN") {
            EXPECT_TRUE(ReadFile(dir / "A.BIN") == Bytes(1000, 'a')) << "A keeps what it got";
        }
    }
}

// Data that ends, with its ZEOF, short of or past the size the offer declared is not the file
// offered (another file's data whose offer was lost is seen only so): the file fails with a
// cancel and what it wrote goes. An offer without a size takes any.
TEST_F(ZmodemScriptedReceive, DataEndingAwayFromTheOfferedSizeFailsTheFile) {
    struct Case {
        const char* label;
        std::string info;
        int32_t sent;
        bool taken;
    };
    const Case cases[] = {
        {"short", std::string("s.bin\0" "3000", 10), 2000, false},
        {"past", std::string("s.bin\0" "1000", 10), 2000, false},
        {"exact", std::string("s.bin\0" "2000", 10), 2000, true},
        {"noSize", std::string("s.bin\0", 6), 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        done = false;
        log.clear();
        Sent();
        OfferFile(c.info);
        Binary(ZDATA, 0);
        for (int32_t at = 0; at < c.sent; at += 1000)
            Subpacket(Bytes(1000, 's'), at + 1000 < c.sent ? ZCRCG : ZCRCE);
        Binary(ZEOF, static_cast<uint32_t>(c.sent));
        StepUntil([&] { return In(rzSendInvite) || In(rzWaitHeader) || done; }, false);
        if (c.taken) {
            EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
            EXPECT_TRUE(ReadFile(dir / "S.BIN") == Bytes(c.sent, 's'));
            continue;
        }
        StepUntil([&] { return false; }, false);
        EXPECT_TRUE(done);
        EXPECT_EQ(Program().status, scBadFileSize);
        EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveFail}));
        EXPECT_FALSE(fs::exists(dir / "S.BIN")) << "the file it created goes";
    }
}

TEST_F(ZmodemScriptedReceive, TooManyWrongPositionsCancel) {
    Sent();
    OfferFile(std::string("w.bin\0" "3000", 10));
    for (int i = 0; i < 30 && !In(rzDone); ++i) {
        Binary(ZDATA, 777);
        StepUntil([&] { return In(rzWaitData) || In(rzDone); }, false);
        StepUntil([&] { return !In(rzWaitData) || port.incoming.empty(); }, false, 50);
    }
    StepUntil([&] { return false; }, false);
    EXPECT_EQ(Program().status, scTooManyErrors);
    const std::string raw(port.sent.begin(), port.sent.end());
    EXPECT_NE(raw.find("\x18\x18\x18\x18\x18\x18\x18\x18"), std::string::npos) << "cancel sent";
    EXPECT_EQ(log.back(), lkReceiveFail);
}

TEST_F(ZmodemScriptedReceive, GarbageSubpacketsEndWithGotGarbage) {
    Sent();
    OfferFile(std::string("g.bin\0" "300000", 12));
    for (int i = 0; i < 40 && !In(rzDone); ++i) {
        Binary(ZDATA, 0);
        maker->peerAcceptsCrc32 = true;
        maker->frameEnd = ZCRCG;
        maker->dataCount = 100;
        maker->EscapeBlock(maker->dataBuffer, 100);
        maker->SendDataSubpacket();
        makerPort.sent[10] ^= 0x01;  // a damaged data byte
        Deliver();
        StepUntil([&] { return (In(rzWaitData) && port.incoming.empty()) || In(rzDone); }, false);
    }
    StepUntil([&] { return false; }, false);
    EXPECT_EQ(Program().status, scGarbage);
    EXPECT_EQ(log.back(), lkReceiveFail);
}

// Each ZFIN waits 20 seconds (364 ticks) for the sender's "OO"; the third unanswered one ends
// the session.
// After our ZFIN the receiver waits for "OO" no longer than the shortest of its end wait
// (20 s), its handshake wait and its transfer time-out, and sends its ZFIN again only when
// the sender's ZFIN comes again: unasked, it would land in whatever reads the line next,
// most often a shell.
TEST_F(ZmodemScriptedReceive, EndOfBatchSendsOneZfinAndWaitsByTheSettings) {
    struct Case {
        const char* label;
        uint16_t handshakeWait, transferTimeout;
        int32_t endsAfter;
    };
    const Case cases[] = {
        {"defaults", 0, 1092, 364},
        {"short handshake", 91, 1092, 91},
        {"short transfer time-out", 0, 36, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        if (c.handshakeWait != 0) z->SetHandshake(c.handshakeWait, 0);
        z->transferTimeout = c.transferTimeout;
        Sent();
        Hex(ZFIN);
        StepUntil([&] { return !port.sent.empty(); }, false);
        const int32_t start = ReadTickCounter();
        EXPECT_EQ(Join(Sent()), "ZFIN");
        StepUntil([&] { return !port.sent.empty(); }, false, 2'000'000);
        EXPECT_TRUE(done);
        EXPECT_TRUE(port.sent.empty()) << Join(Sent());
        EXPECT_GE(ReadTickCounter() - start, c.endsAfter);
        EXPECT_LE(ReadTickCounter() - start, c.endsAfter + 2);
        EXPECT_EQ(Program().status, 0);
        TearDown();
        done = false;
        log.clear();
    }
}

TEST_F(ZmodemScriptedReceive, ZfinAgainFromTheSenderIsAnsweredAgainThenOoEnds) {
    Sent();
    Hex(ZFIN);
    StepUntil([&] { return In(rzWaitOO); }, false);
    EXPECT_EQ(Join(Sent()), "ZFIN");
    AdvanceVirtualClock(2'000'000);
    Hex(ZFIN);  // ours was lost: the sender asks again
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(Join(Sent()), "ZFIN");
    port.Arrive(Bytes{'O', 'O'});
    const int32_t start = ReadTickCounter();
    StepUntil([&] { return false; }, false);
    EXPECT_TRUE(done);
    EXPECT_LE(ReadTickCounter() - start, 1);
    EXPECT_EQ(Program().status, 0);
}

// The sender's "OO" can be lost as it exits; what comes instead is the shell that took the
// line after it. That ends the wait at once, with nothing more sent into the shell.
TEST_F(ZmodemScriptedReceive, ShellAfterOurZfinEndsTheWaitAtOnce) {
    Sent();
    Hex(ZFIN);
    StepUntil([&] { return In(rzWaitOO); }, false);
    EXPECT_EQ(Join(Sent()), "ZFIN");
    port.Arrive(Bytes{'\x1b', '[', '?', '2', '0', '0', '4', 'h', '$', ' '});
    const int32_t start = ReadTickCounter();
    StepUntil([&] { return false; }, false);
    EXPECT_TRUE(done);
    EXPECT_LE(ReadTickCounter() - start, 1);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(Program().status, 0);
}

// The sender's ZRQINIT that waits when the receiver's delay ends is answered by the one
// invitation the receiver sends then; one that arrives after it is answered again.
TEST_F(ZmodemScripted, ZrqinitWaitingBeforeTheInvitationGetsNoSecond) {
    struct Case {
        const char* label;
        bool beforeInvitation;
        const char* invitations;
    };
    const Case cases[] = {
        {"waiting", true, "ZRINIT"},
        {"after", false, "ZRINIT ZRINIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        z.reset(ZmodemProtocol::Init(port));
        z->SetDestDirectory(dir.string());
        port.sent.clear();
        z->PrepareReceive();
        if (c.beforeInvitation) Hex(ZRQINIT);
        StepUntil([&] { return In(rzWaitHeader); }, false);
        if (!c.beforeInvitation) Hex(ZRQINIT);
        const int32_t start = ReadTickCounter();
        StepUntil([&] { return ReadTickCounter() - start > 36; }, false);
        EXPECT_EQ(Join(Sent()), c.invitations);
        EXPECT_TRUE(In(rzWaitHeader));
    }
}

// Data asked for that does not come (the ZRPOS or the ZDATA header lost, the end of a
// subpacket or the ZEOF after the last one lost) is asked for again 3 s later, then after
// twice as long each time up to half a minute; the waits that count toward giving up are
// those of before, so the receiver still gives up at the same moment.
TEST_F(ZmodemScriptedReceive, DataThatDoesNotComeIsAskedForAgainWithinSeconds) {
    // What the sender's side puts on the line after our ZRPOS@0.
    enum Opening { nothing, dataWithoutZdata, subpacketCut, lastSubpacket };
    struct Case {
        const char* label;
        Opening opening;
        bool streaming;  // bytes of no header keep arriving (a stream our ZRPOS missed)
        const char* firstAgain;
        int32_t firstWaitMax;  // quiet in a subpacket is seen between one wait and two
    };
    const Case cases[] = {
        {"zrpos lost", nothing, false, "ZRPOS@0", 56},
        {"zrpos lost, the stream goes on", nothing, true, "ZRPOS@0", 56},
        {"zdata header lost", dataWithoutZdata, true, "ZRPOS@0", 56},
        {"end of a subpacket lost", subpacketCut, false, "ZRPOS@0", 110},
        {"zeof lost", lastSubpacket, false, "ZRPOS@500", 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        Sent();
        OfferFile(std::string("f.bin\0" "3000", 11));
        EXPECT_EQ(Join(Sent()), "ZRPOS@0");
        switch (c.opening) {
            case nothing: break;
            case dataWithoutZdata: Subpacket(Bytes(1000, 'a'), ZCRCG); break;
            case subpacketCut:
                Binary(ZDATA, 0);
                Subpacket(Bytes(1000, 'a'), ZCRCG);
                port.incoming.resize(port.incoming.size() - 8);
                port.readable = port.incoming.size();
                break;
            case lastSubpacket:
                Binary(ZDATA, 0);
                Subpacket(Bytes(500, 'a'), ZCRCE);
                break;
        }
        std::vector<int32_t> asked;
        std::string again;
        const int32_t start = ReadTickCounter();
        uint32_t noise = 1;
        StepUntil([&] {
            if (c.streaming && port.incoming.size() < 64) {
                // Escaped data never holds a header's start.
                for (int i = 0; i < 64; ++i) port.incoming.push_back(static_cast<uint8_t>('a' + (noise++ % 26)));
            }
            for (const auto& e : Sent()) {
                if (e.rfind("ZRPOS", 0) != 0) continue;
                if (asked.empty()) again = e;
                asked.push_back(ReadTickCounter() - start);
            }
            return false;
        }, false, 4'000'000);
        EXPECT_TRUE(done);
        EXPECT_EQ(again, c.firstAgain);
        ASSERT_GE(asked.size(), 5u);
        EXPECT_GE(asked[0], 54);
        EXPECT_LE(asked[0], c.firstWaitMax) << "3 s";
        EXPECT_GE(asked[1] - asked[0], 108) << "then 6 s";
        EXPECT_LE(asked[1] - asked[0], 110);
        EXPECT_GE(asked[2] - asked[1], 216) << "then 12 s";
        EXPECT_LE(asked[2] - asked[1], 218);
        // A request at least every half minute: a sender whose stream the line holds up
        // waits a minute for room.
        for (size_t i = 1; i < asked.size(); ++i) EXPECT_LE(asked[i] - asked[i - 1], 548) << i;
        EXPECT_EQ(ErrorBase(Program().status), scNoHandshake);
        // Eleven waits of a minute, as without the requests again.
        EXPECT_GE(ReadTickCounter() - start, 11 * 1092);
        EXPECT_LE(ReadTickCounter() - start, 11 * 1092 + 15);
        TearDown();
        done = false;
        log.clear();
    }
}

// With CRC-16 a ZDLE lost before a frame end joins two subpackets under one good check (the
// check of bytes followed by their own CRC-16 is 0, where the register starts): the first (of
// a whole number of 256 bytes, as senders cut them) is kept and the rest asked for again from
// its end. Data of the sender's own that holds such a
// place costs the same request again and loses nothing.
TEST_F(ZmodemScriptedReceive, SubpacketsJoinedByALostZdleAreTakenApart) {
    const Bytes first = RandomBytes(768, 1);
    const Bytes second = RandomBytes(400, 2);
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    uint16_t crc = UpdateCrc16(first.data(), first.size(), 0);
    crc = UpdateCrc16(ZCRCG, crc);
    crc = UpdateCrc16(0, UpdateCrc16(0, crc));
    Bytes place = first;  // the first subpacket, its frame end and its CRC as data
    place.push_back(ZCRCG);
    place.push_back(static_cast<uint8_t>(crc >> 8));
    place.push_back(static_cast<uint8_t>(crc));
    for (const bool lostZdle : {true, false}) {
        SCOPED_TRACE(lostZdle ? "a lost ZDLE" : "the sender's own data");
        SetUp();
        const Bytes file = lostZdle ? join(first, second) : join(place, second);
        Sent();
        OfferFile("f.bin" + std::string(1, '\0') + std::to_string(file.size()));
        EXPECT_EQ(Join(Sent()), "ZRPOS@0");
        maker->peerAcceptsCrc32 = false;
        Binary(ZDATA, 0);
        if (lostZdle) {
            Subpacket(first, ZCRCG);
            auto& wire = port.incoming;
            auto end = std::find(wire.end() - 8, wire.end(), ZCRCG);
            ASSERT_EQ(*(end - 1), ZDLE);
            wire.erase(end - 1);
            port.readable = wire.size();
            Subpacket(second, ZCRCE);
        } else {
            Subpacket(join(place, second), ZCRCE);
        }
        StepUntil([&] { return !port.sent.empty(); }, false);
        EXPECT_EQ(Join(Sent()), "ZRPOS@768");
        const Bytes rest(file.begin() + 768, file.end());
        for (int i = 0; i < 4; ++i) maker->txHeader[i] = static_cast<uint8_t>(768 >> (8 * i));
        maker->SendBinaryHeader(ZDATA);
        Subpacket(rest, ZCRCE);
        Binary(ZEOF, static_cast<uint32_t>(file.size()));
        StepUntil([&] { return In(rzSendInvite); }, false);
        EXPECT_TRUE(ReadFile(dir / "F.BIN") == file);
        EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
        TearDown();
        done = false;
        log.clear();
    }
}

// Damaged headers while the answer to a ZRPOS is awaited count as the data's errors: the
// receiver bears twenty (a line that damages every other subpacket damages headers too), asks
// again a second after each, and cancels at the twenty-first.
TEST_F(ZmodemScriptedReceive, DamagedHeadersAfterAZrposCountAsDataErrors) {
    Sent();
    OfferFile(std::string("f.bin\0" "30000", 12));
    EXPECT_EQ(Join(Sent()), "ZRPOS@0");
    int damaged = 0;
    while (!done && damaged < 30) {
        maker->peerAcceptsCrc32 = true;
        Binary(ZDATA, 0);
        port.incoming[port.incoming.size() - 2] ^= 0x01;  // its check
        port.readable = port.incoming.size();
        ++damaged;
        const int32_t start = ReadTickCounter();
        StepUntil([&] { return !port.sent.empty() || ReadTickCounter() - start > 30; }, false);
        const std::string raw(port.sent.begin(), port.sent.end());
        if (done || raw.find("\x18\x18\x18\x18\x18") != std::string::npos) break;
        EXPECT_EQ(Join(Sent()), "ZRPOS@0") << damaged;
        EXPECT_GE(ReadTickCounter() - start, 18) << "a second later";
    }
    StepUntil([&] { return false; }, false);
    EXPECT_TRUE(done);
    EXPECT_EQ(damaged, 21);
    EXPECT_EQ(Program().status, scTooManyErrors);
    EXPECT_EQ(log.back(), lkReceiveFail);
}

// The first wait for the data again is 3 s plus twice the longest a ZRPOS took to be answered,
// so that a line slow to answer does not get a second request for every first one.
TEST_F(ZmodemScriptedReceive, WaitBeforeAskingAgainGrowsWithTheLinesDelay) {
    Sent();
    OfferFile(std::string("f.bin\0" "30000", 12));
    EXPECT_EQ(Join(Sent()), "ZRPOS@0");
    AdvanceVirtualClock(2'000'000);  // the answer takes 2 s (36 ticks)
    Binary(ZDATA, 0);
    Subpacket(Bytes(1000, 'a'), ZCRCG);
    Subpacket(Bytes(1000, 'b'), ZCRCG);
    port.incoming[port.incoming.size() - 3] ^= 0x01;  // a bad check: ZRPOS@1000
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(Join(Sent()), "ZRPOS@1000");
    const int32_t start = ReadTickCounter();
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(Join(Sent()), "ZRPOS@1000");
    EXPECT_GE(ReadTickCounter() - start, 54 + 2 * 36);
    EXPECT_LE(ReadTickCounter() - start, 54 + 2 * 36 + 4);
}

// A receiver no sender answers invites again each time a minute (1092 ticks) has passed, ten
// invitations in all, and then fails: no handshake.
TEST_F(ZmodemScripted, UnansweredReceiverInvitesTenTimesAMinuteApart) {
    const uint8_t savedDelay = Program().protocolDelay;
    Program().protocolDelay = 0;  // the invitations' own delay is the test above
    z->SetDestDirectory(dir.string());
    z->PrepareReceive();
    std::vector<int32_t> invitations;
    StepUntil([&] {
        for (const auto& e : Sent()) {
            EXPECT_EQ(e, "ZRINIT");
            invitations.push_back(ReadTickCounter());
        }
        return false;
    }, false, 2'000'000);
    Program().protocolDelay = savedDelay;
    EXPECT_TRUE(done);
    EXPECT_EQ(ErrorBase(Program().status), scNoHandshake);
    ASSERT_EQ(invitations.size(), 10u);
    for (size_t i = 1; i < invitations.size(); ++i) {
        EXPECT_GE(invitations[i] - invitations[i - 1], 1092) << i;
        EXPECT_LE(invitations[i] - invitations[i - 1], 1094) << i;
    }
}

// A sender left at its defaults, offered CRC-32 by the receiver, frames its headers with
// CRC-32 (ZBIN32), offers the file under "newer" management and sends its data in
// subpackets of 1024.
TEST_F(ZmodemScripted, SenderAtItsDefaultsUsesCrc32AndSubpacketsOf1024) {
    OpenTransmit({{"a", 3000}});
    EXPECT_EQ(z->GetCheckKind(), ckCrc32);
    const std::string raw(port.sent.begin(), port.sent.end());
    const size_t zfile = raw.find("*\x18" "C\x04");  // ZBIN32 ZFILE, then ZF3 ZF2 ZF1 ZF0
    ASSERT_NE(zfile, std::string::npos) << "ZBIN32 header";
    EXPECT_EQ(raw.substr(zfile + 4, 4), std::string("\0\0\x05\0", 4)) << "ZF1 is 5, newer";
    EXPECT_EQ(raw.find("*\x18" "A"), std::string::npos);
    Sent();
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzWaitEofReply); }, true);
    EXPECT_EQ(Join(Sent()), "ZDATA@0 1024g 1024g 952e ZEOF@3000");
}

// A receiver left at its defaults neither resumes a copy it holds nor plays an attention
// string before its ZRPOS: it takes the file from the start, and asks for a lost position
// with the header alone.
TEST_F(ZmodemScriptedReceive, ReceiverAtItsDefaultsTakesTheFileFromTheStart) {
    WriteFile(dir / "R.BIN", Bytes{'o', 'l', 'd'});
    Sent();
    OfferFile(std::string("r.bin\0" "6 13000000000", 19));
    EXPECT_EQ(Join(Sent()), "ZRPOS@0") << "the copy held is not resumed";
    Binary(ZDATA, 0);
    Subpacket(Bytes{'n', 'e', 'w'}, ZCRCW);
    StepUntil([&] { return !port.sent.empty() && In(rzWaitData); }, false);
    EXPECT_EQ(Join(Sent()), "ZACK@3");
    Binary(ZDATA, 5);  // not where the receiver is
    StepUntil([&] { return !port.sent.empty() && In(rzWaitData); }, false);
    const std::string raw(port.sent.begin(), port.sent.end());
    EXPECT_EQ(raw.rfind("*", 0), 0u) << "the header comes first: " << raw;
    EXPECT_EQ(Join(Sent()), "ZRPOS@3");
    Binary(ZDATA, 3);
    Subpacket(Bytes{'!', '!', '!'}, ZCRCE);
    Binary(ZEOF, 6);
    StepUntil([&] { return In(rzSendInvite); }, false);
    EXPECT_EQ(ReadFile(dir / "R.BIN"), (Bytes{'n', 'e', 'w', '!', '!', '!'}));
}

// However the last subpacket of a file ended, the display's last word on a file that went
// through is its end, not the frame end of that subpacket.
TEST_F(ZmodemScriptedReceive, FileThatWentThroughLastShowsItsEnd) {
    static std::vector<uint16_t> shown;  // the status word at each display
    z->SetStatusHook([](ProtocolObject&, bool, bool) { shown.push_back(Program().status); });
    for (const uint8_t end : {ZCRCE, ZCRCW}) {
        const std::string name = end == ZCRCE ? "e.bin" : "w.bin";
        SCOPED_TRACE(name);
        shown.clear();
        OfferFile(name + std::string("\0" "3", 2));
        Binary(ZDATA, 0);
        Subpacket(Bytes{'a', 'b', 'c'}, end);
        if (end == ZCRCW) StepUntil([&] { return In(rzWaitData); }, false);
        Binary(ZEOF, 3);
        StepUntil([&] { return In(rzSendInvite); }, false);
        ASSERT_EQ(log.back(), lkReceiveOk);
        std::vector<uint16_t> words;
        for (uint16_t s : shown) {
            if (s != 0) words.push_back(s);
        }
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words.back(), scEndOfFile);
    }
}

TEST_F(ZmodemScriptedReceive, ReceivedNamesStayInTheDestination) {
    struct Case {
        const char* name;
        bool keepPath;
        bool refused;  // the kept path names a directory the destination does not have
    } cases[] = {{"../../evil1.txt", false, false}, {"/tmp/evil2.txt", false, false},
                 {"c:evil3.txt", false, false},     {"../../evil4.txt", true, false},
                 {"/tmp/evil5.txt", true, true},    {"sub/../../../evil6.txt", true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        z.reset(ZmodemProtocol::Init(port));
        z->SetDestDirectory(dir.string());
        if (k.keepPath) z->SetOptions(opKeepPathIn);
        port.PurgeInput();
        z->PrepareReceive();
        StepUntil([&] { return In(rzWaitHeader); }, false);
        Sent();
        std::string info = std::string(k.name) + std::string("\0" "4", 2);
        Zfile(info);
        done = false;
        StepUntil([&] { return In(rzWaitData); }, false);
        if (k.refused) {
            EXPECT_TRUE(done);
            EXPECT_EQ(ErrorBase(Program().status), kDosPathNotFound);
            continue;
        }
        ASSERT_TRUE(z->fileOpen);
        Binary(ZDATA, 0);
        Subpacket(Bytes{'b', 'a', 'd', '!'}, ZCRCE);
        Binary(ZEOF, 4);
        StepUntil([&] { return In(rzSendInvite); }, false);
        EXPECT_FALSE(z->fileOpen);
    }
    // Every file landed in the destination directory, none beside or above it.
    size_t inside = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) inside += e.is_regular_file();
    EXPECT_EQ(inside, 4u);
    EXPECT_TRUE(fs::exists(dir / "EVIL1.TXT"));
    EXPECT_TRUE(fs::exists(dir / "EVIL4.TXT"));
    for (const auto& e : fs::directory_iterator(dir.parent_path()))
        EXPECT_EQ(e.path().filename().string().rfind("EVIL", 0), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists("/tmp/EVIL2.TXT"));
    EXPECT_FALSE(fs::exists("/tmp/EVIL5.TXT"));
}

// The receiver waits the protocol delay before each of its invitations: at the start, after
// the sender's ZRQINIT and after each ZEOF. The delay counts whole ticks and its timer runs
// out once the counter has moved past it, but a delay of 0 is no delay: each invitation goes
// in the step that leads to it, with no time passing.
TEST_F(ZmodemScripted, ProtocolDelayComesBeforeEachInvitationAndZeroIsNone) {
    const uint8_t savedDelay = Program().protocolDelay;
    const uint64_t tickMicros = 1'000'000ull * 92 / 1675;
    for (const uint8_t delay : {0, 1, 9}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        Program().protocolDelay = delay;
        z.reset(ZmodemProtocol::Init(port));
        z->SetDestDirectory(dir.string());
        port.PurgeInput();
        port.sent.clear();
        // Steps the receiver, 1 ms of virtual time for each idle step with no input waiting,
        // until its next ZRINIT; how long that took.
        auto untilInvitation = [&](const char* when) {
            SCOPED_TRACE(when);
            const uint64_t start = ClockMicros();
            for (int i = 0; i < 20000 && port.sent.empty(); ++i) {
                // As the step loop does: an idle step with input waiting goes on at once.
                const bool idle = z->ReceiveStep() == srIdle;
                if (idle && port.sent.empty() && !z->InputHeld() && !port.HasInput()) {
                    AdvanceVirtualClock(1000);
                }
            }
            EXPECT_EQ(Join(Sent()), "ZRINIT");
            EXPECT_TRUE(In(rzWaitHeader)) << ZmodemStateName(z->zState);
            return ClockMicros() - start;
        };
        auto expectDelay = [&](uint64_t waited) {
            if (delay == 0) {
                EXPECT_EQ(waited, 0u);
            } else {
                EXPECT_GT(waited, delay * tickMicros);
                EXPECT_LE(waited, (delay + 1) * tickMicros + 1000);
            }
        };
        z->PrepareReceive();
        expectDelay(untilInvitation("start"));
        Hex(ZRQINIT);
        expectDelay(untilInvitation("after ZRQINIT"));
        OfferFile(std::string("d.bin\0" "2", 7));
        EXPECT_EQ(Join(Sent()), "ZRPOS@0");
        Binary(ZDATA, 0);
        Subpacket(Bytes{'o', 'k'}, ZCRCE);
        Binary(ZEOF, 2);
        expectDelay(untilInvitation("after ZEOF"));
        EXPECT_EQ(ReadFile(dir / "D.BIN"), (Bytes{'o', 'k'}));
    }
    Program().protocolDelay = savedDelay;
}

TEST_F(ZmodemScripted, StreamingStepsAreIdleOnlyWithoutRoom) {
    OpenTransmit({{"a", 20000}});
    Hex(ZRPOS, 0);
    StepUntil([&] { return In(tzReadBlock); }, true);
    // Reading a block and handing it over wait for nothing: the loop must not idle there.
    for (int i = 0; i < 6; ++i) {
        const uint8_t before = z->zState;
        const StepResult r = z->TransmitStep();
        EXPECT_EQ(r, srWorking) << ZmodemStateName(before) << " -> " << ZmodemStateName(z->zState);
    }
}

TEST_F(ZmodemScriptedReceive, AttentionTakesOnlyTheBytesZsinitCarried) {
    Sent();
    std::memset(z->dataBuffer, 'J', 64);  // what an earlier subpacket left
    Zsinit(Bytes{'a', 't'});  // no terminating zero
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z->attention), 3), std::string("at\0", 3));
}

// A ZFILE or ZSINIT subpacket longer than 8 KiB is damaged like one with a bad check: the
// receiver invites again and takes nothing from it (the name and size fields were read up to
// the count, one byte past the buffer: found by the zmodem_receive fuzz target). The ZFILE
// sent again is taken as usual.
TEST_F(ZmodemScriptedReceive, LongFileInfoOrAttentionIsRefusedAsDamaged) {
    std::unique_ptr<ZmodemProtocol> big(ZmodemProtocol::InitCustom(makerPort, opZmodem8K));
    ASSERT_NE(big, nullptr);
    big->SetBigSubpackets(true);
    big->peerAcceptsCrc32 = true;
    for (const uint8_t type : {ZFILE, ZSINIT}) {
        SCOPED_TRACE(TypeName(type));
        Sent();
        std::memset(big->txHeader, 0, 4);
        big->txHeader[ZF1] = ZMCLOB;
        big->SendBinaryHeader(type);
        Deliver();
        // One byte more than the largest subpacket any sender uses.
        std::string info = std::string("long.txt\0" "5 13000000000", 22);
        info.resize(ZmodemProtocol::kBigBlockLength + 1, '7');
        Bytes wire(2 * info.size() + 16);
        uint8_t last = 0;
        uint32_t check = 0xFFFFFFFFu;
        wire.resize(ZdleEscapeBlock(reinterpret_cast<const uint8_t*>(info.data()), info.size(),
                                    wire.data(), last, check, true));
        check = ~ZmodemCrc32Step(ZCRCW, check);
        wire.push_back(ZDLE);
        wire.push_back(ZCRCW);
        for (int i = 0; i < 4; ++i) {
            uint8_t out[2];
            uint8_t* end = ZdleEscapeByte(static_cast<uint8_t>(check >> (8 * i)), last, out);
            wire.insert(wire.end(), out, end);
        }
        port.Arrive(wire);
        StepUntil([&] { return !port.sent.empty(); }, false);
        EXPECT_EQ(Join(Sent()), "ZRINIT");
        EXPECT_TRUE(In(rzWaitHeader)) << ZmodemStateName(z->zState);
        EXPECT_EQ(log, std::vector<LogKind>{});
        EXPECT_TRUE(fs::is_empty(dir));
        EXPECT_EQ(z->attention[0], 0);
    }
    OfferFile(std::string("long.txt\0" "5 13000000000", 22));
    EXPECT_EQ(Join(Sent()), "ZRPOS@0");
    EXPECT_EQ(log, std::vector<LogKind>{lkReceiveStart});
}

// The subpacket of a ZSINIT or a ZFILE that is late is waited for like any other input: the
// step is idle, so the loop releases the processor and the wait's time passes, ending in a
// ZNAK. After a ZSINIT the loop was kept busy (found by the zmodem_receive fuzz target, whose
// virtual clock then stood still).
TEST_F(ZmodemScriptedReceive, LateSubpacketIsWaitedForIdly) {
    for (const uint8_t type : {ZSINIT, ZFILE}) {
        SCOPED_TRACE(TypeName(type));
        Sent();
        Binary(type, 0);
        const uint8_t collecting = type == ZFILE ? rzCollectFileInfo : rzCollectAttention;
        StepUntil([&] { return In(collecting); }, false);
        ASSERT_TRUE(In(collecting)) << ZmodemStateName(z->zState);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(z->ReceiveStep(), srIdle);
        StepUntil([&] { return !port.sent.empty(); }, false);
        EXPECT_EQ(Join(Sent()), "ZNAK");
    }
}

// A sender whose user gives up mid-frame purges what it still holds and sends its cancel; the
// ZDLE-CAN pairs at the front of it end the check of the frame cut short, which fails. The
// receiver invites again, and the rest of the cancel, four CANs, still ends the session: the
// count of CANs goes on across the damaged frame. It was lost there, and the receiver waited
// out every try of the handshake (nine minutes) for a sender that was gone.
TEST_F(ZmodemScriptedReceive, CancelThatCutsAFramesCheckStillEndsTheSession) {
    struct Case {
        const char* label;
        bool subpacket;  // the ZFILE subpacket is cut, else the ZFILE header
    };
    for (const Case c : {Case{"file info", true}, Case{"header", false}}) {
        SCOPED_TRACE(c.label);
        z->PrepareReceive();
        done = false;
        StepUntil([&] { return In(rzWaitHeader); }, false);
        Sent();
        maker->peerAcceptsCrc32 = true;
        std::memset(maker->txHeader, 0, 4);
        maker->SendBinaryHeader(ZFILE);
        if (c.subpacket) {
            const std::string info("cut.bin\0" "5 13000000000", 21);
            std::memcpy(maker->dataBuffer, info.data(), info.size());
            maker->dataCount = static_cast<uint16_t>(info.size());
            maker->frameEnd = ZCRCW;
            maker->EscapeBlock(maker->dataBuffer, maker->dataCount);
            maker->SendDataSubpacket();
        }
        // Two of the four check bytes left the sender before its cancel (and no XON after a
        // ZCRCW); neither is escaped, so the next two check bytes are ZDLE-CAN pairs.
        Bytes& wire = makerPort.sent;
        size_t keep = wire.size() - 2;
        if (c.subpacket) {
            const size_t end = std::string(wire.begin(), wire.end()).rfind("\x18k");
            ASSERT_NE(end, std::string::npos);
            keep = end + 4;
        }
        ASSERT_NE(wire[keep - 1], ZDLE);
        ASSERT_NE(wire[keep - 2], ZDLE);
        wire.resize(keep);
        maker->SendCancel();
        const uint64_t start = ClockMicros();
        Deliver();
        StepUntil([&] { return false; }, false);
        EXPECT_TRUE(done) << ZmodemStateName(z->zState);
        EXPECT_EQ(ErrorBase(Program().status), scRemoteCancel);
        EXPECT_LT(ClockMicros() - start, 10'000'000u) << "no time-out waited for";
        EXPECT_EQ(log, std::vector<LogKind>{});
    }
}

// A subpacket behind a hex header (senders frame ZSINIT and ZFILE so) follows the header's
// end in each form senders give it: CR then LF or 8Ah, then XON or not, or nothing. None of
// those bytes is data: the ZSINIT is acknowledged, the file taken (they once failed the
// subpacket's check, and a sender escaping every control character got no file at all).
struct HexTrailerCase {
    const char* name;
    Bytes trailer;
};

class ZmodemHexFramedSubpacket : public ZmodemScriptedReceive,
                                 public ::testing::WithParamInterface<HexTrailerCase> {
protected:
    // A hex header with the trailer of this case in place of our own CR, 8Ah, XON.
    void HexWithTrailer(uint8_t type, uint8_t zf0, uint8_t zf1) {
        std::memset(maker->txHeader, 0, 4);
        maker->txHeader[ZF0] = zf0;
        maker->txHeader[ZF1] = zf1;
        maker->SendHexHeader(type);
        Bytes& wire = makerPort.sent;
        ASSERT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0x0D, 0x8A, kXon}));
        wire.resize(wire.size() - 3);
        wire.insert(wire.end(), GetParam().trailer.begin(), GetParam().trailer.end());
        maker->peerAcceptsCrc32 = false;  // a hex header leaves the subpacket CRC-16
    }
};

TEST_P(ZmodemHexFramedSubpacket, IsTakenWhateverEndTheHeaderHad) {
    Sent();
    HexWithTrailer(ZSINIT, 0x40, 0);
    Subpacket(Bytes{'~', 0}, ZCRCW);
    StepUntil([&] { return !port.sent.empty(); }, false);
    EXPECT_EQ(Join(Sent()), "ZACK@" + std::to_string(0x27u << 24));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z->attention)), "~");
    HexWithTrailer(ZFILE, 0, ZMCLOB);
    const std::string info("hex.bin\0" "6 13000000000", 21);
    Subpacket(Bytes(info.begin(), info.end()), ZCRCW);
    StepUntil([&] { return In(rzWaitData); }, false);
    EXPECT_EQ(Join(Sent()), "ZRPOS@0");
    // Data behind a hex ZDATA too. (A CR and LF right behind a hex header end it whatever
    // follows, so data that begins with them cannot follow a header sent without its end.)
    for (int i = 0; i < 4; ++i) maker->txHeader[i] = 0;
    HexWithTrailer(ZDATA, 0, 0);
    Subpacket(Bytes{'h', '\r', '\n', 'e', 'x', '!'}, ZCRCE);
    maker->peerAcceptsCrc32 = true;
    Binary(ZEOF, 6);
    StepUntil([&] { return In(rzSendInvite); }, false);
    EXPECT_EQ(ReadFile(dir / "HEX.BIN"), (Bytes{'h', '\r', '\n', 'e', 'x', '!'}));
    EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, ZmodemHexFramedSubpacket,
    ::testing::Values(HexTrailerCase{"CrLfXon", {0x0D, 0x0A, kXon}},
                      HexTrailerCase{"CrLf", {0x0D, 0x0A}},
                      HexTrailerCase{"CrHighLf", {0x0D, 0x8A}},
                      HexTrailerCase{"CrHighLfXon", {0x0D, 0x8A, kXon}},
                      HexTrailerCase{"Nothing", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx
