/*
 * Simulates a serial cable between two ports on the virtual clock, with pacing, latency and seeded
 * faults in each direction. Nothing runs in the background: Accept queues bytes, Advance moves
 * those that are due onto the wire with their faults, and Deliver hands over the ones that have
 * arrived, each catching up with the clock when called. SimEnd joins one side of a line to the
 * driver's backend interface; direction i carries what side i sends. The lines live in one
 * process-wide list that ConnectSimulated extends and ResetSimulatedLines empties.
 */
#include "testing/sim_line.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "platform/clock.h"
#include "platform/line_backend.h"
#include "platform/serial_driver.h"
#include "testing/test_entry.h"

namespace qmx {

namespace {

// The virtual clock wraps at midnight, so time differences in this code are taken modulo this
// value.
constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Steps the state by a fixed odd constant and scrambles the result, so any seed works, zero
// included. Each call uses up one number of the stream; an extra or missing call shifts every
// later decision in that direction.
uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One counter for all lines, never set back, not even by a reset. Its address goes out through
// ChangeCount, so it has to outlive every line.
uint64_t changes = 0;

// Held by pointer so that a SimLine keeps its address when the vector grows; SimEnd objects and
// the factories in ConnectSimulated refer to it.
std::vector<std::unique_ptr<SimLine>>& Lines() {
    static std::vector<std::unique_ptr<SimLine>> lines;
    return lines;
}

// One port's end: what it sends goes into its own direction, what it receives comes out of
// the other.
class SimEnd final : public LineBackend {
public:
    SimEnd(SimLine& line, int side) : line_(line), side_(side) {}

    // A side reads from the direction the other side sends in: side 0 gets what direction 1
    // carries.
    size_t Receive(uint8_t* data, size_t n) override { return line_.Deliver(1 - side_, data, n); }
    size_t Send(const uint8_t* data, size_t n) override { return line_.Accept(side_, data, n); }
    bool Carrier() override { return line_.Carrier(); }
    bool OutputPending() const override { return line_.Holding(side_); }
    void Hangup() override { line_.DropCarrier(); }
    int32_t Rate() const override { return line_.Rate(side_); }
    void PurgeInput() override { line_.DiscardArrived(1 - side_); }
    void PurgeOutput() override { line_.DiscardWaiting(side_); }
    bool AcceptRest(const uint8_t* data, size_t n) override {
        if (n > 0) line_.AcceptAll(side_, data, n);
        return true;
    }
    // Moves the virtual clock to the next event on any simulated line, a tick at most, and
    // lets every port on one see it.
    void WaitForChange(bool /*forOutput*/, int /*timeoutMs*/) override {
        // With nothing on the way this is UINT64_MAX, and the clamp to the next tick below turns
        // it into a usable step.
        uint64_t step = MicrosToNextSimulatedEvent();
        int32_t tick = ReadTickCounter();
        // The last tick of the day ends at midnight, not at a tick count past the end of the day.
        uint64_t boundary = tick + 1 >= kTicksPerDay ? kMicrosPerDay : TicksToMicros(tick + 1);
        uint64_t toTick = (boundary + kMicrosPerDay - ClockMicros()) % kMicrosPerDay;
        if (toTick == 0) toTick = 1;
        if (step > toTick) step = toTick;
        AdvanceVirtualClock(step);
        ServiceVirtualTimePorts();
    }
    const uint64_t* ChangeCount() const override { return &changes; }

private:
    SimLine& line_;
    int side_;
};

}  // namespace

SimLine::SimLine(uint16_t comA, uint16_t comB, const SimLineConfig& config)
    : com_{comA, comB}, config_(config) {
    uint64_t seed = config.seed;
    for (int i = 0; i < 2; ++i) {
        DirectionState& d = dir_[i];
        d.config = i == 0 ? config.aToB : config.bToA;
        // Whole nanoseconds for one character: 11520 a second gives 86805. At 0 characters take no
        // time and several may start at the same moment.
        d.charNs = d.config.charsPerSecond == 0 ? 0 : 1'000'000'000ULL / d.config.charsPerSecond;
        d.latencyNs = d.config.latencyMicros * 1000ULL;
        // Each direction its own stream, both from the one seed.
        uint64_t s = seed ^ (0xA5A5A5A5ULL * static_cast<uint64_t>(i + 1));
        d.rng = SplitMix(s);
    }
    if (config.carrierLossAtMicros >= 0) {
        lossAtNs_ = static_cast<uint64_t>(config.carrierLossAtMicros) * 1000ULL;
    }
    lastClock_ = ClockMicros();
}

// Adds the clock's movement since the last call, modulo a day: from 86,399,999,000 to 500 is 1,500
// microseconds. The line must therefore be looked at more than once a day, since a whole day
// between two calls counts as nothing.
uint64_t SimLine::Now() {
    uint64_t clock = ClockMicros();
    uint64_t step = (clock + kMicrosPerDay - lastClock_) % kMicrosPerDay;
    lastClock_ = clock;
    nowNs_ += step * 1000ULL;
    if (carrier_ && nowNs_ >= lossAtNs_) {
        uint64_t at = lossAtNs_;
        // Both directions run up to the moment of the loss, not to the present, before the carrier
        // goes. Otherwise bytes that were due earlier would be thrown away with the waiting ones.
        Advance(0, at);
        Advance(1, at);
        LoseCarrierAt(at);
    }
    return nowNs_;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
// result is at least 0 and below 1.
double SimLine::Uniform(DirectionState& d) {
    return static_cast<double>(SplitMix(d.rng) >> 11) * (1.0 / 9007199254740992.0);
}

uint64_t SimLine::Below(DirectionState& d, uint64_t n) { return n == 0 ? 0 : SplitMix(d.rng) % n; }

// Draws how many bits pass unharmed before the next flipped one, which takes one random number per
// error instead of one per bit. With p = 0.5 and u = 0.2, log(u) / log(1 - p) is 2.32, so two good
// bits come first.
int64_t SimLine::BitsToNextError(DirectionState& d) {
    double p = d.config.faults.bitErrorRate;
    if (p <= 0.0) return std::numeric_limits<int64_t>::max();
    if (p >= 1.0) return 0;
    double u = Uniform(d);
    // The logarithm of zero is infinite, so a tiny value stands in.
    if (u <= 0.0) u = 1e-300;
    double skip = std::floor(std::log(u) / std::log1p(-p));
    // Stays below the int64_t limit of about 9.22e18, past which the cast would be undefined.
    if (skip > 9e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(skip);
}

// Draws no random numbers, so switching the trace on or off leaves the line's behaviour the same.
void SimLine::Record(uint64_t ns, int direction, char kind, uint8_t byte, uint8_t original) {
    if (!config_.trace) return;
    if (trace_.size() >= config_.traceLimit) {
        ++traceDropped_;
        return;
    }
    trace_.push_back(TraceEvent{ns, static_cast<uint8_t>(direction), kind, byte, original});
}

// Taken bytes only move the head index; the storage is cut when more than 4096 entries and over
// half the vector are spent, which keeps the copying cheap. It moves elements, so no reference
// into either vector may be held across it.
void SimLine::Compact(DirectionState& d) {
    if (d.waitingHead > 4096 && d.waitingHead * 2 > d.waiting.size()) {
        d.waiting.erase(d.waiting.begin(), d.waiting.begin() + static_cast<long>(d.waitingHead));
        d.waitingHead = 0;
    }
    if (d.onWireHead > 4096 && d.onWireHead * 2 > d.onWire.size()) {
        d.onWire.erase(d.onWire.begin(), d.onWire.begin() + static_cast<long>(d.onWireHead));
        d.onWireHead = 0;
    }
}

// One character time on the wire from `start`; the byte arrives a latency after it ends.
void SimLine::Put(DirectionState& d, int direction, uint64_t start, uint8_t byte, char kind,
                  uint8_t original) {
    // Latency is the same for every byte of a direction and starts never go back, so onWire stays
    // sorted by arrival. Deliver, LoseCarrierAt and MicrosToNextEvent rely on that.
    uint64_t finish = start + d.charNs;
    d.lineFreeAt = finish;
    d.busyNs += d.charNs;
    d.busyUntil = finish;
    ++d.stats.bytesCarried;
    d.onWire.push_back(OnWire{finish + d.latencyNs, byte});
    Record(start, direction, kind, byte, original);
}

// Carries every waiting byte whose start is not after `now`, and may be called again for the same
// moment. The random draws come in a fixed order for each byte: stall, drop, bit errors,
// insertion, burst. Changing that order changes what a given seed produces.
void SimLine::Advance(int direction, uint64_t now) {
    DirectionState& d = dir_[direction];
    const SimFaultPlan& plan = d.config.faults;
    while (d.WaitingCount() > 0) {
        if (!carrier_) {
            DiscardWaiting(direction);
            break;
        }
        const Waiting& front = d.waiting[d.waitingHead];
        // A byte starts when the line is free, but not before it was handed over.
        uint64_t start = d.lineFreeAt > front.at ? d.lineFreeAt : front.at;
        // A byte that cannot start yet is met again on the next call. The flag keeps its stall
        // draw to one, so the outcome does not depend on how often the line is looked at.
        if (!d.frontPrepared) {
            d.frontPrepared = true;
            if (plan.stallRate > 0.0 && Uniform(d) < plan.stallRate) {
                uint64_t span = plan.stallMaxMicros > plan.stallMinMicros
                                    ? plan.stallMaxMicros - plan.stallMinMicros
                                    : 0;
                // Both ends are included: with 100,000 and 2,000,000 the draw is one of 1,900,001
                // values.
                uint64_t length = (plan.stallMinMicros + Below(d, span + 1)) * 1000ULL;
                ++d.stats.stalls;
                Record(start, direction, 'T', 0, 0);
                d.lineFreeAt = start + length;
                start = d.lineFreeAt;
            }
        }
        // A start inside a planned window moves to its end; a start exactly at the end is already
        // outside.
        for (const SimWindow& w : plan.stalls) {
            uint64_t from = w.startMicros * 1000ULL;
            uint64_t to = from + w.durationMicros * 1000ULL;
            if (start >= from && start < to) start = to;
        }
        // A byte due at or after the loss stays queued here, and LoseCarrierAt throws it away.
        if (start > now || start >= lossAtNs_) break;

        uint8_t byte = front.byte;
        ++d.waitingHead;
        d.frontPrepared = false;

        bool droppedOut = false;
        for (const SimWindow& w : plan.dropouts) {
            const uint64_t from = w.startMicros * 1000ULL;
            if (start >= from && start < from + w.durationMicros * 1000ULL) droppedOut = true;
        }
        // Inside a dropout window the test stops early and uses up no random number.
        if (droppedOut || (plan.dropRate > 0.0 && Uniform(d) < plan.dropRate)) {
            // The character took its time on the wire but never arrived whole.
            d.lineFreeAt = start + d.charNs;
            d.busyNs += d.charNs;
            d.busyUntil = d.lineFreeAt;
            ++d.stats.bytesCarried;
            ++d.stats.dropped;
            Record(start, direction, 'D', byte, byte);
        } else {
            uint8_t sent = byte;
            if (plan.bitErrorRate > 0.0) {
                // Negative means that no distance has been drawn yet. Afterwards the count runs on
                // from byte to byte.
                if (d.bitsToError < 0) d.bitsToError = BitsToNextError(d);
                // Here the distance is the bit's position in this byte, lowest bit first. At 2,
                // bit 2 flips; a next draw of 3 gives 2 + 1 + 3 = 6, so bit 6 flips too. A draw of
                // 10 then gives 17, leaving 9 after this byte: the next byte passes whole and the
                // one after it has bit 1 flipped.
                while (d.bitsToError < 8) {
                    sent = static_cast<uint8_t>(sent ^ (1u << d.bitsToError));
                    ++d.stats.bitErrors;
                    int64_t next = BitsToNextError(d);
                    // Adding to a value this close to the maximum would overflow.
                    d.bitsToError = next > std::numeric_limits<int64_t>::max() - 16
                                        ? next
                                        : d.bitsToError + 1 + next;
                }
                d.bitsToError -= 8;
            }
            Put(d, direction, start, sent, sent == byte ? 'S' : 'E', byte);
        }
        if (plan.insertRate > 0.0 && Uniform(d) < plan.insertRate) {
            uint8_t extra = static_cast<uint8_t>(SplitMix(d.rng));
            ++d.stats.inserted;
            // Follows directly behind the previous character, even if that lies after `now`, so
            // lineFreeAt can run ahead of the clock.
            Put(d, direction, d.lineFreeAt, extra, 'I', extra);
        }
        if (plan.burstRate > 0.0 && Uniform(d) < plan.burstRate) {
            uint32_t lo = plan.burstMinBytes;
            uint32_t hi = plan.burstMaxBytes > lo ? plan.burstMaxBytes : lo;
            uint64_t length = lo + Below(d, hi - lo + 1);
            for (uint64_t i = 0; i < length; ++i) {
                uint8_t junk = static_cast<uint8_t>(SplitMix(d.rng));
                ++d.stats.garbageBytes;
                Put(d, direction, d.lineFreeAt, junk, 'G', junk);
            }
        }
        if (plan.carrierLossAfterBytes != 0 && d.stats.bytesCarried >= plan.carrierLossAfterBytes) {
            // The line drops once the last of those bytes has arrived.
            uint64_t at = d.lineFreeAt + d.latencyNs;
            // Only notes the moment, which may still be ahead; Now drops the carrier once the
            // clock reaches it. An earlier loss already planned stays.
            if (at < lossAtNs_) lossAtNs_ = at;
            break;
        }
    }
    Compact(d);
}

// Only the first loss counts. Bytes that arrived by `at` stay and can still be read; as arrivals
// are sorted, taking later ones off the back is enough.
void SimLine::LoseCarrierAt(uint64_t at) {
    if (!carrier_) return;
    carrier_ = false;
    lossAtNs_ = at;
    ++changes;
    Record(at, 0, 'C', 0, 0);
    for (int i = 0; i < 2; ++i) {
        DirectionState& d = dir_[i];
        DiscardWaiting(i);
        // What was still on the way when the line dropped never arrives.
        while (d.OnWireCount() > 0 && d.onWire.back().arrival > at) d.onWire.pop_back();
    }
}

bool SimLine::Carrier() {
    Now();
    return carrier_;
}

void SimLine::DropCarrier() {
    uint64_t now = Now();
    // Puts bytes that were already due on the wire first, so those that have arrived by now
    // survive the drop.
    Advance(0, now);
    Advance(1, now);
    LoseCarrierAt(now);
}

uint64_t SimLine::ElapsedMicros() { return Now() / 1000ULL; }

uint64_t SimLine::BusyMicros(int direction) {
    uint64_t now = Now();
    Advance(direction, now);
    const DirectionState& d = dir_[direction];
    // A character is booked in full when it starts, so the part still ahead is taken off: 50,000
    // ns into a first character of 86,805 ns, 36,805 are ahead and the result is 50 microseconds.
    uint64_t ahead = d.busyUntil > now ? d.busyUntil - now : 0;
    return (d.busyNs - ahead) / 1000ULL;
}

size_t SimLine::Accept(int direction, const uint8_t* data, size_t n) {
    uint64_t now = Now();
    DirectionState& d = dir_[direction];
    Advance(direction, now);
    if (!carrier_) return 0;
    // Bytes that arrived but were not fetched still count, so a slow receiver holds the sender
    // back. With a buffer of 4096 and 4000 held, 96 more are taken and the caller keeps the rest.
    size_t held = d.WaitingCount() + d.OnWireCount();
    size_t room = held >= d.config.lineBufferBytes ? 0 : d.config.lineBufferBytes - held;
    if (n > room) n = room;
    for (size_t i = 0; i < n; ++i) d.waiting.push_back(Waiting{now, data[i]});
    d.stats.bytesAccepted += n;
    if (n > 0) ++changes;
    // A second pass lets the new bytes start at once if the line is free, so Holding does not
    // report them as waiting.
    Advance(direction, now);
    return n;
}

void SimLine::AcceptAll(int direction, const uint8_t* data, size_t n) {
    uint64_t now = Now();
    DirectionState& d = dir_[direction];
    Advance(direction, now);
    if (!carrier_) return;
    for (size_t i = 0; i < n; ++i) d.waiting.push_back(Waiting{now, data[i]});
    d.stats.bytesAccepted += n;
    ++changes;
    Advance(direction, now);
}

// Does not ask for the carrier: what arrived before a loss can still be read after it. An empty
// read leaves the change counter alone.
size_t SimLine::Deliver(int direction, uint8_t* data, size_t n) {
    uint64_t now = Now();
    DirectionState& d = dir_[direction];
    Advance(direction, now);
    size_t count = 0;
    while (count < n && d.OnWireCount() > 0 && d.onWire[d.onWireHead].arrival <= now) {
        data[count++] = d.onWire[d.onWireHead++].byte;
    }
    d.stats.bytesDelivered += count;
    if (count > 0) ++changes;
    Compact(d);
    return count;
}

bool SimLine::Holding(int direction) {
    uint64_t now = Now();
    Advance(direction, now);
    return dir_[direction].WaitingCount() > 0;
}

void SimLine::DiscardArrived(int direction) {
    uint64_t now = Now();
    DirectionState& d = dir_[direction];
    Advance(direction, now);
    while (d.OnWireCount() > 0 && d.onWire[d.onWireHead].arrival <= now) ++d.onWireHead;
    ++changes;
    Compact(d);
}

void SimLine::DiscardWaiting(int direction) {
    DirectionState& d = dir_[direction];
    d.waiting.clear();
    d.waitingHead = 0;
    // The next byte to wait gets a stall draw of its own.
    d.frontPrepared = false;
    ++changes;
}

int32_t SimLine::Rate(int direction) const {
    // Ten bits a character, counting start and stop bit: 11520 characters make 115200. An unpaced
    // line reports 0.
    return static_cast<int32_t>(dir_[direction].config.charsPerSecond) * 10;
}

uint64_t SimLine::MicrosToNextEvent() {
    uint64_t now = Now();
    uint64_t next = kNever;
    for (int i = 0; i < 2; ++i) {
        // Running the line first also draws the front byte's random stall, so lineFreeAt below
        // already includes it.
        Advance(i, now);
        const DirectionState& d = dir_[i];
        for (size_t k = d.onWireHead; k < d.onWire.size(); ++k) {
            if (d.onWire[k].arrival > now) {
                if (d.onWire[k].arrival < next) next = d.onWire[k].arrival;
                break;
            }
        }
        if (d.WaitingCount() > 0) {
            uint64_t start = d.lineFreeAt > d.waiting[d.waitingHead].at
                                 ? d.lineFreeAt
                                 : d.waiting[d.waitingHead].at;
            for (const SimWindow& w : d.config.faults.stalls) {
                uint64_t from = w.startMicros * 1000ULL;
                uint64_t to = from + w.durationMicros * 1000ULL;
                if (start >= from && start < to) start = to;
            }
            uint64_t arrival = start + d.charNs + d.latencyNs;
            // A start is an event too, because Holding may turn false at that moment.
            if (start > now && start < next) next = start;
            if (arrival > now && arrival < next) next = arrival;
        }
    }
    if (carrier_ && lossAtNs_ > now && lossAtNs_ < next) next = lossAtNs_;
    if (next == kNever) return kNever;
    return (next - now + 999ULL) / 1000ULL;  // up to the microsecond it has happened by
}

// Events stand in the order they were recorded. The directions advance separately, so times can
// step back between one line and the next.
std::string SimLine::Trace() const {
    std::string out;
    char line[96];
    static const char* const kNames[] = {"A>B", "B>A"};
    for (const TraceEvent& e : trace_) {
        const char* what = "";
        switch (e.kind) {
            case 'S': what = "byte"; break;
            case 'E': what = "bit-error"; break;
            case 'D': what = "dropped"; break;
            case 'I': what = "inserted"; break;
            case 'G': what = "garbage"; break;
            case 'T': what = "stall"; break;
            case 'C': what = "carrier-lost"; break;
            default: what = "?"; break;
        }
        if (e.kind == 'E') {
            std::snprintf(line, sizeof line, "%14.6f %s %-12s %02X (was %02X)\n",
                          static_cast<double>(e.ns) / 1e9, kNames[e.direction], what, e.byte,
                          e.original);
        } else if (e.kind == 'T' || e.kind == 'C') {
            std::snprintf(line, sizeof line, "%14.6f %s %s\n", static_cast<double>(e.ns) / 1e9,
                          e.kind == 'C' ? "---" : kNames[e.direction], what);
        } else {
            std::snprintf(line, sizeof line, "%14.6f %s %-12s %02X\n",
                          static_cast<double>(e.ns) / 1e9, kNames[e.direction], what, e.byte);
        }
        out += line;
    }
    if (traceDropped_ > 0) out += "... " + std::to_string(traceDropped_) + " more events\n";
    return out;
}

bool SimLine::DumpTrace(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::string text = Trace();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered data may only fail to be written there.
    return std::fclose(f) == 0 && ok;
}

SimLine& ConnectSimulated(uint16_t comA, uint16_t comB, const SimLineConfig& config) {
    ++changes;
    SetResetHook(&ResetSimulatedLines);
    Lines().push_back(std::make_unique<SimLine>(comA, comB, config));
    SimLine& line = *Lines().back();
    for (int side = 0; side < 2; ++side) {
        // The factory runs later, so it captures a pointer to the line by value; a reference to
        // this local would dangle.
        SimLine* lp = &line;
        AssignLine(
            side == 0 ? comA : comB,
            [lp, side]() -> std::unique_ptr<LineBackend> { return std::make_unique<SimEnd>(*lp, side); },
            config.rxRingBytes, config.txRingBytes);
    }
    return line;
}

void ResetSimulatedLines() {
    for (const auto& line : Lines()) {
        // Ports still open on the line end with it.
        UnassignLine(line->ComA());
        UnassignLine(line->ComB());
    }
    // Comes after the unassigning, because the ports' backends refer to these lines.
    Lines().clear();
}

uint64_t SimulatedLinesChanges() { return changes; }

uint64_t MicrosToNextSimulatedEvent() {
    uint64_t next = kNever;
    for (const auto& line : Lines()) {
        uint64_t t = line->MicrosToNextEvent();
        if (t < next) next = t;
    }
    return next;
}

}  // namespace qmx
