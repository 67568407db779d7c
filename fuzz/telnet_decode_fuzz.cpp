// Feeds the telnet layer with line bytes in pieces, as they come from a socket. Input: an
// option byte (bit 0: the peer reads nothing, so our answers wait; bits 1-7 seed how the line
// cuts the rest into pieces), then the bytes of the line, which repeat without end when the
// option byte's bit 0 is set, as a flooding peer's would.
//
// Checked: every Receive call returns, having taken a bounded number of line bytes; the data
// it gives is the line's data with the commands taken out and IAC IAC made one FFh (a small
// model decodes the same bytes); the answers sent stay within a bound however many commands
// came.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_line.h"
#include "platform/line_telnet.h"

namespace {

using qmx::LineBackend;

// The far end: gives the input a piece at a time (after its end, again from the start when
// `repeat`), and takes our output unless `deaf`.
class FuzzTelnetLine final : public LineBackend {
public:
    FuzzTelnetLine(const uint8_t* d, size_t n, bool repeatAndDeaf, uint32_t seed)
        : data(d), size(n), flood(repeatAndDeaf), cut(seed) {}
    size_t Receive(uint8_t* out, size_t n) override {
        if (!flood && at >= size) return 0;
        size_t piece = std::min(n, cut.Next() * 64);
        size_t given = 0;
        while (given < piece) {
            if (at >= size) {
                if (!flood) break;
                at = 0;
            }
            out[given++] = data[at++];
        }
        taken += given;
        return given;
    }
    size_t Send(const uint8_t* d, size_t n) override {
        if (flood) return 0;
        sent.insert(sent.end(), d, d + n);
        return n;
    }
    bool Carrier() override { return true; }
    void Hangup() override {}

    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool flood;
    qmx::fuzz::Pieces cut;
    size_t taken = 0;
    std::vector<uint8_t> sent;
};

// What the data of a line is once its commands are out.
std::vector<uint8_t> ModelData(const uint8_t* d, size_t n) {
    enum { data, command, option, sub, subCommand } state = data;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = d[i];
        switch (state) {
            case data:
                if (c == 0xFF) state = command; else out.push_back(c);
                break;
            case command:
                if (c == 0xFF) { out.push_back(c); state = data; }
                else if (c >= 0xFB && c <= 0xFE) state = option;
                else if (c == 0xFA) state = sub;
                else state = data;
                break;
            case option: state = data; break;
            case sub: if (c == 0xFF) state = subCommand; break;
            case subCommand: state = c == 0xF0 ? data : sub; break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const bool flood = (input[0] & 1) != 0;
    const uint32_t seed = input[0] >> 1;
    ++input;
    --size;
    auto inner = std::make_unique<FuzzTelnetLine>(input, size, flood, seed);
    FuzzTelnetLine* line = inner.get();
    std::unique_ptr<LineBackend> telnet = qmx::WrapTelnet(std::move(inner));
    QMX_FUZZ_CHECK(telnet != nullptr);
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    // A flood without end: a few calls, each of which must still return.
    const int calls = flood ? 4 : 100000;
    for (int call = 0; call < calls; ++call) {
        const size_t before = line->taken;
        const size_t n = telnet->Receive(buffer, sizeof buffer);
        QMX_FUZZ_CHECK(n <= sizeof buffer);
        QMX_FUZZ_CHECK(line->taken - before <= 65536);
        got.insert(got.end(), buffer, buffer + n);
        if (!flood && n == 0 && line->at >= size) break;
    }
    if (!flood) {
        QMX_FUZZ_CHECK(got == ModelData(input, size));
        // Each of 256 options answered at most 8 times, 3 bytes each.
        QMX_FUZZ_CHECK(line->sent.size() <= 256u * 8u * 3u);
    }
    return 0;
}
