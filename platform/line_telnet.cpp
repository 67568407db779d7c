#include "platform/line_telnet.h"

#include <cstring>
#include <vector>

namespace qmx {

namespace {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kDont = 0xFE;
constexpr uint8_t kDo = 0xFD;
constexpr uint8_t kWont = 0xFC;
constexpr uint8_t kWill = 0xFB;
constexpr uint8_t kSb = 0xFA;
constexpr uint8_t kSe = 0xF0;
constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptSuppressGoAhead = 3;

// Raw bytes taken from the caller per Send; encoded they need at most twice as much room.
constexpr size_t kSendChunk = 32768;
// Room for output not yet taken by the line (encoded data and our answers). While answers
// fill it, nothing more is read: a peer that floods commands and reads nothing is not
// answered into unbounded memory.
constexpr size_t kStagedMax = 2 * kSendChunk + 64;
// Line bytes one Receive call takes at most, however few of them are data.
constexpr size_t kReceiveBudget = 65536;
// Changes of one option answered; a peer flipping it for ever gets no more answers after
// these (two well-behaved ends settle an option in one or two).
constexpr uint8_t kAnswersPerOption = 8;

class TelnetLine final : public LineBackend {
public:
    explicit TelnetLine(std::unique_ptr<LineBackend> inner) : inner_(std::move(inner)) {
        raw_.resize(kSendChunk);
        staged_.reserve(2 * kSendChunk + 64);
    }

    size_t Receive(uint8_t* data, size_t n) override {
        size_t out = 0;
        size_t taken = 0;
        // Commands can swallow everything read; go on while the line keeps giving bytes, up
        // to a bound, and only as far as the answers they may need have room (each command
        // byte read gives at most one byte of answer).
        Flush();
        while (out < n && taken < kReceiveBudget) {
            const size_t held = staged_.size();
            if (held >= kStagedMax) break;
            size_t want = n - out;
            if (want > raw_.size()) want = raw_.size();
            if (want > kStagedMax - held) want = kStagedMax - held;
            if (want > kReceiveBudget - taken) want = kReceiveBudget - taken;
            size_t got = inner_->Receive(raw_.data(), want);
            if (got == 0) break;
            taken += got;
            for (size_t i = 0; i < got; ++i) {
                if (Filter(raw_[i], data[out])) ++out;
            }
        }
        Flush();
        return out;
    }

    size_t Send(const uint8_t* data, size_t n) override {
        Flush();
        if (!staged_.empty()) return 0;
        if (n > kSendChunk) n = kSendChunk;
        for (size_t i = 0; i < n; ++i) {
            staged_.push_back(data[i]);
            if (data[i] == kIac) staged_.push_back(kIac);
        }
        Flush();
        return n;
    }

    bool Carrier() override { return inner_->Carrier(); }
    bool OutputPending() const override { return !staged_.empty() || inner_->OutputPending(); }
    void Hangup() override { inner_->Hangup(); }
    int ReadFd() const override { return inner_->ReadFd(); }
    int WriteFd() const override { return inner_->WriteFd(); }
    int ModemBits() override { return inner_->ModemBits(); }
    void PurgeInput() override { inner_->PurgeInput(); }
    void DrainDevice() override { inner_->DrainDevice(); }

private:
    enum class State { data, command, option, sub, subCommand };

    // Takes one byte off the line; true when it is data, stored in `out`.
    bool Filter(uint8_t c, uint8_t& out) {
        switch (state_) {
            case State::data:
                if (c == kIac) {
                    state_ = State::command;
                    return false;
                }
                out = c;
                return true;
            case State::command:
                if (c == kIac) {
                    state_ = State::data;
                    out = kIac;
                    return true;
                }
                if (c == kWill || c == kWont || c == kDo || c == kDont) {
                    verb_ = c;
                    state_ = State::option;
                } else if (c == kSb) {
                    state_ = State::sub;
                } else {
                    state_ = State::data;  // NOP, GA, AYT and the rest: nothing to do
                }
                return false;
            case State::option:
                Answer(verb_, c);
                state_ = State::data;
                return false;
            case State::sub:
                if (c == kIac) state_ = State::subCommand;
                return false;
            case State::subCommand:
                state_ = c == kSe ? State::data : State::sub;
                return false;
        }
        return false;
    }

    static bool Accepted(uint8_t option) {
        return option == kOptBinary || option == kOptSuppressGoAhead;
    }

    // Answers only what changes a state, so two ends cannot loop on each other.
    void Answer(uint8_t verb, uint8_t option) {
        if (answers_[option] >= kAnswersPerOption) return;
        uint8_t reply = 0;
        if (verb == kDo) {
            if (Accepted(option)) {
                if (!ours_[option]) reply = kWill;
                ours_[option] = true;
            } else if (!refusedOurs_[option]) {
                reply = kWont;
                refusedOurs_[option] = true;
            }
        } else if (verb == kDont) {
            if (ours_[option]) reply = kWont;
            ours_[option] = false;
        } else if (verb == kWill) {
            if (Accepted(option)) {
                if (!theirs_[option]) reply = kDo;
                theirs_[option] = true;
            } else if (!refusedTheirs_[option]) {
                reply = kDont;
                refusedTheirs_[option] = true;
            }
        } else if (verb == kWont) {
            if (theirs_[option]) reply = kDont;
            theirs_[option] = false;
        }
        if (reply != 0) {
            ++answers_[option];
            staged_.push_back(kIac);
            staged_.push_back(reply);
            staged_.push_back(option);
        }
    }

    void Flush() {
        while (stagedPos_ < staged_.size()) {
            size_t put = inner_->Send(staged_.data() + stagedPos_, staged_.size() - stagedPos_);
            if (put == 0) return;
            stagedPos_ += put;
        }
        staged_.clear();
        stagedPos_ = 0;
    }

    std::unique_ptr<LineBackend> inner_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> staged_;
    size_t stagedPos_ = 0;  // staged_ before this has gone out
    State state_ = State::data;
    uint8_t verb_ = 0;
    bool ours_[256] = {};
    bool theirs_[256] = {};
    bool refusedOurs_[256] = {};
    bool refusedTheirs_[256] = {};
    uint8_t answers_[256] = {};
};

}  // namespace

std::unique_ptr<LineBackend> WrapTelnet(std::unique_ptr<LineBackend> inner) {
    if (!inner) return nullptr;
    return std::make_unique<TelnetLine>(std::move(inner));
}

}  // namespace qmx
