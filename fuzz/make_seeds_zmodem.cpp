// The ZMODEM seeds (a unit of its own: the ZMODEM and XMODEM headers both name the control
// characters).
#include <memory>
#include <random>

#include "fuzz/make_seeds_zmodem.h"
#include "fuzz/seed_session.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "tests/support/memory_port.h"
#include "zmodem/zmodem_protocol.h"

using namespace qmx;

void MakeZmodemSeeds(const fs::path& dir) {
    // ZMODEM: both directions of a batch feed the header reader.
    {
        std::printf("zmodem\n");
        auto make = [](PortObject& port) -> ProtocolObject* { return ZmodemProtocol::Init(port); };
        // Files already received are refused (the sender's batch of ZFILE, ZSKIP, ZFIN) ...
        const Session skipped = Run(dir, {"README.TXT", "DATA.BIN"}, make, make, "");
        Seed("zmodem_header", "sender_files_skipped", {0x34, 0x12}, Head(skipped.toReceiver, 6000));
        // ... and taken into an empty directory.
        fs::remove_all(dir / "in");
        fs::create_directories(dir / "in");
        const Session s = Run(dir, {"README.TXT", "DATA.BIN"}, make, make, "");
        Seed("zmodem_header", "sender_batch", {0x34, 0x12}, Head(s.toReceiver, 6000));
        Seed("zmodem_receive", "sender_batch", {0x00, 0x34, 0x12}, s.toReceiver);
        Seed("zmodem_receive", "sender_files_skipped", {0x00, 0x19, 0x03}, skipped.toReceiver);
        Seed("zmodem_receive", "sender_batch_kept_path_clobber", {0x25, 0x77, 0x01}, s.toReceiver);
        // Recovering, the carrier lost in the middle of the second file.
        Seed("zmodem_receive", "sender_cut_carrier_lost", {0x82, 0x45, 0x23}, Head(s.toReceiver, 1200));
        Seed("zmodem_header", "receiver_replies", {0x01, 0x00}, Head(s.toSender, 6000));
        // The reader alone: headers and the subpackets they open, both directions.
        Seed("zmodem_reader", "sender_batch", {0x00, 0x34, 0x12}, Head(s.toReceiver, 12000));
        Seed("zmodem_reader", "sender_files_skipped", {0x00, 0x19, 0x03}, Head(skipped.toReceiver, 6000));
        Seed("zmodem_reader", "receiver_replies", {0x00, 0x01, 0x00}, Head(s.toSender, 6000));
    }

    // ZFILE information as the transmitter builds it.
    {
        ProgramState state;
        ProgramState* previous = SwitchProgramState(&state);
        PortObject port;  // never opened: the builder only fills the buffer
        std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(port));
        const struct { const char* name; const char* path; int32_t size; uint32_t date; bool full; } files[] = {
            {"plain", "C:\\DL\\README.TXT", 300, 0x5A8C6000u, false},
            {"no_date", "DATA.BIN", 1500, 0, false},
            {"full_path", "C:\\BBS\\FILES\\SUB\\ARCHIVE.ZIP", 123456789, 0x5A8C6000u, true},
        };
        for (const auto& f : files) {
            z->options = f.full ? opFullPathOut : 0;
            z->fileName = f.path;
            z->fileSize = f.size;
            z->fileDateTime = f.date;
            z->BuildFileInfo();
            Seed("zfile_info", f.name, {static_cast<uint8_t>(f.full ? 3 : 2)},
                 Bytes(z->dataBuffer, z->dataBuffer + z->dataCount));
        }
        SwitchProgramState(previous);
    }
    // What our sender never sends but another may: ZSINIT with an attention string, ZFREECNT
    // and ZCOMMAND before the file, and its data in subpackets that each want an answer
    // (ZCRCQ) before the last (ZCRCW), then the end of the batch.
    {
        ProgramState state;
        ProgramState* previous = SwitchProgramState(&state);
        test::MemoryPort port;
        std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(port));
        z->peerAcceptsCrc32 = true;
        auto header = [&](uint8_t type, int32_t position, bool hex) {
            for (int i = 0; i < 4; ++i) z->txHeader[i] = static_cast<uint8_t>(position >> (8 * i));
            if (hex) {
                z->SendHexHeader(type);
            } else {
                z->SendBinaryHeader(type);
            }
        };
        auto subpacket = [&](const Bytes& data, uint8_t end) {
            z->dataCount = static_cast<uint16_t>(data.size());
            z->EscapeBlock(data.data(), z->dataCount);
            z->frameEnd = end;
            z->SendDataSubpacket();
        };
        header(ZRQINIT, 0, true);
        header(ZSINIT, 0, false);
        subpacket({0x0D, 0xDD, 0x18, 'a', 't', 0}, ZCRCW);
        header(ZFREECNT, 0, true);
        header(ZCOMMAND, 0, false);
        subpacket({'d', 'e', 'l', ' ', '*', '.', '*', 0}, ZCRCW);
        z->options = 0;
        z->fileName = "EXTRAS.TXT";
        z->fileSize = 100;
        z->fileDateTime = 0x5A8C6000u;
        z->BuildFileInfo();
        const Bytes info(z->dataBuffer, z->dataBuffer + z->dataCount);
        header(ZFILE, 0, false);
        subpacket(info, ZCRCW);
        header(ZDATA, 0, false);
        subpacket(Bytes(40, 'q'), ZCRCQ);
        subpacket(Bytes(40, 'r'), ZCRCQ);
        subpacket(Bytes(20, 'w'), ZCRCW);
        header(ZEOF, 100, true);
        header(ZFIN, 0, true);
        port.sent.push_back('O');
        port.sent.push_back('O');
        Seed("zmodem_receive", "sender_extras", {0x00, 0x34, 0x12}, port.sent);
        SwitchProgramState(previous);
    }
    // Data subpackets through the sender's escaping, both checks and every frame end.
    {
        ProgramState state;
        ProgramState* previous = SwitchProgramState(&state);
        for (int crc32 = 0; crc32 < 2; ++crc32) {
            test::MemoryPort port;
            std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(port));
            z->peerAcceptsCrc32 = crc32 == 1;
            std::mt19937 rng(7);
            const uint8_t ends[] = {ZCRCG, ZCRCQ, ZCRCW, ZCRCE};
            const uint16_t sizes[] = {1024, 17, 1024, 0};
            for (int i = 0; i < 4; ++i) {
                Bytes data(sizes[i]);
                for (auto& b : data) b = static_cast<uint8_t>(rng());
                if (i == 1) data = {0x18, 0x11, 0x13, 0x7F, 0xFF, 0x0D, 0x40, 0x0D, 0x8D, 0x90, 0x91, 0x93, 0x10, 0, 1, 2, 3};
                z->dataCount = static_cast<uint16_t>(data.size());
                z->EscapeBlock(data.data(), z->dataCount);
                z->frameEnd = ends[i];
                z->SendDataSubpacket();
            }
            Seed("zmodem_subpacket", crc32 ? "crc32_frames" : "crc16_frames",
                 {static_cast<uint8_t>(crc32), 0x44, 0x02}, port.sent);
            Seed("zmodem_reader", crc32 ? "crc32_frames" : "crc16_frames",
                 {static_cast<uint8_t>(1 | (crc32 << 1)), 0x44, 0x02}, port.sent);
        }
        SwitchProgramState(previous);
    }
}
