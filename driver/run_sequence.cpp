#include "driver/run_sequence.h"

#include "common/control_chars.h"
#include "common/status_codes.h"
#include "driver/help_screen.h"
#include "driver/run_outcome.h"
#include "driver/plain_words.h"
#include "driver/run_notices.h"
#include "driver/run_settings.h"
#include "driver/run_transfer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_terminal.h"
#include "platform/environment.h"
#include "platform/exit_path.h"
#include "platform/line_backend.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "port/port_registry.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

// ClearOptions mask when no clearing keyword was given.
constexpr uint16_t kDefaultClearMask = 0x10 | 0x20;
// Flow options when no H keyword was given: the two bits RTS/CTS needs.
constexpr int32_t kDefaultFlowOptions = 0x02 | 0x08;
// What a rate not given is passed on as: the FOSSIL layer reads a rate of 0 as "keep the
// line's current rate".
constexpr int32_t kKeepCurrentRate = 0;
// The ZMODEM object's own handshake wait (60 s); the others keep the base's 10 s.
constexpr uint16_t kZmodemHandshakeWait = 1092;

}  // namespace

void StartUpLayers() {
    InstallConsole();
    // Character case and the status-code messages need no start-up of their own here.
    CalibrateDelay();
    InitPortRegistry();
    FossilLayer::Init();
    // The protocol base keeps no start-up state: its time conversions count from a constant.
}

bool LocalAbortCheck() {
    Console& screen = Screen();
    // SIGINT, SIGTERM or SIGHUP during the transfer: it ends as after Esc (cancelled, the
    // aborted line logged, a partial XMODEM or YMODEM file deleted); the exit is the signal's.
    if (PendingEndingSignal() != 0) return true;
    PortObject* port = Driver().port;
    if (port != nullptr && !port->CarrierPresent()) {
        screen.ClearScreen();
        screen.WriteLine("No Carrier....");
        Driver().carrierLost = true;
        return true;
    }
    if (!screen.KeyPressed()) return false;
    uint8_t key = screen.ReadKey();
    if (key == 0) key = screen.ReadKey();
    if (key != kEsc) return false;
    Driver().userAborted = true;
    return true;
}

void PrintPortError(void* owner, uint16_t& code) {
    const PortObject* port = static_cast<const PortObject*>(owner);
    // The protocol shows its own errors; a file-system one gets its plain words beside.
    if (port != nullptr && port->InProtocol()) {
        ShowPlainWords(code);
        return;
    }
    if (ErrorBase(code) == 0) return;
    Screen().Write("Error during processing (" + std::to_string(code) + "): " + ErrorText(code));
}

void ApplyPortSettings(PortObject& port, RunSettings& s) {
    port.ClearOptions(s.portOptionsToClear > 0 ? static_cast<uint16_t>(s.portOptionsToClear)
                                               : kDefaultClearMask);
    port.SetDtr(s.initialDtr);
    port.SetRts(s.initialRts);
    if (s.flowOptions == 0) s.flowOptions = kDefaultFlowOptions;
    // A combination the FOSSIL layer refuses leaves 8904 and no message: the error hook is
    // not installed yet.
    port.EnableRtsCts(static_cast<uint16_t>((s.inBufferSize / 10) * 9),
                      static_cast<uint16_t>(s.inBufferSize / 10),
                      static_cast<uint16_t>(s.flowOptions));
    port.SetAbortHook(LocalAbortCheck);
    port.SetErrorHook(PrintPortError);
}

int RunProgram(std::span<const std::string> parameters) {
    StartUpLayers();
    DriverState& run = Driver();
    RunSettings& s = run.settings;
    s.protocolChoice = kProtocolNotChosen;
    Screen().ClearScreen();

    if (parameters.empty() || parameters[0] == "?") {
        ShowHelp();
        return 0;
    }

    LoadDefaults(s);
    ParseCommandLine(s, parameters);
    if (s.dszMode && GetEnv("DSZLOG").empty()) RaiseCommandLineError(ceNoDszLog);
    // Options alone (SXR, a port setting, ...) name nothing to run: refuse before the line
    // is touched.
    if (s.protocolChoice == kProtocolNotChosen) RaiseCommandLineError(ceInvalidParameter);

    if (s.flowOptions == 0) s.flowOptions = kDefaultFlowOptions;
    if (s.comPort >= kComPortNotGiven) s.comPort = 1;
    const uint8_t comIndex = static_cast<uint8_t>(s.comPort - 1);
    // LINE= names the port's line as its QMX_COM<n> value would.
    if (!s.lineValue.empty() && s.comPort >= 1) SetEnv("QMX_COM" + std::to_string(s.comPort), s.lineValue);

    if (s.irq < kIrqNotGiven) {
        run.irqVector = IrqVector(s.irq);
        // The FOSSIL layer cannot take an override; its answer is not looked at.
        DeviceOverrideProc(comIndex, static_cast<uint16_t>(s.irqBase), s.irq, run.irqVector);
    }

    // A listen: line waits for its connection as long as the protocol's handshake would.
    {
        const bool zmodem = s.protocolChoice == static_cast<uint8_t>(pkZmodem);
        const uint16_t wait = s.handshakeWaitGiven && s.handshakeWait > 0 ? s.handshakeWait
                              : zmodem ? kZmodemHandshakeWait
                                       : kDefaultHandshakeWait;
        const uint32_t tries = s.handshakeRetryLimitGiven && s.handshakeRetryLimit > 0
                                   ? s.handshakeRetryLimit
                                   : kDefaultHandshakeRetryLimit;
        SetConnectionWaitMicros(TicksToMicros(wait) * tries);
    }

    // The start-up clear reaches the terminal now, before a peer started for the line can
    // write there, with the cursor below the display, where such words then stay; unless
    // the line is to be the console's own terminal, which gets no byte of the screen.
    if (s.comPort >= 1 && !LineIsConsoleTerminal(GetEnv("QMX_COM" + std::to_string(s.comPort)))) {
        Screen().ParkCursor(RowBelowTheNotes());
        Screen().Present();
    }

    static PortObject port;
    run.port = &port;
    PortObject* opened = nullptr;
    if (s.explicitLineSettings) {
        int32_t rate = s.baudRate == kRateNotGiven ? kKeepCurrentRate : s.baudRate;
        // The FOSSIL call names no rate above 19200: in the result mode such a rate keeps
        // the line's own (a socket has none; a device's is set by its QMX_COM value) and
        // is the rate the log reports.
        if (s.resultMode && rate != kKeepCurrentRate && !FossilNamesRate(rate)) rate = kKeepCurrentRate;
        opened = port.OpenCustom(comIndex, rate, s.parity, s.dataBits, s.stopBits,
                                 s.inBufferSize, s.outBufferSize, Program().defaultPortOptions);
    } else {
        opened = port.Open(comIndex, s.inBufferSize, s.outBufferSize);
    }
    if (opened == nullptr) {
        ShowPortOpenError();
        if (const std::string words = ComVariableWords(s); !words.empty()) Screen().WriteLine(words);
        if (const std::string words = RateWords(s); !words.empty()) Screen().WriteLine(words);
        return SetupErrorExitCode(s.resultMode);
    }
    if (s.resultMode && s.explicitLineSettings && s.baudRate != kRateNotGiven &&
        s.baudRate != 0 && !FossilNamesRate(s.baudRate) && port.record != nullptr)
        port.record->baud = s.baudRate;

    ApplyPortSettings(port, s);

    if (!port.CarrierPresent()) RaiseCommandLineError(ceNoCarrier);

    DeferEndingSignals(true);
    RunTransfer(port, s);
    DeferEndingSignals(false);
    LeaveCursorBelowTheDisplay();

    port.Close();
    EndForPendingSignal();
    if (s.resultMode) return ResultModeExitCode(ResultOf(OutcomeOfRun()));
    return run.userAborted ? 255 : 0;
}

}  // namespace qmx
