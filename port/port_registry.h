// The port layer's start-up, kept apart from the port object so that code which only uses
// ports does not bring the exit path in with it.
#pragma once

namespace qmx {

// Start-up of the port layer: frees every registry position, hooks the exit clean-up into
// program end and installs the default override procedure (scNoDeviceLayer).
void InitPortRegistry();

}  // namespace qmx
