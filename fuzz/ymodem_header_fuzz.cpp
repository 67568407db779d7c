// Feeds the YMODEM header-block parser with block data. Input: a flag byte (bit 0: keep the
// sender's path; bits 1-2: the destination directory; bit 3: a 1024-byte block), then the
// data of block 0 as the block check leaves it (zero bytes to the end of the block).
//
// Checked: the end of the batch is exactly a block with an empty name; any other
// header names a file inside the destination directory (see fuzz_names.h) with a size that is
// never negative; and the name and size the parser took, put into a header by our own
// transmitter, parse back to the same name and size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_line.h"
#include "fuzz/fuzz_names.h"
#include "xymodem/ymodem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmx;
    if (size < 1) return 0;
    const bool keepPath = (data[0] & 1) != 0;
    const std::string dest = fuzz::DestinationChoice(data[0] >> 1);
    const uint16_t length = (data[0] & 8) != 0 ? 1024 : 128;
    ++data;
    --size;
    fuzz::FuzzPort world;
    std::unique_ptr<YmodemProtocol> y(YmodemProtocol::Init(world.port, true, false));
    QMX_FUZZ_CHECK(y != nullptr);
    if (keepPath) y->SetOptions(opKeepPathIn);
    y->SetDestDirectory(dest);
    std::memset(y->headerBuffer, 0, kHeaderBufferBytes);
    if (size > length) size = length;
    std::memcpy(y->headerBuffer, data, size);
    y->blockLength = length;
    // An empty name ends the batch, whatever the rest of the block holds.
    const bool end = y->ParseHeader();
    QMX_FUZZ_CHECK(end == (size == 0 || data[0] == 0));
    if (end) return 0;
    const std::string rel = fuzz::CheckConfined(y->fileName, y->destDirectory, keepPath);
    QMX_FUZZ_CHECK(y->fileSize >= 0 && y->declaredSize == y->fileSize);

    // A name that is nothing once confined cannot be offered again (it would end a batch).
    if (rel.empty()) return 0;
    const std::string name = y->fileName;
    const int64_t fileSize = y->fileSize;
    y->fileDateTime = 0;
    y->BuildHeader(rel);
    QMX_FUZZ_CHECK(!y->ParseHeader());
    QMX_FUZZ_CHECK(y->fileName == name);
    QMX_FUZZ_CHECK(y->fileSize == fileSize);
    QMX_FUZZ_CHECK(y->declaredTime == 0);
    return 0;
}
