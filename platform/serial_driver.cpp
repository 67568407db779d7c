#include "platform/serial_driver.h"

namespace qmx {

// No line backend yet: every port answers as if no driver were resident (function 04h does
// not return 1954h), so an open fails as on a machine without the driver.
void Interrupt14(FossilRegisters& regs) { regs.ax = 0; }

}  // namespace qmx
