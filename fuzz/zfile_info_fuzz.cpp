// Feeds the ZFILE subpacket parser (name, size, date) with subpacket contents. Input: a flag
// byte (bit 0: keep the sender's path; bits 1-2: the destination directory), then the data
// of the subpacket as the subpacket reader leaves it.
//
// Checked: the name always lies in the destination directory (see fuzz_names.h); the size is
// never negative; and the name, size and date the parser took, offered again by our own
// sender's ZFILE builder, parse back to the same name, size and date.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/dates_paths.h"
#include "fuzz/fuzz_line.h"
#include "fuzz/fuzz_names.h"
#include "zmodem/zmodem_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 1) return 0;
    const bool keepPath = (data[0] & 1) != 0;
    const std::string dest = fuzz::DestinationChoice(data[0] >> 1);
    ++data;
    --size;
    fuzz::FuzzPort world;
    std::unique_ptr<ZmodemProtocol> z(ZmodemProtocol::Init(world.port));
    QMX_FUZZ_CHECK(z != nullptr);
    if (keepPath) z->SetOptions(opKeepPathIn);
    z->SetDestDirectory(dest);
    if (size > z->blockLength) size = z->blockLength;
    std::memcpy(z->dataBuffer, data, size);
    z->dataCount = static_cast<uint16_t>(size);
    z->ExtractFileInfo();
    const std::string rel = fuzz::CheckConfined(z->fileName, z->destDirectory, keepPath);
    QMX_FUZZ_CHECK(z->fileSize >= 0);

    // Offered again: the sender sends the relative part (the whole of it with the full path
    // out, as the kept path needs), with the size and the date in the DOS form it keeps.
    const std::string name = z->fileName;
    const int64_t fileSize = z->fileSize;
    const int64_t unixTime = z->offerTime;
    std::unique_ptr<ZmodemProtocol> s(ZmodemProtocol::Init(world.port));
    if (keepPath) s->SetOptions(opFullPathOut);
    s->fileName = rel;
    s->fileSize = fileSize;
    s->fileDateTime = UnixToDosTime(unixTime);
    s->BuildFileInfo();
    std::memcpy(z->dataBuffer, s->dataBuffer, s->dataCount);
    z->dataCount = s->dataCount;
    z->ExtractFileInfo();
    QMX_FUZZ_CHECK(z->fileName == name);
    QMX_FUZZ_CHECK(z->fileSize == fileSize);
    // The DOS form keeps even seconds of the years 1980 to 2107 only.
    if (s->fileDateTime != 0 && DosToUnixTime(s->fileDateTime) == unixTime)
        QMX_FUZZ_CHECK(z->offerTime == unixTime);
    return 0;
}
