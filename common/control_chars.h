// The line's control characters, named once for every protocol and for the driver.
#pragma once

#include <cstdint>

namespace qmx {

constexpr uint8_t kSoh = 0x01;    // start of a 128-byte block
constexpr uint8_t kStx = 0x02;    // start of a 1024-byte block
constexpr uint8_t kEot = 0x04;    // end of the file
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;    // in a burst, cancels a transfer; ZMODEM's ZDLE as well
constexpr uint8_t kCtrlZ = 0x1A;  // ends the text of a DOS text file
constexpr uint8_t kEsc = 0x1B;    // the user's key that aborts a run

}  // namespace qmx
