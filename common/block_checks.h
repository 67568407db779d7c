// The three block checks: the 8-bit checksum, CRC-16 (polynomial 1021h, most significant bit
// first, in the augmenting form) and CRC-32 (reflected polynomial EDB88320h).
//
// The byte steps are inline because the protocols call them once per byte of every block and
// header. The tables are constant data, computed by the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qmx {

namespace detail {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

// Table k gives the register change of a byte followed by k zero bytes, so that eight bytes
// of a block are taken in one step (the same register as eight single steps).
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32SliceTables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    tables[0] = MakeCrc32Table();
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t prev = tables[k - 1][i];
            tables[k][i] = tables[0][prev & 0xFFu] ^ (prev >> 8);
        }
    }
    return tables;
}

// CRC-16 without input is linear in the register: table k gives what a byte that has just
// entered the low end becomes after k + 2 further steps without input (the first step only
// moves it to the high end, the second looks it up), so eight bytes of a block and the
// register they meet are taken in one step (the same register as eight single steps).
constexpr std::array<std::array<uint16_t, 256>, 8> MakeCrc16SliceTables() {
    std::array<std::array<uint16_t, 256>, 8> tables{};
    tables[0] = MakeCrc16Table();
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    }
    return tables;
}

}  // namespace detail

inline constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16SliceTables =
    detail::MakeCrc16SliceTables();
inline constexpr std::array<uint16_t, 256> kCrc16Table = detail::MakeCrc16Table();
inline constexpr std::array<uint32_t, 256> kCrc32Table = detail::MakeCrc32Table();
inline constexpr std::array<std::array<uint32_t, 256>, 8> kCrc32SliceTables =
    detail::MakeCrc32SliceTables();

// The tables as the protocols read them. The reference is fixed at build time and the same
// for every side of a run, so it needs neither a start-up step nor a place in ProgramState.
inline const uint16_t* Crc16Table() {
    return kCrc16Table.data();
}
inline const uint32_t* Crc32Table() {
    return kCrc32Table.data();
}

// Checksum: a 16-bit running sum of which only the low byte is sent or compared.
constexpr uint16_t UpdateChecksum(uint8_t b, uint16_t sum) {
    return static_cast<uint16_t>(sum + b);
}

// CRC-16, augmenting form: the byte enters at the low end, so a message's CRC is only
// complete after two further zero bytes have been fed.
constexpr uint16_t UpdateCrc16(uint8_t b, uint16_t crc) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[crc >> 8] ^ b);
}

// CRC-32 step; a ZMODEM check starts at FFFFFFFFh and is sent complemented.
constexpr uint32_t UpdateCrc32(uint8_t b, uint32_t crc) {
    return kCrc32Table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

// The same steps over a block, from the given running value.
constexpr uint16_t UpdateChecksum(const uint8_t* data, size_t count, uint16_t sum) {
    for (size_t i = 0; i < count; ++i) sum = UpdateChecksum(data[i], sum);
    return sum;
}

// Eight bytes a step, as CRC-32 below: the XMODEM and YMODEM blocks are checked here.
constexpr uint16_t UpdateCrc16(const uint8_t* data, size_t count, uint16_t crc) {
    const auto& t = kCrc16SliceTables;
    for (; count >= 8; count -= 8, data += 8) {
        crc = static_cast<uint16_t>(t[7][crc >> 8] ^ t[6][crc & 0xFFu] ^ t[5][data[0]] ^
                                    t[4][data[1]] ^ t[3][data[2]] ^ t[2][data[3]] ^
                                    t[1][data[4]] ^ t[0][data[5]] ^ (data[6] << 8) ^ data[7]);
    }
    for (size_t i = 0; i < count; ++i) crc = UpdateCrc16(data[i], crc);
    return crc;
}

namespace detail {

// Eight bytes a step.
constexpr uint32_t UpdateCrc32Sliced(const uint8_t* data, size_t count, uint32_t crc) {
    const auto& t = kCrc32SliceTables;
    for (; count >= 8; count -= 8, data += 8) {
        const uint32_t lo = crc ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                   static_cast<uint32_t>(data[2]) << 16 |
                                   static_cast<uint32_t>(data[3]) << 24);
        const uint32_t hi = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                            static_cast<uint32_t>(data[6]) << 16 |
                            static_cast<uint32_t>(data[7]) << 24;
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^
              t[4][lo >> 24] ^ t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^
              t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    }
    for (size_t i = 0; i < count; ++i) crc = UpdateCrc32(data[i], crc);
    return crc;
}

}  // namespace detail

// A block of 64 bytes or more: by carry-less multiplication where the processor has it
// (sixteen bytes a step, several steps at once), else by the tables.
uint32_t UpdateCrc32Long(const uint8_t* data, size_t count, uint32_t crc);

// The block loops of a ZMODEM subpacket spend most of their time here.
constexpr uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc) {
    if (!std::is_constant_evaluated() && count >= 64) return UpdateCrc32Long(data, count, crc);
    return detail::UpdateCrc32Sliced(data, count, crc);
}

}  // namespace qmx
