// The ZMODEM transmit machine: the batch sender.
#include <cstring>
#include <string>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/port_object.h"
#include "protocol/batch_header.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

void ZmodemProtocol::PrepareTransmit() {
    BeginTransmitting();
    cancelSent = false;
    reader.headerState = hsSeekPad;
    ResetStatus();
    BeginStatus();
    StartTimer(statusTimer, statusInterval);
    forceStatus = false;
    SetState(tzStart);
    anyFileSent = false;
    escapeSet = zsUsual;
    savedStatus = 0;
    Status() = 0;
}

void ZmodemProtocol::ApplyZrinit() {
    peerBufferSize = static_cast<uint16_t>(reader.rxHeader[ZP0] + 256 * reader.rxHeader[ZP1]);
    if (ackEveryBytes != 0 && (peerBufferSize == 0 || peerBufferSize > ackEveryBytes))
        peerBufferSize = ackEveryBytes;
    peerAcceptsCrc32 = (reader.rxHeader[ZP3] & CANFC32) != 0 && !crc16Only;
    checkKind = peerAcceptsCrc32 ? ckCrc32 : ckCrc16;
    // A receiver that asks for control characters escaped drops those that come unescaped.
    escapeSet = escapeAllControls ? zsControls : EscapeSetFor(reader.rxHeader[ZP3]);
    if (escapeSet == zsUsual && fewestEscapes) escapeSet = zsFewest;
}

void ZmodemProtocol::BuildFileInfo() {
    std::memset(dataBuffer, 0, dataBufferSize);
    std::string info = HeaderNameFor(fileName);
    info.push_back('\0');
    info += std::to_string(fileSize);
    if (fileDateTime != 0) {
        info.push_back(' ');
        info += OctalText(DosToUnixTime(fileDateTime));
        info.push_back('\0');
    }
    // One subpacket of the escaped size the escape buffer holds.
    if (info.size() > escapeBufferSize / 2u) info.resize(escapeBufferSize / 2u);
    std::memcpy(dataBuffer, info.data(), info.size());
    dataCount = static_cast<uint16_t>(info.size());
    bytesTransferred = 0;
}

// A receiver's position past the end of the file is no count of good bytes: its data took in
// bytes the file does not have (a lost ZDLE turns a frame end and its check into data, which
// CRC-16 cannot always see). Going there would confirm the wrong length with ZEOF; the file
// fails instead.
bool ZmodemProtocol::PositionInFile() {
    if (RxPosition() <= fileSize) return true;
    port.ReportError(scBadFilePosition);
    const KeepStatus keep;
    SendCancel();
    return false;
}

bool ZmodemProtocol::Reposition() {
    // A receiver that asks for a place no further than the furthest it asked for before got
    // nothing from the data since: in a row, as many of those as the receiver's own data
    // errors allow end the file (a peer answering every subpacket with ZRPOS 0, or going
    // back and forth, would be served for ever). While the block can still shrink, a
    // shorter one may get through where the last did not, so those do not count.
    // As many as the halvings from the largest block to the smallest, in one run without
    // gain: a block that grew back in between (CRC-16 regrows after four) earns none again.
    const bool canShrink = blockLength > kSmallestBlockLength;
    const uint8_t halvings = bigSubpackets ? 5 : 2;
    if (RxPosition() <= lastReposition) {
        if (canShrink && shrinksWithoutGain < halvings) {
            ++shrinksWithoutGain;
        } else if (CountOrGiveUp(stuckRepositions, kZmodemErrorLimit)) {
            return false;
        }
    } else {
        stuckRepositions = 0;
        shrinksWithoutGain = 0;
    }
    if (RxPosition() > lastReposition) lastReposition = RxPosition();
    fileOffset = RxPosition();
    bytesTransferred = fileOffset;
    ++totalErrors;
    if (canShrink) blockLength = static_cast<uint16_t>(blockLength / 2);
    growingBlocks = true;
    cleanRunBytes = 0;
    DropUnsentStream();
    return true;
}

// A receiver's ZCRC names how many of the file's first bytes to check (0, or more than the
// file has: all of them). The check is kept for the offer and extended, so that asking again
// costs nothing and a longer prefix only its new bytes; a shorter one reads the file again
// once. A receiver that asks more often than its own error limit allows, or makes the file be
// read from its start a second time, is served no further: a few requests of a few bytes
// each would otherwise cost a pass over the whole file every time.
bool ZmodemProtocol::AnswerCheckRequest() {
    const int64_t asked = RxPosition();
    const int64_t length = asked == 0 || asked > fileSize ? fileSize : asked;
    const bool rereads = length < offerCheck.Covered() && offerCheck.Restarts() > 0;
    if (++checkRequests > kZmodemErrorLimit || rereads) {
        GiveUpOnErrors();
        return false;
    }
    uint16_t error = 0;
    if (!offerCheck.Cover(fileName, length, error)) {
        port.ReportError(static_cast<uint16_t>(kReportedClass + error));
        const KeepStatus keep;
        SendCancel();
        return false;
    }
    const uint32_t v = offerCheck.Value();
    for (int i = 0; i < 4; ++i) txHeader[i] = static_cast<uint8_t>(v >> (8 * i));
    SendHexHeader(ZCRC);
    return true;
}

// After a reposition the block grows back one step at a time, each after the clean run that
// pays for it (four times longer for each step). With CRC-16 it goes back to its full length
// after four blocks instead, as it always did: there every frame end is a place where one lost
// ZDLE takes the frame end and its check into the data unseen (the next check still holds),
// and short blocks kept for long would give that many more chances.
void ZmodemProtocol::GrowBlocks() {
    uint16_t largest = bigSubpackets ? kBigBlockLength : kBlockLength;
    if (blockCeiling != 0 && blockCeiling < largest) largest = blockCeiling;
    if (!peerAcceptsCrc32) {
        if (cleanRunBytes >= 4u * blockLength) blockLength = largest;
    } else if (cleanRunBytes >= GrowthRun(blockLength)) {
        blockLength = static_cast<uint16_t>(blockLength * 2);
    }
    if (blockLength >= largest) {
        blockLength = largest;
        growingBlocks = false;
    }
}

// A ZRPOS for the place the frame being sent begins, soon after that frame's ZDATA header
// went into the port and while its first subpacket has not left: the receiver cannot have
// read that subpacket's end, the earliest place where this frame could have failed it, so
// this is the request the frame answers, asked again (its wait for our answer ran out while
// we were busy, two requests crossed, or requests queued behind a stall arrive together).
// Serving it would cut the frame short, the receiver would ask again for the frame it lost
// that way, and that request would cut the next answer in turn.
bool ZmodemProtocol::RepeatOfTheRequestServed() {
    // Later than that, the receiver has waited in vain since the frame went into the buffer
    // (the line stalls): going back again costs nothing, and restarts the wait for room.
    static constexpr int32_t kCrossingTicks = SecondsToTicks(1);
    const bool firstSubpacketOut =
        sentSinceZdata != 0 && port.OutputCount() + firstSubpacketBytes <= sentSinceZdata;
    return RxPosition() == frameStart && !firstSubpacketOut &&
           ElapsedTicks(frameTimer) < kCrossingTicks;
}

// The unsent rest of the stream is of no use once the receiver asked for another place. What
// is dropped may cut a header short, and the receiver would read the next header's start as
// that header's end and lose both: a few unsent bytes (the end of a header, the last of the
// ZEOF still in the buffer when the drain ends) go out as they are, and after a cut a frame
// end and filler close whatever the receiver was reading, a header or a subpacket, with a
// bad check.
void ZmodemProtocol::DropUnsentStream() {
    static constexpr uint16_t kHeaderTail = 24;
    const uint16_t unsent = port.OutputCount();
    if (unsent <= kHeaderTail) return;
    port.PurgeOutput();
    port.WriteString("\x18hxxxxxxxxxxxxxxxxxxxx");
}

// The session's start: "rz\r" for a shell at the other end, then ZRQINIT.
void ZmodemProtocol::RequestInit() {
    reader.canCount = 0;
    std::memset(attention, 0, sizeof attention);
    std::memcpy(attention, "rz\r", 3);
    SendAttention();
    std::memset(attention, 0, sizeof attention);
    std::memset(txHeader, 0, sizeof txHeader);
    SendHexHeader(ZRQINIT);
    StartTimer(replyTimer, handshakeWait);
    reader.headerState = hsSeekPad;
    SetState(tzWaitInit);
}

// The receiver's ZRINIT (its buffer, its checks, what it wants escaped), asked for again
// while the tries last.
void ZmodemProtocol::AwaitInit(ZmodemRead got) {
    if (IsHeader(got, ZRINIT)) {
        ApplyZrinit();
        SetState(tzNextFile);
    } else if (IsHeader(got, ZCHALLENGE)) {
        std::memcpy(txHeader, reader.rxHeader, sizeof txHeader);
        SendHexHeader(ZACK);
    } else if (IsHeader(got, ZRQINIT)) {
        // Our own request echoed, or a sender at the other end: wait for ZRINIT.
    } else if (got == zrHeader) {
        SendHexHeader(ZNAK);
    } else if (ReadFailed(got)) {
        CountError();
        if (handshakeRetryLimit >= blockErrors) {
            SendHexHeader(ZRQINIT);
            StartTimer(replyTimer, handshakeWait);
        } else {
            port.ReportError(scNoHandshake);
            SetState(tzError);
        }
    }
}

// The next file of the batch opened and its ZFILE made ready; none left: the end of the
// batch.
void ZmodemProtocol::OfferNextFile() {
    if (!NextFile(fileName)) {
        SetState(tzSendFin);
        return;
    }
    anyFileSent = true;
    fileName = LocalName(fileName);
    logHook(*this, lkTransmitStart);
    PrepareReading();
    if (Status() != 0) {
        {
            const KeepStatus keep;
            SendCancel();
        }
        logHook(*this, lkTransmitFail);
        SetState(tzCleanup);
        return;
    }
    StartTimer(transferTimer, 1);
    offerCheck.Reset();
    checkRequests = 0;
    std::memset(txHeader, 0, sizeof txHeader);
    txHeader[ZF1] = managementOption;
    txHeader[ZF0] = recoverFiles ? ZCRESUM : sendConversion;
    BuildFileInfo();
    forceStatus = true;
    blockErrors = 0;
    SetState(tzSendFile);
}

// The ZFILE header and its subpacket, the offer of the file.
void ZmodemProtocol::SendOffer() {
    SendBinaryHeader(ZFILE);
    frameEnd = ZCRCW;
    EscapeBlock(dataBuffer, dataCount);
    SendDataSubpacket();
    bytesTransferred = 0;
    StartTimer(replyTimer, handshakeWait);
    reader.headerState = hsSeekPad;
    SetState(tzWaitFileReply);
}

// The receiver's answer to the offer: the position to send from, a skip, or a request for
// the check of the file's start.
void ZmodemProtocol::TakeFileReply(ZmodemRead got) {
    if (IsHeader(got, ZRPOS)) {
        if (!PositionInFile()) {
            SetState(tzError);
            return;
        }
        fileOffset = RxPosition();
        bytesTransferred = fileOffset;
        startOffset = fileOffset;
        lastReposition = fileOffset;
        stuckRepositions = 0;
        shrinksWithoutGain = 0;
        SetState(tzStartData);
    } else if (IsHeader(got, ZSKIP)) {
        Status() = scSkipFile;
        ShowStatus(false, false);
        Status() = 0;
        FinishReading();
        logHook(*this, lkTransmitSkip);
        SetState(tzNextFile);
    } else if (IsHeader(got, ZCRC)) {
        if (!AnswerCheckRequest()) SetState(tzError);
    } else if (got == zrHeader) {
        // ZRINIT repeated while the receiver thinks about the offer, or noise.
    } else if (ReadFailed(got)) {
        CountError();
        if (handshakeRetryLimit >= blockErrors) {
            SetState(tzSendFile);
        } else {
            port.ReportError(scTimeout);
            SetState(tzError);
        }
    }
}

// A ZDATA header at our position: a frame begins.
void ZmodemProtocol::StartFrame() {
    Program().zmodemWindowCount = 0;
    blockErrors = 0;
    SetTxPosition(fileOffset);
    SendBinaryHeader(ZDATA);
    frameStart = fileOffset;
    // The receiver asked for this place: it holds everything before it.
    windowAcked = fileOffset;
    windowSinceQuery = 0;
    sentSinceZdata = 0;
    firstSubpacketBytes = 0;
    StartTimer(frameTimer, 0);
    SetState(tzReadBlock);
}

// The next block of the file read and escaped, with the frame end it goes out with.
void ZmodemProtocol::ReadNextBlock() {
    if (growingBlocks) GrowBlocks();
    dataCount = blockLength;
    lastBlock = ReadFileBlock(dataBuffer, dataCount);
    if (Status() != 0) {
        {
            const KeepStatus keep;
            SendCancel();
        }
        SetState(tzError);
        return;
    }
    uint32_t& window = Program().zmodemWindowCount;
    if (peerBufferSize != 0) window += dataCount;
    if (windowBytes != 0) windowSinceQuery += dataCount;
    if (lastBlock) {
        frameEnd = ZCRCE;
    } else if (peerBufferSize != 0 && window >= peerBufferSize) {
        frameEnd = ZCRCW;
    } else if (windowBytes != 0 && windowSinceQuery >= windowBytes / 4) {
        // A window: the receiver acknowledges this place on the way (ZACK).
        frameEnd = ZCRCQ;
        windowSinceQuery = 0;
    } else {
        frameEnd = ZCRCG;
    }
    EscapeBlock(dataBuffer, dataCount);
    StartTimer(replyTimer, transferTimeout);
    blockErrors = 0;
    SetState(tzSendBlock);
}

// The block read goes out once the port has room for it; a header from the receiver is
// answered first.
void ZmodemProtocol::SendBlockOrAnswer(ZmodemRead got) {
    if (IsHeader(got, ZACK) && windowBytes != 0 && RxPosition() > windowAcked &&
        RxPosition() <= fileOffset) {
        windowAcked = RxPosition();
        StartTimer(replyTimer, transferTimeout);
    }
    if (got == zrPending) {
        // Within the window: no more than windowBytes unacknowledged once this
        // subpacket is out (a subpacket longer than the window goes alone).
        const bool windowFull = windowBytes != 0 && fileOffset > windowAcked &&
                                fileOffset + dataCount - windowAcked > windowBytes;
        if (!windowFull && port.OutputRoom() > escapedLength + 30) {
            SendDataSubpacket();
            cleanRunBytes += dataCount;
            if (sentSinceZdata == 0) firstSubpacketBytes = subpacketBytes;
            sentSinceZdata += subpacketBytes;
            if (lastBlock) {
                SetState(tzSendEof);
                blockErrors = 0;
            } else if (frameEnd == ZCRCW) {
                StartTimer(replyTimer, transferTimeout);
                SetState(tzWaitAck);
            } else {
                SetState(tzReadBlock);
            }
            forceStatus = true;
        }
    } else if (IsHeader(got, ZCAN) || IsHeader(got, ZABORT)) {
        port.ReportError(scRemoteCancel);
        SetState(tzError);
    } else if (IsHeader(got, ZRPOS) && RepeatOfTheRequestServed()) {
        // Going back again would only cut short the answer on its way.
    } else if (IsHeader(got, ZRPOS)) {
        GoToRequestedPosition();
    } else if (IsHeader(got, ZACK) || IsHeader(got, ZSKIP) || IsHeader(got, ZRINIT)) {
        // Nothing to do while the data flows.
    } else if (got == zrHeader || got == zrBadCheck) {
        SendBinaryHeader(ZNAK);
    } else if (got == zrTimeout) {
        // Held by the window, the receiver's acknowledgement is what did not come.
        port.ReportError(windowBytes != 0 && fileOffset > windowAcked ? scTimeout
                                                                      : scBufferFull);
        SetState(tzError);
    }
}

// A ZRPOS: the data again from the position the receiver asks for, or the file ends when
// that position is outside it or the receiver makes no progress.
void ZmodemProtocol::GoToRequestedPosition() {
    SetState(PositionInFile() && Reposition() ? tzStartData : tzError);
}

// The receiver's ZACK for a frame that ended with ZCRCW.
void ZmodemProtocol::AwaitAck(ZmodemRead got) {
    if (IsHeader(got, ZACK)) {
        SetState(tzStartData);
    } else if (IsHeader(got, ZRPOS) && RepeatOfTheRequestServed()) {
        // The ZACK is still to come.
    } else if (IsHeader(got, ZRPOS)) {
        GoToRequestedPosition();
    } else if (IsHeader(got, ZCAN) || IsHeader(got, ZABORT)) {
        port.ReportError(scRemoteCancel);
        SetState(tzError);
    } else if (got == zrHeader) {
        SendBinaryHeader(ZNAK);
    } else if (ReadFailed(got)) {
        ++totalErrors;
        SetState(totalErrors > kZmodemErrorLimit ? tzError : tzStartData);
    }
}

// The end of the file drains from the port; a header that answers it, or asks for data,
// ends the wait at once.
void ZmodemProtocol::DrainEof(ZmodemRead got) {
    if ((IsHeader(got, ZRPOS) && RepeatOfTheRequestServed()) ||
        !(IsHeader(got, ZRPOS) || IsHeader(got, ZRINIT) || IsHeader(got, ZSKIP) ||
          IsHeader(got, ZCAN) || IsHeader(got, ZABORT))) {
        if (port.OutputCount() <= 1) {
            StartTimer(replyTimer, finishWait);
            SetState(tzWaitEofReply);
        } else if (TimerExpired(replyTimer)) {
            Status() = scTimeout;
            SetState(tzError);
        }
        return;
    }
    // The answer to the ZEOF, or a request for data, before the drain ended.
    SetState(tzWaitEofReply);
    AwaitEofReply(got);
}

// The answer to ZEOF: the next file, or the data again from where the receiver asks.
void ZmodemProtocol::AwaitEofReply(ZmodemRead got) {
    if (IsHeader(got, ZRINIT) || IsHeader(got, ZSKIP)) {
        FinishReading();
        logHook(*this, lkTransmitOk);
        SetState(tzNextFile);
    } else if (IsHeader(got, ZRPOS)) {
        GoToRequestedPosition();
    } else if (IsHeader(got, ZACK)) {
        // An acknowledgement of earlier data; the answer to ZEOF is still to come.
    } else if (IsHeader(got, ZCAN) || IsHeader(got, ZABORT)) {
        port.ReportError(scRemoteCancel);
        SetState(tzError);
    } else if (got == zrHeader) {
        SendBinaryHeader(ZNAK);
    } else if (ReadFailed(got)) {
        CountError();
        SetState(blockErrors > kZmodemErrorLimit ? tzError : tzSendEof);
    }
}

// The receiver's ZFIN ends the batch with our "OO".
void ZmodemProtocol::AwaitFinish(ZmodemRead got) {
    if (IsHeader(got, ZFIN)) {
        port.WriteChar('O');
        port.WriteChar('O');
        SetState(tzCleanup);
    } else if (IsHeader(got, ZRINIT) && ++blockErrors <= handshakeRetryLimit) {
        // The receiver missed our ZFIN (it invites the next file still): without it
        // the receiver would wait out all its invitations for a batch that is over.
        SetTxPosition(fileOffset);
        SendHexHeader(ZFIN);
        StartTimer(replyTimer, handshakeWait);
    } else if (got == zrHeader || ReadFailed(got)) {
        // A missing or garbled answer to the last ZFIN does not spoil the batch.
        Status() = 0;
        SetState(tzCleanup);
    }
}

StepResult ZmodemProtocol::TransmitStep() {
    // Common part.
    Status() = savedStatus;
    if (zState == tzWaitFin) {
        // Taken up below, once the answer that may have arrived has been read.
    } else if (Status() != scCancelRequested && Status() != scRemoteCancel && CheckUserAbort()) {
        Status() = scCancelRequested;
        SetState(tzError);
    }
    if (forceStatus || TimerExpired(statusTimer)) {
        elapsedTicks = ElapsedTicks(transferTimer);
        ShowStatus(false, false);
        StartTimer(statusTimer, zState == tzDrainEof ? kDrainStatusTicks : statusInterval);
        forceStatus = false;
    }
    ZmodemRead got = zrPending;
    if (RowOf(kZmodemTransmitRows, tzStart, zState).waitsForHeader) {
        got = AwaitHeader();
        if (got == zrCancel) SetState(tzError);
    }
    // The batch is over: a receiver that hangs up (or a user who gives up) instead of
    // answering the last ZFIN leaves a successful batch, as a missing answer does.
    if (zState == tzWaitFin && !IsHeader(got, ZFIN) && port.AbortRequested()) {
        Status() = 0;
        SetState(tzCleanup);
    }
    const uint8_t stateAtAction = zState;
    switch (zState) {
        case tzStart: RequestInit(); break;
        case tzWaitInit: AwaitInit(got); break;
        case tzNextFile: OfferNextFile(); break;
        case tzSendFile: SendOffer(); break;
        case tzWaitFileReply: TakeFileReply(got); break;
        case tzStartData: StartFrame(); break;
        case tzReadBlock: ReadNextBlock(); break;
        case tzSendBlock: SendBlockOrAnswer(got); break;
        case tzSendEof:
            SetTxPosition(fileOffset);
            SendBinaryHeader(ZEOF);
            StartTimer(replyTimer, transferTimeout);
            StartTimer(statusTimer, kDrainStatusTicks);
            SetState(tzDrainEof);
            break;
        case tzWaitAck: AwaitAck(got); break;
        case tzDrainEof: DrainEof(got); break;
        case tzWaitEofReply: AwaitEofReply(got); break;
        case tzSendFin:
            SetTxPosition(fileOffset);
            SendHexHeader(ZFIN);
            StartTimer(replyTimer, handshakeWait);
            blockErrors = 0;
            reader.headerState = hsSeekPad;
            SetState(tzWaitFin);
            break;
        case tzWaitFin: AwaitFinish(got); break;
        case tzError:
            if (fileOpen) {
                FinishReading();
                logHook(*this, lkTransmitFail);
            }
            // A cancel sequence just sent is all the output holds; it must reach the other
            // side, which would otherwise wait out all its time-outs.
            if (!cancelSent) port.PurgeOutput();
            SetState(tzCleanup);
            break;
        case tzCleanup:
            EndStatus();
            DropInput();
            if (port.record != nullptr) port.record->protocolActive = false;
            SetState(tzDone);
            if (Status() == 0 && !anyFileSent) Status() = scNoMatchingFiles;
            break;
        case tzDone:
            break;
    }

    const StepResult result =
        StepResultOf(RowOf(kZmodemTransmitRows, tzStart, zState), stateAtAction != zState);
    if (reader.headerState == hsDone) reader.headerState = hsSeekPad;
    savedStatus = Status();
    return result;
}

}  // namespace qmx
