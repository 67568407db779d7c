// Telnet binary transparency over another line: IAC (FFh) doubled on output, IAC commands
// taken out of the input and answered minimally (binary and suppress-go-ahead accepted,
// every other option refused).
#pragma once

#include <memory>

#include "platform/line_backend.h"

namespace qmx {

std::unique_ptr<LineBackend> WrapTelnet(std::unique_ptr<LineBackend> inner);

}  // namespace qmx
