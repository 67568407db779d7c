// The host lines built on descriptors: standard input and output, a handed-over descriptor,
// a TCP connection (outgoing or accepted), a child process's pipes, and a serial device or
// pty. Each factory returns null with the reason in plain words when the line cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_backend.h"

namespace qmx {

std::unique_ptr<LineBackend> OpenStdioLine(std::string& reason);
// An already open descriptor of the calling program; it stays open after the line ends.
std::unique_ptr<LineBackend> OpenDescriptorLine(int fd, std::string& reason);
std::unique_ptr<LineBackend> OpenTcpLine(const std::string& host, const std::string& port,
                                         std::string& reason);
// Waits for one connection on `address`:`port` and serves it; the listening socket is closed
// once the connection is accepted.
std::unique_ptr<LineBackend> OpenListenLine(const std::string& address, const std::string& port,
                                            std::string& reason);
// Runs `command` through /bin/sh -c; its standard input and output are the other end.
std::unique_ptr<LineBackend> OpenExecLine(const std::string& command, std::string& reason);
// A serial device or pty in raw 8-bit mode; `lockedRate` above 0 locks it at that rate.
std::unique_ptr<LineBackend> OpenTtyLine(const std::string& path, int32_t lockedRate,
                                         std::string& reason);

// Puts every descriptor line still open back as it was found (descriptor flags, terminal
// modes). Run at program end; the lines themselves do it when they close.
void RestoreDescriptorLines();

}  // namespace qmx
