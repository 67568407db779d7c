// The CRC-32 of a file's first bytes, as a ZMODEM ZCRC header carries it: the register
// started at all ones and complemented at the end. The check is kept between requests and
// extended from where it stands, so that asking for it again, or for a longer prefix, does
// not read the file again from its start.
#pragma once

#include <cstdint>
#include <string_view>

namespace qmx {

class FilePrefixCheck {
public:
    // Forgets the file: the next Cover starts from its first byte.
    void Reset();
    // Brings the check to the first `length` bytes of the file `path` (fewer when the file
    // ends first). A prefix shorter than the one covered starts again from the first byte
    // (counted in Restarts). False, with the DOS result in `error`, when the file cannot be
    // opened, positioned or read (a memory shortage gives 8); the check is then reset.
    bool Cover(std::string_view path, int64_t length, uint16_t& error);
    uint32_t Value() const { return ~reg_; }
    // The bytes the check covers.
    int64_t Covered() const { return covered_; }
    uint16_t Restarts() const { return restarts_; }

private:
    int64_t covered_ = 0;
    uint32_t reg_ = 0xFFFFFFFFu;
    uint16_t restarts_ = 0;
};

}  // namespace qmx
