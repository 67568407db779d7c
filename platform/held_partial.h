// The partial file of an XMODEM or YMODEM receive, for a program that ends in the middle of
// it without the receive's own clean-up: a fault of the program, a second ending signal, or
// a transfer that did not end within the grace after the first. Left under its name such a
// file would pass for one received whole; the exit path deletes it, through its descriptor:
// only while its name still names that open file.
#pragma once

namespace qmx {

// The descriptor of the file being received (one at a time; a second call replaces the
// first). Registers the exit handler on the first call.
void HoldPartial(int fd);
// The receive ended its own way (the file kept, or deleted by it): nothing to do at exit.
void ReleasePartial();
// The exit handler: deletes the held file if it is still under its name. Safe in a signal
// handler (system calls only, no allocation).
void DeleteHeldPartial();

}  // namespace qmx
