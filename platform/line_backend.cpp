/*
 * Turns the text that names a line, such as "tcp:localhost:2323", into an open LineBackend.
 * OpenLine splits off the kind at the first colon, checks the rest as that kind needs and hands it
 * to the matching opener; text it refuses itself gives null and words in `reason`.
 * LineIsConsoleTerminal reads the same text, but only to tell whether it names the console. On an
 * open line, WaitForChange sleeps until the wanted direction may be ready.
 */
#include "platform/line_backend.h"

#include <poll.h>

#include "platform/clock.h"
#include "platform/console_terminal.h"
#include "platform/line_fd.h"
#include "platform/line_telnet.h"

namespace qmx {

namespace {

// Takes plain digits only, no sign or space. The cap of ten digits keeps the sum at 9,999,999,999
// or less, which int64_t holds, so the limit can be checked once at the end. `value` may be
// changed even when the answer is false.
bool ParseNumber(std::string_view text, int64_t limit, int64_t& value) {
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= limit;
}

// Splits "HOST:PORT", "[V6]:PORT" or, when `portOnly` may stand alone, "PORT".
bool SplitHostPort(std::string_view text, bool portAlone, std::string& host, std::string& port) {
    // The last colon starts the port, so "[::1]:2323" splits into "[::1]" and "2323", and the
    // brackets then come off.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (!portAlone) return false;
        host.clear();
        port = std::string(text);
    } else {
        std::string_view h = text.substr(0, colon);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        if (h.empty() || h.find(':') != std::string_view::npos) {
            // An IPv6 address must be bracketed; a bare one would hide the port.
            if (h.empty() || text.front() != '[') return false;
        }
        host = std::string(h);
        port = std::string(text.substr(colon + 1));
    }
    int64_t number = 0;
    return ParseNumber(port, 65535, number) && number > 0;
}

// The words for a port given as digits that no TCP port can be ("tcp:host:99999", port 0);
// empty when the text after the last ":" is not such a number.
std::string PortRangeWords(std::string_view kind, std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos && kind == "tcp") return {};
    const std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (port.empty() || port.size() > 10 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    int64_t number = 0;
    // The port itself is good, so the fault lies elsewhere, as in "::1:2323" without brackets; the
    // empty answer makes OpenLine use its general words.
    if (ParseNumber(port, 65535, number) && number > 0) return {};
    return std::string(kind) + ": port " + std::string(port) + " is out of range (1 to 65535)";
}

constexpr std::string_view kForms =
    "stdio, tty:/dev/PATH[,RATE], fd:N, tcp:HOST:PORT, listen:[ADDR:]PORT or exec:COMMAND";

}  // namespace

bool LineIsConsoleTerminal(std::string_view value) {
    if (value.empty() || value == "stdio") return IsConsoleTerminal(0) || IsConsoleTerminal(1);
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view kind = value.substr(0, colon);
    std::string_view rest = value.substr(colon + 1);
    if (kind == "fd") {
        // What follows a comma, such as ",telnet", must go first, since ParseNumber refuses
        // anything but digits.
        if (const size_t comma = rest.find(','); comma != std::string_view::npos)
            rest = rest.substr(0, comma);
        int64_t fd = 0;
        return ParseNumber(rest, 1'000'000, fd) && IsConsoleTerminal(static_cast<int>(fd));
    }
    if (kind == "tty") {
        if (const size_t comma = rest.find(','); comma != std::string_view::npos)
            rest = rest.substr(0, comma);
        return PathIsConsoleTerminal(std::string(rest));
    }
    return false;
}

// Waits for one direction at a time and reports nothing: readiness, a timeout, a hang-up and an
// interrupting signal all look alike, so the caller has to try its read or write to find out.
void LineBackend::WaitForChange(bool forOutput, int timeoutMs) {
    pollfd fds[1];
    nfds_t n = 0;
    const int w = WriteFd();
    const int r = ReadFd();
    if (forOutput && w >= 0) fds[n++] = pollfd{w, POLLOUT, 0};
    if (!forOutput && r >= 0) fds[n++] = pollfd{r, POLLIN, 0};
    // Without a descriptor for this direction the time is still spent, so a caller that loops on
    // this does not spin.
    if (n == 0) {
        PauseHost(static_cast<uint64_t>(timeoutMs) * 1000ULL);
        return;
    }
    poll(fds, n, timeoutMs);
}

std::unique_ptr<LineBackend> OpenLine(std::string_view value, std::string& reason) {
    reason.clear();
    if (value.empty() || value == "stdio") return OpenStdioLine(reason);

    size_t colon = value.find(':');
    std::string_view kind = colon == std::string_view::npos ? value : value.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);

    // A command is passed on whole, before any suffix is looked for, so one that contains commas
    // or ends in ",telnet" keeps them.
    if (kind == "exec") {
        if (rest.empty()) {
            reason = "exec: names no command";
            return nullptr;
        }
        return OpenExecLine(std::string(rest), reason);
    }
    if (kind == "tty") {
        std::string_view path = rest;
        // Stays 0 when no rate is given, and the opener gets that 0; a written rate of 0 is
        // refused below, so the two cannot be confused.
        int64_t rate = 0;
        size_t comma = rest.rfind(',');
        if (comma != std::string_view::npos) {
            path = rest.substr(0, comma);
            if (!ParseNumber(rest.substr(comma + 1), 4'000'000, rate) || rate == 0) {
                reason = "\"" + std::string(rest.substr(comma + 1)) + "\" is not a line rate";
                return nullptr;
            }
        }
        if (path.empty() || path.front() != '/') {
            reason = "tty: needs the full path of a device, such as tty:/dev/ttyS0";
            return nullptr;
        }
        return OpenTtyLine(std::string(path), static_cast<int32_t>(rate), reason);
    }

    bool telnet = false;
    constexpr std::string_view kTelnet = ",telnet";
    // The suffix comes off before the rest is parsed: "localhost:2323,telnet" leaves
    // "localhost:2323", whose port is then all digits. Only fd, tcp and listen get this far.
    if (rest.size() >= kTelnet.size() && rest.substr(rest.size() - kTelnet.size()) == kTelnet) {
        telnet = true;
        rest = rest.substr(0, rest.size() - kTelnet.size());
    }
    std::unique_ptr<LineBackend> line;
    if (kind == "fd") {
        int64_t fd = 0;
        if (!ParseNumber(rest, 1'000'000, fd)) {
            reason = "fd: needs a descriptor number, such as fd:3";
            return nullptr;
        }
        line = OpenDescriptorLine(static_cast<int>(fd), reason);
    } else if (kind == "tcp") {
        std::string host, port;
        if (!SplitHostPort(rest, false, host, port)) {
            reason = PortRangeWords("tcp", rest);
            if (reason.empty()) reason = "tcp: needs a host and a port, such as tcp:localhost:2323";
            return nullptr;
        }
        line = OpenTcpLine(host, port, reason);
    } else if (kind == "listen") {
        std::string host, port;
        if (!SplitHostPort(rest, true, host, port)) {
            reason = PortRangeWords("listen", rest);
            if (reason.empty())
                reason = "listen: needs a port, such as listen:2323 or listen:127.0.0.1:2323";
            return nullptr;
        }
        // Without an address the line listens on loopback only, so callers from other machines
        // need an address spelled out.
        line = OpenListenLine(host.empty() ? "127.0.0.1" : host, port, reason);
    } else {
        reason = "\"" + std::string(value) + "\" is not a line; use " + std::string(kForms);
        return nullptr;
    }
    // A failed open must return here, before WrapTelnet is handed an empty pointer.
    if (!line) return nullptr;
    return telnet ? WrapTelnet(std::move(line)) : std::move(line);
}

}  // namespace qmx
