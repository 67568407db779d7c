#include "zmodem/file_prefix_check.h"

#include "common/block_checks.h"
#include "common/dates_paths.h"
#include "platform/dos_files.h"
#include "protocol/transfer_files.h"

namespace qmx {

void FilePrefixCheck::Reset() {
    covered_ = 0;
    reg_ = 0xFFFFFFFFu;
    restarts_ = 0;
}

bool FilePrefixCheck::Cover(std::string_view path, int64_t length, uint16_t& error) {
    error = kDosOk;
    if (length < 0) length = 0;
    if (length == covered_) return true;
    if (length < covered_) {
        covered_ = 0;
        reg_ = 0xFFFFFFFFu;
        ++restarts_;
    }
    uint8_t* buffer = nullptr;
    if (!GetMemChecked(buffer, kFileBufferBytes)) {
        error = 8;
        return false;
    }
    DosFileServices& dos = DosFiles();
    DosHandle file = kNoDosHandle;
    error = dos.Open(path, omRead, file);
    if (error == kDosOk) {
        int64_t at = 0;
        error = dos.Seek(file, covered_, soStart, at);
        while (error == kDosOk && covered_ < length) {
            const int64_t want = length - covered_;
            const uint32_t ask = want < kFileBufferBytes ? static_cast<uint32_t>(want) : kFileBufferBytes;
            uint32_t got = 0;
            error = dos.Read(file, buffer, ask, got);
            if (error != kDosOk || got == 0) break;  // the file ends before the length
            reg_ = UpdateCrc32(buffer, got, reg_);
            covered_ += got;
        }
        dos.Close(file);
    }
    FreeMemChecked(buffer, kFileBufferBytes);
    if (error != kDosOk) {
        const uint16_t restarts = restarts_;
        Reset();
        restarts_ = restarts;
        return false;
    }
    return true;
}

}  // namespace qmx
