// The simulated line: two ports of the serial driver joined back to back inside one process.
//
// Each direction has its own character rate, latency, line buffer and fault plan. Bytes the
// sending port's driver hands over wait in the line buffer, go out one character time after
// another (on the virtual clock, in nanoseconds, far finer than a tick), and reach the other
// port's receive ring after the latency. Every random decision comes from the one seed and is
// made in the order the bytes travel, so the same run of the two sides gives the same line.
//
// The line needs the virtual clock (platform/clock.h); the simulated-line scheduler moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmx {

// A stretch of time measured from the moment the line was connected.
struct SimWindow {
    uint64_t startMicros = 0;
    uint64_t durationMicros = 0;
};

struct SimFaultPlan {
    double bitErrorRate = 0.0;  // chance for each bit carried to arrive flipped
    double dropRate = 0.0;      // chance for each byte to be lost on the way
    double insertRate = 0.0;    // chance for a random byte to follow each byte
    double burstRate = 0.0;     // chance for a burst of random bytes to follow each byte
    uint32_t burstMinBytes = 8;
    uint32_t burstMaxBytes = 64;
    double stallRate = 0.0;  // chance, before each byte, that the line carries nothing a while
    uint64_t stallMinMicros = 100'000;
    uint64_t stallMaxMicros = 2'000'000;
    std::vector<SimWindow> stalls;      // stalls at planned moments
    std::vector<SimWindow> dropouts;    // bytes put on the wire in these windows are lost
    uint64_t carrierLossAfterBytes = 0;  // the line drops when this direction has carried so
                                         // many bytes (0: never)
};

struct SimDirectionConfig {
    uint32_t charsPerSecond = 11520;  // 0: no pacing, bytes cross at once
    uint64_t latencyMicros = 0;
    uint32_t lineBufferBytes = 4096;  // taken from the sender and not yet delivered
    SimFaultPlan faults;
};

struct SimLineConfig {
    uint64_t seed = 1;
    SimDirectionConfig aToB;
    SimDirectionConfig bToA;
    // Ring sizes of both ports (0: the driver's default).
    uint16_t rxRingBytes = 0;
    uint16_t txRingBytes = 0;
    int64_t carrierLossAtMicros = -1;  // since connecting; -1: never
    bool trace = false;
    size_t traceLimit = 1 << 20;  // events kept; later ones are counted, not kept
};

struct SimDirectionStats {
    uint64_t bytesAccepted = 0;   // taken from the sending driver
    uint64_t bytesCarried = 0;    // character times used on the wire (garbage included)
    uint64_t bytesDelivered = 0;  // handed to the receiving driver
    uint64_t dropped = 0;
    uint64_t inserted = 0;
    uint64_t garbageBytes = 0;
    uint64_t bitErrors = 0;
    uint64_t stalls = 0;
};

class SimLine {
public:
    enum Direction : int { kAToB = 0, kBToA = 1 };

    SimLine(uint16_t comA, uint16_t comB, const SimLineConfig& config);
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    uint16_t ComA() const { return com_[0]; }
    uint16_t ComB() const { return com_[1]; }
    const SimLineConfig& Config() const { return config_; }

    bool Carrier();
    // Ends the carrier now: bytes still on the way are lost.
    void DropCarrier();

    // Virtual time since connecting, and the time the direction spent carrying characters.
    uint64_t ElapsedMicros();
    uint64_t BusyMicros(int direction);
    const SimDirectionStats& Stats(int direction) const { return dir_[direction].stats; }

    // Both directions, one event a line: time in seconds, direction, what happened, byte.
    std::string Trace() const;
    bool DumpTrace(const std::string& path) const;

    // Microseconds from now until the next moment a byte arrives or the carrier drops;
    // UINT64_MAX when nothing is on the way.
    uint64_t MicrosToNextEvent();

    // The ports' ends of the line (used by the serial driver).
    size_t Accept(int direction, const uint8_t* data, size_t n);
    size_t Deliver(int direction, uint8_t* data, size_t n);
    bool Holding(int direction);  // bytes accepted and not yet on the wire
    void DiscardArrived(int direction);
    void DiscardWaiting(int direction);
    // Takes everything: a closing port hands over its ring whatever the line buffer holds.
    void AcceptAll(int direction, const uint8_t* data, size_t n);
    int32_t Rate(int direction) const;

private:
    struct Waiting {
        uint64_t at;  // when the driver handed it over
        uint8_t byte;
    };
    struct OnWire {
        uint64_t arrival;
        uint8_t byte;
    };
    struct DirectionState {
        SimDirectionConfig config;
        uint64_t charNs = 0;
        uint64_t latencyNs = 0;
        uint64_t rng = 0;
        std::vector<Waiting> waiting;  // from waitingHead on
        size_t waitingHead = 0;
        std::vector<OnWire> onWire;  // from onWireHead on
        size_t onWireHead = 0;
        uint64_t lineFreeAt = 0;
        uint64_t busyNs = 0;
        uint64_t busyUntil = 0;
        bool frontPrepared = false;
        int64_t bitsToError = -1;
        SimDirectionStats stats;
        size_t WaitingCount() const { return waiting.size() - waitingHead; }
        size_t OnWireCount() const { return onWire.size() - onWireHead; }
    };
    struct TraceEvent {
        uint64_t ns;
        uint8_t direction;
        char kind;
        uint8_t byte;
        uint8_t original;
    };

    uint64_t Now();  // nanoseconds since connecting, from the virtual clock
    void Advance(int direction, uint64_t now);
    void Put(DirectionState& d, int direction, uint64_t start, uint8_t byte, char kind,
             uint8_t original);
    void LoseCarrierAt(uint64_t at);
    double Uniform(DirectionState& d);
    uint64_t Below(DirectionState& d, uint64_t n);
    int64_t BitsToNextError(DirectionState& d);
    void Record(uint64_t ns, int direction, char kind, uint8_t byte, uint8_t original);
    void Compact(DirectionState& d);

    uint16_t com_[2];
    SimLineConfig config_;
    DirectionState dir_[2];
    uint64_t lastClock_ = 0;
    uint64_t nowNs_ = 0;
    bool carrier_ = true;
    uint64_t lossAtNs_ = UINT64_MAX;  // when the carrier drops or dropped
    std::vector<TraceEvent> trace_;
    uint64_t traceDropped_ = 0;
};

// Joins COM(comA+1) and COM(comB+1) (port numbers as in DX, 0 for COM1): their next
// initialise (04h) opens this line instead of the one QMX_COM<n> names. The line lives until
// ResetSimulatedLines or ResetSerialDriver.
SimLine& ConnectSimulated(uint16_t comA, uint16_t comB, const SimLineConfig& config);
void ResetSimulatedLines();
// Microseconds until the next event on any simulated line; UINT64_MAX when none.
uint64_t MicrosToNextSimulatedEvent();
// Counts every change to any simulated line that does not come from the clock moving (bytes
// taken or handed over, purges, a dropped carrier): while it and the clock stand still, a
// look at a line finds what the last look found.
uint64_t SimulatedLinesChanges();

}  // namespace qmx
