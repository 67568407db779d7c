#include "xymodem/ymodem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "common/text_helpers.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/batch_header.h"
#include "xymodem/eot_decision.h"

namespace qmx {


const char* YmodemStateName(uint8_t state) {
    const char* name = state < ysStartHeader ? NameIn(kYmodemTransmitRows, ysStart, state)
                                             : NameIn(kYmodemReceiveRows, ysStartHeader, state);
    return name != nullptr ? name : "?";
}

YmodemProtocol* YmodemProtocol::Init(PortObject& port, bool use1K, bool useG) {
    YmodemProtocol* p = new (std::nothrow) YmodemProtocol(port, use1K, useG);
    if (p == nullptr) {
        port.ReportError(scInsufficientMemory);
        return nullptr;
    }
    if (p->headerBuffer == nullptr) {
        port.ReportError(scInsufficientMemory);
        delete p;
        return nullptr;
    }
    return p;
}

YmodemProtocol::YmodemProtocol(PortObject& port, bool use1KArg, bool useGArg)
    : XmodemProtocol(port, use1KArg, useGArg) {
    if (!GetMemChecked(headerBuffer, kHeaderBufferBytes)) return;  // Init gives up
    use1K = use1KArg;
    useG = useGArg;
    if (useG) {
        protocolKind = pkYmodemG;
        turnaroundDelay = 0;
    } else {
        protocolKind = pkYmodem;
    }
    eotNaks = 0;
    existingFileRule = efRename;
    takeRefusedIntoNothing = true;
}

YmodemProtocol::~YmodemProtocol() { FreeMemChecked(headerBuffer, kHeaderBufferBytes); }

void YmodemProtocol::SetYState(uint8_t state) {
    if (state != yState && stateTrace != nullptr) stateTrace(*this, "ymodem", yState, state);
    yState = state;
}

bool YmodemProtocol::CountErrorFatal(uint16_t code) {
    CountError();
    if (blockErrors <= maxBlockErrors) return false;
    if (Status() == scOk) Status() = code;
    return true;
}

// ---------------------------------------------------------------------------------------
// Headers

void YmodemProtocol::BuildHeader(const std::string& headerName) {
    std::memset(headerBuffer, 0, 1024);
    const std::string name =
        (options & opHostNames) != 0 ? headerName : HeaderFormOfName(headerName);
    const std::string size = std::to_string(fileSize);
    std::string date;
    if (fileDateTime != 0) date = OctalText(DosToUnixTime(fileDateTime));

    size_t length = name.size() + size.size();
    if (!date.empty()) length += 2 + date.size();
    if (length <= 128) {
        blockLength = 128;
        use1K = false;
        blockStartChar = kSoh;
    } else {
        blockLength = 1024;
        use1K = true;
        blockStartChar = kStx;
    }
    // The name, its zero byte, the size and the date; a name is at most 79 characters, so
    // everything fits in the 1024 bytes with room to spare.
    std::string text = name;
    text.push_back('\0');
    text += size;
    if (!date.empty()) text += " " + date;
    std::memcpy(headerBuffer, text.data(), std::min<size_t>(text.size(), 1024));
}

bool YmodemProtocol::ParseHeader() {
    const uint8_t* data = headerBuffer;
    // An empty name ends the batch. Senders do not all clear the rest of that block (the
    // lrzsz one leaves bytes in its last positions), so the name alone decides.
    if (data[0] == 0) return true;

    // The size and the date are texts of at most 255 characters here.
    const BatchHeaderFields fields = SplitBatchHeader(data, blockLength, 255);
    // Upper case, "\" separators and the confinement to destDirectory are the base's.
    SetIncomingFileName(fields.name);
    nameRefused = IncomingNameRefused(fields.name, refusedName);
    fileSize = DecimalSize(fields.size);
    int64_t date = 0;
    if (!fields.date.empty()) {
        date = static_cast<int64_t>(OctalValue(fields.date));
        if (date == 0) {
            port.ReportError(kReportedClass + scBadDateTime);
            ShowStatus(false, false);
            Status() = scOk;
        }
    }

    bytesTransferred = 0;
    elapsedTicks = 0;
    checkKind = ckCrc16;
    use1K = true;
    blockLength = 1024;
    declaredSize = fileSize;
    declaredTime = date;
    expectedBytes = declaredSize;
    return false;
}

void YmodemProtocol::FinishWriting() {
    if (fileOpen && ErrorBase(Status()) == scEndOfFile) {
        const int64_t count = std::clamp<int64_t>(fileOffset - bufferStart, 0, kFileBufferBytes);
        const bool written = FlushFileBuffer(count, false);
        bufferStart = fileOffset;  // written: nothing is left for the base to write
        if (written) FinishReceivedFile();
    }
    XmodemProtocol::FinishWriting();
}

void YmodemProtocol::FinishReceivedFile() {
    DosFileServices& files = DosFiles();
    int64_t size = 0;
    uint16_t r = files.FileSize(workFile, size);
    if (r == kDosOk && declaredSize != 0 && size > declaredSize && size - declaredSize < 1024) {
        int64_t position = 0;
        r = files.Seek(workFile, declaredSize, soStart, position);
        if (r == kDosOk) r = files.Truncate(workFile);
    }
    if (r != kDosOk) {
        port.ReportError(static_cast<uint16_t>(kReportedClass + r));
        Status() = scEndOfFile;
    }
    if (declaredTime != 0) {
        r = files.SetFileTime(workFile, UnixToDosTime(declaredTime));
        if (r != kDosOk) {
            port.ReportError(static_cast<uint16_t>(kReportedClass + r));
            Status() = scEndOfFile;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The transmitter

void YmodemProtocol::PrepareTransmit() {
    BeginTransmitting();
    headerSent = false;
    ResetStatus();
    Status() = scHandshakeInProgress;
    BeginStatus();
    Status() = scOk;
    SetYState(ysStart);
}

StepResult YmodemProtocol::TransmitStep() {
    if (yState != ysSendFile) {
        // Not in the finishing states: an abort that stays requested (a lost carrier) would
        // otherwise bring the machine back to its finish on every step.
        if (yState < ysFinish && CheckUserAbort()) SetYState(ysFinish);
        CheckStatusTimer();
    }
    return RunTransmitState();
}

void YmodemProtocol::OfferNextFile() {
    if (!NextFile(nextName)) {
        SetYState(ysFinish);
        return;
    }
    // A host name is the file's own: an upper-cased one would name another file
    // where case counts.
    fileName = LocalName(nextName);
    const std::string headerName = HeaderNameFor(fileName);
    PrepareReading();
    if (Status() != scOk) return;  // skipped; the next step asks for the next file
    declaredSize = fileSize;
    BuildHeader(headerName);
    fileSize = blockLength;
    bytesTransferred = 0;
    elapsedTicks = 0;
    fileName.clear();
    SetYState(ysSendHeader);
}

void YmodemProtocol::AwaitHeaderReply() {
    if (port.HasInput()) {
        // With G nothing acknowledges the header: what comes is the receiver's start
        // character for the data, left for the XMODEM machine.
        if (useG) {
            SetYState(ysStartFile);
            return;
        }
        const uint16_t errorsBefore = blockErrors;
        if (ProcessBlockReply()) {
            SetYState(ysStartFile);
            return;
        }
        if (IsCancel(Status())) {
            SetYState(ysFinish);
            return;
        }
        if (replyWasNoise) {
            // Not an answer: the wait for one goes on, to its time-out.
            Status() = scOk;
            return;
        }
        // One error per refused header; ProcessBlockReply counted it unless it was
        // a single CAN.
        bool fatal;
        if (blockErrors == errorsBefore) {
            fatal = CountErrorFatal(scTooManyErrors);
        } else {
            fatal = blockErrors > maxBlockErrors;
            if (fatal) Status() = scTooManyErrors;
        }
        SetYState(fatal ? ysFinish : ysSendHeader);
    } else if (TimerExpired(replyTimer)) {
        SetYState(CountErrorFatal(scTooManyErrors) ? ysFinish : ysSendHeader);
    }
}

void YmodemProtocol::StartFileData() {
    bytesTransferred = 0;
    elapsedTicks = 0;
    ++statusDepth;  // the XMODEM machine keeps the size; its finish ends this level
    fileName = LocalName(nextName);
    fileSize = declaredSize;
    use1K = true;
    blockLength = 1024;
    blockStartChar = kStx;
    checkKind = ckChecksum;
    forceStatus = true;
    SetXState(xsStart);
    ReleaseBlockBuffer();
    SetYState(ysSendFile);
}

void YmodemProtocol::CloseBatch() {
    FinishReading();
    if (headerSent && Status() == scOk) {
        SendBatchEnd();
        if (Status() == scOk) {
            blockErrors = 0;
            // A receiver that lost the closing block asks for it again once its
            // own wait for it (a handshake wait) ran out.
            StartTimer(replyTimer, handshakeWait + blockWait);
            SetYState(ysBatchEndReply);
            return;
        }
    } else if (headerSent) {
        // A failed batch does not close with the empty header: a receiver still
        // waiting for the next header would take it for the end of a whole batch and
        // report success with files missing. The cancel ends it failed at once.
        const uint16_t outcome = Status();
        Status() = scOk;
        SendCancel();
        Status() = outcome;
    }
    EndBatch();
}

void YmodemProtocol::AwaitBatchEndReply() {
    // The receiver's ACK of the closing block is read before we go: a receiver that
    // writes it to a line already closed dies of it (lrzsz rb of SIGPIPE). A refusal
    // gets the block again, within the error limit; silence or a lost line ends the
    // wait. The batch was sent whatever comes here.
    if (port.HasInput()) {
        uint8_t c = 0;
        port.ReadChar(c);
        if (Status() != scOk || c == kAck) {
            Status() = scOk;
            EndBatch();
        } else if (c == kNak || c == kCrcStart) {
            CountError();
            if (blockErrors > maxBlockErrors) {
                EndBatch();
            } else {
                SendBatchEnd();
                Status() = scOk;
                StartTimer(replyTimer, handshakeWait + blockWait);
            }
        }
    } else if (TimerExpired(replyTimer) || !port.CarrierPresent()) {
        EndBatch();
    }
}

StepResult YmodemProtocol::RunTransmitState() {
    const uint8_t state = yState;
    switch (state) {
        case ysStart:
            handshakeRetries = 0;
            SetYState(StartHandshakeWait() ? ysHandshake : ysFinish);
            break;
        case ysHandshake:
            switch (StepHandshake()) {
                case HandshakeStep::answered:
                    blockErrors = 0;
                    SetYState(ysNextFile);
                    break;
                case HandshakeStep::gaveUp: SetYState(ysFinish); break;
                case HandshakeStep::waiting: break;
            }
            break;
        case ysNextFile: OfferNextFile(); break;
        case ysSendHeader:
            blockNumber = 0;
            TransmitBlock(headerBuffer, blockLength, static_cast<char>(Program().blockFillChar));
            if (Status() != scOk) {
                SetYState(ysFinish);
                break;
            }
            headerSent = true;
            StartTimer(replyTimer, kBlockLeavingWait);
            SetYState(ysHeaderLeaving);
            break;
        case ysHeaderLeaving:
            if (port.OutputCount() <= 1 || TimerExpired(replyTimer)) {
                StartTimer(replyTimer, blockWait);
                SetYState(ysHeaderReply);
            }
            break;
        case ysHeaderReply: AwaitHeaderReply(); break;
        case ysStartFile: StartFileData(); break;
        case ysSendFile: {
            const StepResult r = XmodemProtocol::TransmitStep();
            if (r != srDone) return r;
            SetYState(Status() == scOk ? ysStart : ysFinish);
            if (port.record != nullptr) port.record->protocolActive = true;
            return srWorking;
        }
        case ysFinish: CloseBatch(); break;
        case ysBatchEndReply: AwaitBatchEndReply(); break;
        case ysDone:
        default:
            break;
    }
    return StepResultOf(RowOf(kYmodemTransmitRows, ysStart, yState), state != yState);
}

void YmodemProtocol::SendBatchEnd() {
    std::memset(headerBuffer, 0, 128);
    blockNumber = 0;
    use1K = false;
    blockLength = 128;
    blockStartChar = kSoh;
    TransmitBlock(headerBuffer, blockLength, static_cast<char>(Program().blockFillChar));
}

void YmodemProtocol::EndBatch() {
    EndStatus();
    if (port.record != nullptr) port.record->protocolActive = false;
    SetYState(ysDone);
}

// ---------------------------------------------------------------------------------------
// The receiver

void YmodemProtocol::PrepareReceive() {
    XmodemProtocol::PrepareReceive();
    ResetStatus();
    BeginStatus();
    SetYState(ysStartHeader);
}

StepResult YmodemProtocol::ReceiveStep() {
    if (yState != ysReceiveFile) {
        // A header taken in whole is judged before a lost carrier counts: a sender that hangs
        // up right after its closing header (lrzsz sb exits at once) has finished the batch.
        // After any other header the next step finds the carrier gone and ends the batch.
        const bool abortable = yState < ysReceiveFinish && yState != ysCheckHeader;
        if (abortable && CheckUserAbort()) SetYState(ysReceiveFinish);
        if (statusDepth > 0) CheckStatusTimer();
    }
    return RunReceiveState();
}

void YmodemProtocol::StartHeader() {
    fileSize = 0;
    bytesTransferred = 0;
    elapsedTicks = 0;
    blockNumber = 0;
    fileName.clear();
    std::memset(headerBuffer, 0, 1024);
    checkKind = ckCrc16;
    use1K = false;
    StartTimer(replyTimer, Program().protocolDelay);
    SetYState(ysSendStartChar);
    // A delay of 0 is no delay: the request goes in this step. A timer of 0 ticks
    // would wait for the next tick, and an idle step for the idle wait's end.
    if (Program().protocolDelay != 0) return;
    SendStartChar();
}

void YmodemProtocol::SendStartChar() {
    if (Program().protocolDelay == 0 || TimerExpired(replyTimer)) {
        port.WriteChar(static_cast<uint8_t>(HandshakeChar()));
        strayChars = false;
        eotCount = 0;
        canCount = 0;
        StartTimer(replyTimer, handshakeWait);
        firstBlockPending = true;
        SetYState(ysWaitForHeader);
    }
}

void YmodemProtocol::AwaitHeaderStart() {
    const BlockRead read = AwaitBlockStart();
    if (read.input) quietArmed = false;
    switch (read.event) {
        case BlockEvent::blockStart:
            blockLength = read.length;
            if (firstBlockPending) StartTimer(transferTimer, 1);
            bytesCollected = 0;
            SetYState(ysCollectHeader);
            break;
        case BlockEvent::cancel:
            if (canCount >= 3) {
                AnswerRemoteCancel();
                SetYState(ysReceiveFinish);
            }
            break;
        case BlockEvent::eot: {
            EotFacts facts;
            facts.betweenFiles = true;
            facts.eotCount = eotCount;
            // Acknowledged in either case. Our start character then goes again: the
            // sender may have taken it for a bad reply to its EOT.
            port.WriteChar(kAck);
            ++eotCount;
            if (DecideEot(facts) == EotVerdict::tooManyRepeats) {
                port.ReportError(scTooManyErrors);
                SetYState(ysReceiveFinish);
                break;
            }
            port.WriteChar(static_cast<uint8_t>(HandshakeChar()));
            StartTimer(replyTimer, handshakeWait);
            SetYState(ysWaitForHeader);
            break;
        }
        // The wait runs from our start character, whatever arrives that starts nothing.
        case BlockEvent::timedOut:
            if (CountErrorFatal(scTimeout))
                SetYState(ysReceiveFinish);
            else
                StartTimer(replyTimer, handshakeWait);
            break;
        case BlockEvent::waiting:
            // Characters that fit no header, then silence: a header whose start was
            // lost. Asked for again as after a wait with nothing.
            if (strayChars && !useG && !read.input && LineQuiet()) {
                if (CountErrorFatal(scTimeout)) {
                    SetYState(ysReceiveFinish);
                    break;
                }
                port.WriteChar(blockErrors > 3 ? kNak : static_cast<uint8_t>(HandshakeChar()));
                strayChars = false;
                StartTimer(replyTimer, handshakeWait);
                SetYState(ysWaitForHeader);
            }
            break;
        case BlockEvent::stray:
        case BlockEvent::block:
        case BlockEvent::falseStart:
        case BlockEvent::gap:
            break;
    }
}

void YmodemProtocol::CollectHeaderStep() {
    switch (CollectBlock(headerBuffer, blockLength + 4)) {
        case BlockEvent::block: SetYState(ysCheckHeader); break;
        case BlockEvent::falseStart:
            if (!StartAgainAfterFalseStart(headerBuffer)) SetYState(ysWaitForHeaderStart);
            break;
        case BlockEvent::gap:
        case BlockEvent::timedOut:
            tailOwed = static_cast<uint16_t>(blockLength + 4 - bytesCollected);
            SetYState(CountErrorFatal(scTimeout) ? ysReceiveFinish : ysStartHeader);
            break;
        default: break;
    }
}

void YmodemProtocol::CheckHeaderStep() {
    tailOwed = 0;
    uint16_t length = 0;
    char reply = static_cast<char>(kNak);
    CheckReceivedBlock(headerBuffer, length, reply);
    const uint16_t outcome = Status();
    SendReply(reply);
    strayChars = false;
    if (outcome != scOk) {
        Status() = outcome;
        if (useG) {
            SetYState(ysReceiveFinish);
        } else if (blockErrors > kReceiveErrorLimit) {
            // Damaged headers in a row, more than a sender sends: no progress.
            GiveUpOnErrors();
            SetYState(ysReceiveFinish);
        } else {
            StartTimer(replyTimer, handshakeWait);
            SetYState(ysWaitForHeader);
        }
        return;
    }
    if (ParseHeader()) {
        // With G the header went unacknowledged: a sender that waits for word that its
        // closing header came gets it (lrzsz sb does not wait and may be gone by now).
        if (useG) port.WriteChar(kAck);
        SetYState(ysReceiveFinish);
    } else if (fileSize > Program().largestFile) {
        // Larger than any file the run takes, and YMODEM cannot skip a file: the
        // batch ends before anything is written.
        SendCancel();
        port.ReportError(kReportedClass + scBadFileSize);
        logHook(*this, lkReceiveStart);
        logHook(*this, lkReceiveSkip);
        SetYState(ysReceiveFinish);
    } else {
        SetYState(ysReceiveStartFile);
    }
}

StepResult YmodemProtocol::RunReceiveState() {
    const uint8_t state = yState;
    switch (state) {
        case ysStartHeader: StartHeader(); break;
        case ysSendStartChar: SendStartChar(); break;
        case ysWaitForHeader:
            if (port.HasInput()) {
                if (useG) maxBlockErrors = 0;
                SetYState(ysWaitForHeaderStart);
            } else if (TimerExpired(replyTimer)) {
                if (CountErrorFatal(scTimeout)) {
                    SetYState(ysReceiveFinish);
                    break;
                }
                port.WriteChar(blockErrors > 3 ? kNak : static_cast<uint8_t>(HandshakeChar()));
                strayChars = false;
                StartTimer(replyTimer, handshakeWait);
            }
            break;
        case ysWaitForHeaderStart: AwaitHeaderStart(); break;
        case ysCollectHeader: CollectHeaderStep(); break;
        case ysCheckHeader: CheckHeaderStep(); break;
        case ysReceiveStartFile:
            XmodemProtocol::PrepareReceive();
            SetYState(ysReceiveFile);
            break;
        case ysReceiveFile: {
            const StepResult r = XmodemProtocol::ReceiveStep();
            if (r != srDone) return r;
            if (Status() == scOk) {
                StartTimer(replyTimer, handshakeWait);
                forceStatus = true;
                SetYState(ysStartHeader);
            } else {
                SetYState(ysReceiveFinish);
            }
            return srWorking;
        }
        case ysReceiveFinish:
            EndStatus();
            if (port.record != nullptr) port.record->protocolActive = false;
            SetYState(ysReceiveDone);
            break;
        case ysReceiveDone:
        default:
            break;
    }
    return StepResultOf(RowOf(kYmodemReceiveRows, ysStartHeader, yState), state != yState);
}

}  // namespace qmx
