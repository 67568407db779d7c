// The ZMODEM receive machine: the batch receiver and its file-management decision.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/block_checks.h"
#include "common/current_unix_time.h"
#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/port_object.h"
#include "protocol/batch_header.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

// The first wait of the prompt second request: a few seconds, and twice the longest a ZRPOS
// took to be answered in this session (the data the line still held before the answer), so
// that on a line slow to answer the request does not cut short the answer on its way.
constexpr int32_t kReaskTicks = SecondsToTicks(3);
// Long enough for a header the sender began to have left its buffer.
constexpr int32_t kSettleTicks = SecondsToTicks(1);

// The longest wait before asking again: half the wait that counts toward giving up. A sender
// whose stream the line holds up waits for room no longer than that wait (a minute by
// default); a request at least every half of it keeps such a sender from giving up on a line
// that carries only the receiver's direction, for as long as the receiver itself waits.
constexpr int32_t ReaskCeiling(int32_t handshakeWait) {
    return handshakeWait > 1 ? handshakeWait / 2 : 1;
}

// With CRC-16 a ZDLE lost before a frame end makes that end and its check data, and the next
// subpacket's check still holds: the check of bytes followed by their own CRC-16 is 0, where
// the register starts. A subpacket so joined holds, where the sender's first subpacket ended,
// a frame-end letter and two bytes that bring the check of everything before them to 0.
// Senders cut their data into subpackets of a whole number of 256 bytes (ours from 256 to
// 8192, the usual others 1024 and 8192 and their halves), so only those places are looked
// at. Returns the length of that first subpacket, or `count` when there is none. The
// sender's own data makes such a place by chance about once in a gigabyte; it then costs a
// request again, and nothing of the data.
uint16_t FirstOfJoinedSubpackets(const uint8_t* data, uint16_t count) {
    constexpr uint16_t kStep = ZmodemProtocol::kSmallestBlockLength;
    uint16_t crc = 0;
    for (uint16_t i = kStep; i + 3 <= count; i = static_cast<uint16_t>(i + kStep)) {
        crc = UpdateCrc16(data + i - kStep, kStep, crc);
        const uint8_t b = data[i];
        if (b >= ZCRCE && b <= ZCRCW &&
            UpdateCrc16(data[i + 2], UpdateCrc16(data[i + 1], UpdateCrc16(b, crc))) == 0) {
            return i;
        }
    }
    return count;
}

}  // namespace

void ZmodemProtocol::PrepareReceive() {
    BeginReceiving();
    ResetStatus();
    BeginStatus();
    StartTimer(statusTimer, statusInterval);
    DropInput();
    inviteType = ZRINIT;
    SetState(rzStart);
    reader.headerState = hsSeekPad;
    fruitlessFrames = 0;
    const int32_t ceiling = ReaskCeiling(handshakeWait);
    reaskTicks = kReaskTicks < ceiling ? kReaskTicks : ceiling;
    slowestAnswer = 0;
    reasked = false;
    lastOffered.clear();
    offerInFile = false;
    filesStarted.clear();
    attentionTaken = false;
    attentionAborted = false;
    savedStatus = 0;
    Status() = 0;
}

void ZmodemProtocol::ExtractFileInfo() {
    const BatchHeaderFields fields = SplitBatchHeader(dataBuffer, dataCount);
    // The name rules (upper case, "\" for "/", the destination directory) are the base's,
    // which also keeps any received name inside the destination directory.
    SetIncomingFileName(fields.name);
    fileSize = DecimalSize(fields.size);
    bytesTransferred = 0;
    std::string_view date = fields.date;
    while (!date.empty() && static_cast<uint8_t>(date.back()) <= ' ') date.remove_suffix(1);
    while (!date.empty() && (static_cast<uint8_t>(date.front()) <= ' ' || date.front() == '0'))
        date.remove_prefix(1);
    offerTime = date.empty() ? CurrentUnixTime() : static_cast<int64_t>(OctalValue(date));
    fileDateTime = UnixToDosTime(offerTime);
}

void ZmodemProtocol::PrepareWriting() {
    Status() = 0;
    if (workBuffer == nullptr && !GetMemChecked(workBuffer, kFileBufferBytes)) {
        port.ReportError(scInsufficientMemory);
        ShowStatus(false, false);
        return;
    }
    const bool skipIfAbsent = (managementOption & ZMSKNOLOC) != 0;
    // A rule we do not know (a sender's rename, 8, or stray bits) protects the file: cut to
    // its low bits it would read as another rule, or as none, which overwrites.
    uint8_t rule = managementOption & ZMMASK;
    if (rule < ZMNEWL || rule > ZMPROT) rule = ZMPROT;
    // A sender's resume writes into the local file, so it yields to a rule of the receiver's
    // own; the receiver's recover option counts as ZCRESUM from the sender.
    if (overrideManagement && !recoverFiles && (conversionOption & ZCRESUM) == ZCRESUM)
        conversionOption = 0;
    if (recoverFiles) conversionOption = static_cast<uint8_t>(conversionOption | ZCRESUM);
    if (BatchFull()) {
        ReleaseFileBuffer();
        return;
    }

    DosFileServices& dos = DosFiles();
    // A name that exists but is no file this receiver may write (a link, a FIFO, a
    // directory, a file with other links) is refused with its reason, and the batch goes on.
    auto refuse = [this](uint16_t reason) {
        port.ReportError(static_cast<uint16_t>(kReportedClass + reason));
        Status() = scCantOverwrite;
        ReleaseFileBuffer();
    };
    DosHandle probe = kNoDosHandle;
    uint16_t r = dos.Open(fileName, omRead, probe);
    if (r == kDosAccessDenied) {
        refuse(r);
        return;
    }
    if (r != kDosOk && r != kDosFileNotFound) {
        port.ReportError(r);
        ReleaseFileBuffer();
        return;
    }
    const bool exists = r == kDosOk;
    int64_t localSize = 0;
    int64_t localTime = 0;
    if (exists) {
        uint32_t packed = 0;
        dos.FileSize(probe, localSize);
        dos.GetFileTime(probe, packed);
        localTime = DosToUnixTime(packed);
        dos.Close(probe);
    }

    int64_t start = 0;
    int64_t writePosition = 0;
    if (exists && fileSize > localSize && (conversionOption & ZCRESUM) == ZCRESUM) {
        // Resume: the old file is the first part of the new one.
        start = localSize;
        writePosition = localSize;
        startOffset = localSize;
    } else {
        startOffset = 0;
        if (skipIfAbsent && !exists) {
            Status() = scFileDoesNotExist;
            ReleaseFileBuffer();
            return;
        }
        if (exists) {
            // Both in 64 bits: after 2038 a 32-bit signed time would order the dates wrong.
            const int64_t senderTime = offerTime;
            bool accepted = true;
            switch (rule) {
                case ZMNEWL: accepted = senderTime > localTime || fileSize > localSize; break;
                case ZMCRC: accepted = senderTime > localTime; break;
                case ZMAPND: writePosition = localSize; break;
                case ZMNEW: accepted = senderTime > localTime; break;
                case ZMDIFF: accepted = senderTime != localTime || fileSize != localSize; break;
                case ZMPROT: accepted = false; break;
                default: break;  // ZMCLOB: overwrite
            }
            if (!accepted) {
                Status() = scCantOverwrite;
                ReleaseFileBuffer();
                return;
            }
        }
    }

    if (writePosition == 0) {
        // A name found free must still be free: another receiver may have taken it since.
        r = exists ? dos.Create(fileName, workFile) : dos.CreateNew(fileName, workFile);
    } else {
        r = dos.Open(fileName, omReadWrite, workFile);
        if (r == kDosOk) {
            int64_t at = 0;
            r = dos.Seek(workFile, writePosition, soStart, at);
            if (r != kDosOk) dos.Close(workFile);
        }
    }
    if (r != kDosOk) {
        workFile = kNoDosHandle;
        // Taken meanwhile, or held by another receiver: not this receiver's to write.
        if ((r == kDosAccessDenied && exists) || r == kDosFileExists) {
            refuse(kDosAccessDenied);
            return;
        }
        port.ReportError(r);
        ReleaseFileBuffer();
        return;
    }
    writeStart = writePosition;
    fileWasThere = exists;
    writtenUntrusted = false;
    fileOffset = start;
    bufferStart = start;
    lastOffset = start;
    bufferEnd = start + kFileBufferBytes;
    fileOpen = true;
}

void ZmodemProtocol::FinishWriting() {
    if (!fileOpen) return;
    FlushFileBuffer(fileOffset - bufferStart, false);
    if (writtenUntrusted) {
        DropUntrustedWrites();
    } else {
        DosFiles().SetFileTime(workFile, UnixToDosTime(offerTime));
    }
    DosFiles().Close(workFile);
    workFile = kNoDosHandle;
    ReleaseFileBuffer();
    fileOpen = false;
}

// The file goes back to the length it had where this transfer began writing (a file it
// created goes), so that a later recovery does not resume from bytes of no sender's. Done
// through the open handle while the file is still held: by its name it could be another
// file by now.
void ZmodemProtocol::DropUntrustedWrites() {
    DosFileServices& dos = DosFiles();
    if (writeStart == 0 && !fileWasThere) {
        dos.DeleteOpenFile(workFile, fileName);
        return;
    }
    int64_t at = 0;
    if (dos.Seek(workFile, writeStart, soStart, at) == kDosOk) dos.Truncate(workFile);
}

void ZmodemProtocol::WriteDataBlock() {
    if (!WriteFileBlock(dataBuffer, dataCount)) {
        const KeepStatus keep;
        SendCancel();
        return;
    }
    fileOffset += dataCount;
    bytesTransferred += dataCount;
    elapsedTicks = ElapsedTicks(transferTimer);
    if (dataCount > 0) fruitlessFrames = 0;
}

// A frame that takes the session no further (the same offer again, a header the receiver has
// answered already, a file offer or ZSINIT whose subpacket is bad): a peer that sends only
// such frames ends the session after as many as the data errors allowed: then it cancels,
// reports too many errors and answers true.
bool ZmodemProtocol::CountFruitlessOrGiveUp() {
    if (!CountOrGiveUp(fruitlessFrames, kZmodemErrorLimit)) return false;
    SetState(rzError);
    return true;
}

// A wait for the next header of the data that ran out or read a bad one: the position is
// asked for again while the retries last.
void ZmodemProtocol::DataWaitFailed() {
    CountError();
    if (handshakeRetryLimit >= blockErrors) {
        SetState(rzSendPos);
    } else {
        port.ReportError(scNoHandshake);
        SetState(rzError);
    }
}

// The answer to a position or header the receiver cannot use: the attention string,
// then ZRPOS with its own count, unless the errors are too many.
void ZmodemProtocol::AskForPositionAgain(bool withAttention) {
    if (!ErrorLimitReached()) {
        if (withAttention) SendAttention();
        SetState(rzSendPos);
    }
}

void ZmodemProtocol::StartReaskWait() {
    StartTimer(reaskTimer, reaskTicks);
    dataSinceReask = false;
}

bool ZmodemProtocol::ReaskDue() { return TimerExpired(reaskTimer); }

void ZmodemProtocol::Reask() {
    // What the header reader holds after seconds without a header is the remains of a lost
    // one: the answer must not be read as its end.
    reader.headerState = hsSeekPad;
    SendAttention();
    SetTxPosition(fileOffset);
    SendHexHeader(ZRPOS);
    repositionPending = true;
    reasked = true;
    const int32_t ceiling = ReaskCeiling(handshakeWait);
    reaskTicks = reaskTicks > ceiling / 2 ? ceiling : 2 * reaskTicks;
    StartReaskWait();
    SetState(rzWaitData);
}

// The data asked for began: a ZDATA at our position. Only the answer to a single request
// tells how long the line takes to answer: once a request went again, any answer after it
// may be to an earlier one, and the wait stays as long as it grew.
void ZmodemProtocol::ReaskAnswered() {
    if (repositionPending && !reasked) {
        const int32_t took = ElapsedTicks(answerTimer);
        if (took > slowestAnswer) slowestAnswer = took;
        const int32_t base = kReaskTicks + 2 * slowestAnswer;
        const int32_t ceiling = ReaskCeiling(handshakeWait);
        reaskTicks = base < ceiling ? base : ceiling;
    }
    reasked = false;
    StartReaskWait();
}

// Our ZFIN, and the wait for the sender's "OO": no longer than the handshake and transfer
// settings let any wait be, so that a short DHW= or DTT= shortens the end too.
void ZmodemProtocol::SendFinish() {
    SetTxPosition(fileOffset);
    SendHexHeader(ZFIN);
    int32_t wait = finishWait;
    if (handshakeWait < wait) wait = handshakeWait;
    if (transferTimeout < wait) wait = transferTimeout;
    StartTimer(replyTimer, wait);
}

namespace {

// What a sender may put on the line after our ZFIN: its "OO", its own hex ZFIN again, and
// flow control.
bool MayEndTheSendersSession(uint8_t c) {
    return c == 'O' || c == ZPAD || c == ZDLE || c == ZHEX || (c >= '0' && c <= '9') ||
           (c >= 'a' && c <= 'f') || c == '\r' || c == '\n' || c == 0x8A || c == kXon ||
           c == kXoff;
}

}  // namespace

// One character after our ZFIN: the second "O" ends the batch; a hex ZFIN again (its start,
// "*", ZDLE, "B", "08") says the sender missed ours, and is answered while the tries last.
// Anything else is the sender gone and what took the line after it speaking (a shell's
// prompt: the sender's "OO" can be lost as it exits), and ends the wait at once.
void ZmodemProtocol::TakeFinishChar(uint8_t c) {
    if ((c == 'O' && ++Program().zmodemOCount >= 2) || !MayEndTheSendersSession(c)) {
        SetState(rzCleanup);
        return;
    }
    static constexpr uint8_t kFinStart[] = {ZPAD, ZDLE, ZHEX, '0', '8'};
    if (c == kFinStart[finishMatch]) {
        ++finishMatch;
    } else {
        finishMatch = c == ZPAD ? 1 : 0;
    }
    if (finishMatch == sizeof kFinStart) {
        finishMatch = 0;
        if (++blockErrors < finishRetryLimit) SendFinish();
    }
}

// The subpacket of a ZFILE or a ZSINIT, and the wait for it.
void ZmodemProtocol::CollectFrameInfo() {
    if (InputWaiting()) {
        const ZmodemRead packet = ReadDataSubpacket(dataBuffer);
        // A subpacket longer than the buffer is as damaged as one with a bad check,
        // and its count runs past the buffer: nothing of it is read.
        if ((packet == zrBadCheck || packet == zrLongPacket) && offerInFile) {
            OfferInFileFailed();
        } else if (packet == zrBadCheck || packet == zrLongPacket) {
            if (!CountFruitlessOrGiveUp()) SetState(rzStart);
        } else if (IsFrameEnd(packet)) {
            SetState(zState == rzCollectFileInfo ? rzOpenFile : rzAckAttention);
        } else if (packet == zrCancel) {
            SetState(rzError);
        }
    } else if (TimerExpired(replyTimer) && offerInFile) {
        offerInFile = false;
        DataWaitFailed();
    } else if (TimerExpired(replyTimer)) {
        ++blockErrors;
        if (handshakeRetryLimit > blockErrors) {
            SendHexHeader(ZNAK);
            StartTimer(replyTimer, handshakeWait);
            if (zState == rzCollectAttention) {
                reader.headerState = hsSeekPad;
                SetState(rzWaitHeader);
            }
        } else {
            // The sender went silent in the middle of its file offer: the session
            // failed, and ending with the status word clear would report a batch
            // received that never came.
            port.ReportError(scTimeout);
            SetState(rzCleanup);
        }
    }
}

// A subpacket that cannot be taken: the sender is stopped and asked for the data again
// from what we hold, or, past the error limit, the file ends as garbage.
void ZmodemProtocol::AskForTheDataAgain() {
    if (blockErrors < kZmodemErrorLimit) {
        SendAttention();
        SetState(rzSendPos);
    } else {
        port.ReportError(scGarbage);
        SetState(rzError);
    }
}

// CRC-16: two subpackets taken as one (a lost ZDLE before the end of the first). The first
// is kept, the rest asked for again from where it ends, as after a bad check; true when it
// was so.
bool ZmodemProtocol::KeepFirstOfJoined() {
    const uint16_t first = FirstOfJoinedSubpackets(dataBuffer, dataCount);
    if (first >= dataCount) return false;
    dataCount = first;
    WriteDataBlock();
    if (Status() == 0) {
        port.ReportError(kReportedClass + scBadCheck);
        ++blockErrors;
        ++totalErrors;
        AskForTheDataAgain();
    } else {
        SetState(rzError);
    }
    forceStatus = true;
    dataCount = 0;
    reader.frameEndSeen = false;
    return true;
}

// A data subpacket that came whole (or damaged): written, answered as its frame end asks,
// or asked for again.
void ZmodemProtocol::TakeDataSubpacket(ZmodemRead packet) {
    const uint16_t kept = Status();
    // A subpacket that carries nothing is no progress: counted as an error,
    // so that a peer sending only those ends as one sending damaged ones.
    // An empty ZCRCE (a file that ends on a subpacket's edge) is counted
    // by the ZDATA that would have to follow it.
    const bool frameEnded = IsFrameEnd(packet);
    const bool carriesNothing = dataCount == 0 && frameEnded;
    const bool empty = carriesNothing && packet != zrCrcE;
    if (empty) {
        if (ErrorLimitReached()) {
            dataCount = 0;
            reader.frameEndSeen = false;
            return;
        }
    } else if (frameEnded) {
        // The wait for the next subpacket runs from this one.
        StartTimer(replyTimer, handshakeWait);
    }
    const uint16_t goodErrors = carriesNothing ? blockErrors : 0;
    if (!frameEnded) {  // a bad check or a subpacket too long
        AskForTheDataAgain();
    } else if (WriteDataBlock(); Status() != 0) {
        SetState(rzError);
    } else {
        blockErrors = goodErrors;
        AnswerFrameEnd(packet);
    }
    if (Status() == 0) Status() = kept;
    forceStatus = true;
    dataCount = 0;
    reader.frameEndSeen = false;
}

// A written subpacket's frame end: ZCRCW and ZCRCQ are acknowledged, ZCRCW and ZCRCE
// end the frame.
void ZmodemProtocol::AnswerFrameEnd(ZmodemRead frameEnd) {
    if (frameEnd == zrCrcW || frameEnd == zrCrcQ) {
        SetTxPosition(fileOffset);
        SendHexHeader(ZACK);
    }
    if (frameEnd == zrCrcW || frameEnd == zrCrcE) {
        reader.headerState = hsSeekPad;
        StartReaskWait();
        SetState(frameEnd == zrCrcW ? rzWaitData : rzWaitAfterFrame);
    }
}

// The subpackets of a ZDATA frame, each written as it completes, and the wait for them.
void ZmodemProtocol::CollectData() {
    if (InputWaiting()) {
        dataSinceReask = true;
        const ZmodemRead packet = ReadDataSubpacket(dataBuffer);
        if (IsFrameEnd(packet) && !crc32Active && KeepFirstOfJoined()) return;
        if (IsSubpacketEnd(packet)) {
            TakeDataSubpacket(packet);
        } else if (packet == zrCancel) {
            SetState(rzError);
        }
    } else if (ReaskDue() && !TimerExpired(replyTimer)) {
        // The line went quiet in the middle of a subpacket: its end was lost, and the sender
        // waits for an answer to what it thinks it sent.
        if (dataSinceReask) {
            StartTimer(reaskTimer, reaskTicks);
            dataSinceReask = false;
        } else {
            dataCount = 0;
            reader.frameEndSeen = false;
            reader.headerState = hsSeekPad;
            Reask();
        }
    } else if (TimerExpired(replyTimer)) {
        ++blockErrors;
        if (blockErrors < kZmodemErrorLimit) {
            SendAttention();
            CountError();
            SetState(rzSendPos);
        } else {
            // The sender stopped in the middle of its data once too often: ending with the
            // status word clear would show the aborted file as a transfer that went well.
            port.ReportError(scTimeout);
            SetState(rzError);
        }
    }
}

// The options of a ZFILE header, for the offer its subpacket makes.
void ZmodemProtocol::TakeOfferHeader() {
    conversionOption = reader.rxHeader[ZF0];
    transportOption = reader.rxHeader[ZF2];
    if (!overrideManagement) managementOption = reader.rxHeader[ZF1];
    if (managementOption == 0) managementOption = ZMPROT;
    dataCount = 0;
    reader.frameEndSeen = false;
}

// A ZFILE while a file is open: the sender did not hear our ZRPOS and offers the same file
// again, or it has given that file up and offers the next. Only the subpacket tells which.
void ZmodemProtocol::OfferInFile() {
    TakeOfferHeader();
    offerInFile = true;
    StartTimer(replyTimer, handshakeWait);
    SetState(rzCollectFileInfo);
}

// The subpacket of an offer made while a file is open was damaged or did not come: the
// position is asked for again, as for any frame that takes the file no further.
void ZmodemProtocol::OfferInFileFailed() {
    offerInFile = false;
    if (!ErrorLimitReached()) SetState(rzSendPos);
}

bool ZmodemProtocol::NewOfferInFile() {
    offerInFile = false;
    const std::string openName = fileName;
    const int64_t openSize = fileSize;
    const uint32_t openDate = fileDateTime;
    const int64_t openTime = offerTime;
    const int64_t openBytes = bytesTransferred;
    ExtractFileInfo();
    if (fileName == openName && fileSize == openSize) {
        fileDateTime = openDate;
        offerTime = openTime;
        bytesTransferred = openBytes;
        OfferInFileFailed();
        return false;
    }
    // Another file (a name or a size of its own): taking its data into the open file would
    // log that file received with another's bytes. The open file ends here, short of its end.
    fileName = openName;
    fileSize = openSize;
    fileDateTime = openDate;
    offerTime = openTime;
    bytesTransferred = openBytes;
    port.ReportError(scBadFilePosition);
    {
        const KeepStatus keep;
        FinishWriting();
    }
    logHook(*this, lkReceiveFail);
    Status() = 0;
    blockErrors = 0;
    ExtractFileInfo();
    return true;
}

// Whether a sender's resume request must be checked first: it writes into a file that is
// there, and one this run did not start may be anyone's. A file of no bytes has no part to
// match, so the existing-file rule decides for it. The receiver's own recover option is the
// local user's request and is taken as it is; under ZOV the sender's resume yields anyway.
bool ZmodemProtocol::ResumeNeedsCheck() {
    if (recoverFiles || overrideManagement || (conversionOption & ZCRESUM) != ZCRESUM) return false;
    for (const std::string& started : filesStarted) {
        if (started == fileName) return false;
    }
    DosFileServices& dos = DosFiles();
    DosHandle probe = kNoDosHandle;
    if (dos.Open(fileName, omRead, probe) != kDosOk) return false;
    int64_t localSize = 0;
    const uint16_t r = dos.FileSize(probe, localSize);
    dos.Close(probe);
    if (r != kDosOk || localSize >= fileSize) return false;  // no resume either way
    if (localSize == 0) {
        conversionOption = 0;
        return false;
    }
    prefixLength = localSize;
    return true;
}

// ZCRC with the length of the file held: the sender answers with its check of as many of
// its file's first bytes.
void ZmodemProtocol::AskForPrefixCheck() {
    FilePrefixCheck local;
    uint16_t error = 0;
    if (!local.Cover(fileName, prefixLength, error) || local.Covered() != prefixLength) {
        conversionOption = 0;
        OpenOfferedFile();
        return;
    }
    prefixCheck = local.Value();
    SetTxPosition(prefixLength);
    SendHexHeader(ZCRC);
    StartTimer(replyTimer, handshakeWait);
    reader.headerState = hsSeekPad;
    SetState(rzCheckPrefix);
}

// The resume goes ahead only on the sender's matching check; any other answer, or none
// after the handshake's tries, leaves the file to the existing-file rule.
void ZmodemProtocol::AwaitPrefixCheck(ZmodemRead got) {
    const bool gotHeader = got == zrHeader;
    if (gotHeader && reader.rxType == ZCRC) {
        if (RxPosition() != prefixCheck) conversionOption = 0;
        OpenOfferedFile();
    } else if ((gotHeader && reader.rxType == ZFILE) || got == zrBadCheck || got == zrTimeout) {
        // The offer again (our request was lost) or nothing readable: ask again while the
        // tries last.
        ++blockErrors;
        if (handshakeRetryLimit > blockErrors) {
            SetTxPosition(prefixLength);
            SendHexHeader(ZCRC);
            StartTimer(replyTimer, handshakeWait);
            reader.headerState = hsSeekPad;
        } else {
            blockErrors = 0;
            conversionOption = 0;
            OpenOfferedFile();
        }
    } else if (gotHeader) {
        conversionOption = 0;
        OpenOfferedFile();
    }
}

void ZmodemProtocol::OpenOfferedFile() {
    PrepareWriting();
    switch (ErrorBase(Status())) {
        case 0:
            if (writeStart == 0 && startOffset == 0) filesStarted.push_back(fileName);
            forceStatus = true;
            Program().zmodemFirstRpos = true;
            SetState(rzSendPos);
            break;
        case scFileDoesNotExist:
        case scCantOverwrite:
            inviteType = ZSKIP;
            logHook(*this, lkReceiveSkip);
            forceStatus = true;
            SetState(rzStart);
            break;
        default: {
            // The file cannot be created: the batch ends, and the log says which file failed
            // (the failure log deletes no ZMODEM file).
            {
                const KeepStatus keep;
                SendCancel();
                logHook(*this, lkReceiveFail);
            }
            SetState(rzError);
            break;
        }
    }
}

// The invitation: ZRINIT (or ZSKIP for a refused offer), after the protocol's delay.
void ZmodemProtocol::StartInvitation() {
    // A header or subpacket whose last check bytes were the first CANs of a cancel
    // comes back here damaged: their count goes on, so that the rest of the cancel
    // ends the session as the whole of it would.
    if (ErrorBase(Status()) != scBadCheck) reader.canCount = 0;
    txHeader[ZP0] = 0;
    txHeader[ZP1] = 0;
    txHeader[ZP2] = 0;
    txHeader[ZP3] = static_cast<uint8_t>(CANFDX | CANOVIO | CANBRK | CANFC32 |
                                         (escapeAllControls ? ESCCTL : 0));
    StartTimer(replyTimer, Program().protocolDelay);
    SetState(rzSendInvite);
    // A delay of 0 is no delay: the invitation goes in this step. A timer of 0 ticks
    // would wait for the next tick, and an idle step for the idle wait's end.
    if (Program().protocolDelay == 0) SendInvitation();
}

// The invitation once the delay is over.
void ZmodemProtocol::SendInvitation() {
    if (Program().protocolDelay == 0 || TimerExpired(replyTimer)) {
        InputWaiting();
        inviteInputEnd = reader.TakenCount() + reader.HeldCount() + port.InputCount();
        SendHexHeader(inviteType);
        if (inviteType == ZSKIP) inviteType = ZRINIT;
        reader.headerState = hsSeekPad;
        StartTimer(replyTimer, handshakeWait);
        SetState(rzWaitHeader);
    }
}

// A header between files: an offer, the attention string, the end of the batch, or one
// that takes the session no further.
void ZmodemProtocol::AnswerSessionHeader(ZmodemRead got) {
    if (got == zrHeader) {
        switch (reader.rxType) {
            case ZFILE:
                TakeOfferHeader();
                blockErrors = 0;
                SetState(rzCollectFileInfo);
                break;
            case ZSINIT:
                // The first one sets the attention string; one again only repeats it.
                if (attentionTaken && CountFruitlessOrGiveUp()) break;
                blockErrors = 0;
                dataCount = 0;
                reader.frameEndSeen = false;
                SetState(rzCollectAttention);
                break;
            case ZRQINIT:
                // One that was waiting before our invitation went out is answered by
                // it: a second invitation would have the sender offer its file twice.
                if (reader.TakenCount() <= inviteInputEnd) break;
                if (!CountFruitlessOrGiveUp()) SetState(rzStart);
                break;
            case ZEOF:
                // The sender repeats the end of the file just taken: our invitation
                // was lost. Each repeat would restart the wait, so invite again now.
                if (!CountFruitlessOrGiveUp()) SetState(rzStart);
                break;
            case ZFIN:
            case ZCOMPL:
                blockErrors = 0;
                SetState(rzSendFin);
                break;
            case ZFREECNT: {
                uint32_t freeBytes = 0;
                DosFiles().FreeSpace(freeBytes);
                for (int i = 0; i < 4; ++i)
                    txHeader[i] = static_cast<uint8_t>(freeBytes >> (8 * i));
                SendHexHeader(ZACK);
                break;
            }
            case ZCOMMAND:
                // Commands from the other side are never run.
                if (!CountFruitlessOrGiveUp()) SendHexHeader(ZNAK);
                break;
            default:
                CountFruitlessOrGiveUp();
                break;
        }
        if (zState == rzWaitHeader) StartTimer(replyTimer, handshakeWait);
    } else if (ReadFailed(got)) {
        ++blockErrors;
        if (handshakeRetryLimit > blockErrors) {
            SetState(rzStart);
        } else {
            port.ReportError(kReportedClass + scNoHandshake);
            SetState(rzCleanup);
        }
    }
}

// The ZSINIT subpacket taken: the attention string, answered with ZACK.
void ZmodemProtocol::TakeAttention() {
    // Only the bytes the ZSINIT subpacket carried: the rest of the buffer is old data.
    std::memset(attention, 0, sizeof attention);
    const size_t n = dataCount < sizeof attention ? dataCount : sizeof attention;
    std::memcpy(attention, dataBuffer, n);
    attentionTaken = true;
    SendHexHeader(ZACK);
    StartTimer(replyTimer, handshakeWait);
    SetState(rzWaitHeader);
}

// ZRPOS for the data from our position, and the wait for its answer.
void ZmodemProtocol::SendPosition() {
    SetTxPosition(fileOffset);
    SendHexHeader(ZRPOS);
    repositionPending = true;
    StartTimer(answerTimer, 0);
    StartReaskWait();
    // The answer gets its own time: without a fresh wait an expired one would send
    // the next ZRPOS at once, and the retries would all go in one burst.
    StartTimer(replyTimer, handshakeWait);
    bytesTransferred = fileOffset;
    if (Program().zmodemFirstRpos) {
        StartTimer(transferTimer, 1);
        Program().zmodemFirstRpos = false;
    }
    reader.headerState = hsSeekPad;
    SetState(rzWaitData);
}

// An offer whose subpacket came: what is decided about the file before anything is written.
void ZmodemProtocol::TakeOffer() {
    if (offerInFile) {
        if (!NewOfferInFile()) return;
    } else {
        ExtractFileInfo();
    }
    // The same file offered again before any of its data came (our answer lost, or a
    // peer that repeats it for ever) takes the session no further.
    if (fileName == lastOffered) {
        if (CountFruitlessOrGiveUp()) return;
    } else {
        fruitlessFrames = 0;
        lastOffered = fileName;
    }
    logHook(*this, lkReceiveStart);
    if (fileSize > Program().largestFile) {
        // Larger than any file the run takes: skipped before anything is written.
        inviteType = ZSKIP;
        port.ReportError(kReportedClass + scBadFileSize);
        logHook(*this, lkReceiveSkip);
        forceStatus = true;
        SetState(rzStart);
        return;
    }
    if (!acceptFileHook(*this)) {
        inviteType = ZSKIP;
        logHook(*this, lkReceiveSkip);
        Status() = scCantOverwrite;
        forceStatus = true;
        SetState(rzStart);
        return;
    }
    if (ResumeNeedsCheck()) {
        AskForPrefixCheck();
    } else {
        OpenOfferedFile();
    }
}

// The wait for the ZDATA at our position, and what else may come instead.
void ZmodemProtocol::AwaitData(ZmodemRead got) {
    if (IsHeader(got, ZDATA)) {
        if (remotePosition == fileOffset) {
            ReaskAnswered();
            repositionPending = false;
            dataCount = 0;
            reader.frameEndSeen = false;
            StartTimer(replyTimer, handshakeWait);
            SetState(rzCollectData);
        } else if (repositionPending) {
            // A frame the sender began before our ZRPOS reached it: asking again
            // would only make it start over once more, cutting short the frame it
            // sends for the first request. It still counts as an error.
            ErrorLimitReached();
        } else {
            AskForPositionAgain(true);
        }
    } else if (IsHeader(got, ZNAK)) {
        elapsedTicks = ElapsedTicks(transferTimer);
        AskForPositionAgain(false);
    } else if (IsHeader(got, ZFILE)) {
        OfferInFile();
    } else if (IsHeader(got, ZEOF)) {
        // After a frame that ended with ZCRCW: the display says the file ended, as after
        // any other frame, not how its last subpacket did.
        elapsedTicks = ElapsedTicks(transferTimer);
        Status() = scEndOfFile;
        ShowStatus(false, false);
        SetState(rzCheckEof);
    } else if (got == zrHeader) {
        AskForPositionAgain(true);
    } else if (got == zrBadCheck && repositionPending) {
        // A damaged header while the answer to our ZRPOS is on its way is most often
        // that answer's start cut off by the sender's going back for an earlier
        // request. Asking again at once would cut the next answer the same way, and
        // so on for every retry; the request goes again once the line has settled.
        // Such headers count as the errors of the data do (a line that damages one
        // subpacket in two damages headers too), not as the waits of the handshake.
        if (!ErrorLimitReached()) StartTimer(reaskTimer, kSettleTicks);
    } else if (ReadFailed(got)) {
        DataWaitFailed();
    } else if (ReaskDue()) {
        Reask();
    }
}

// After the last subpacket of a frame: the ZEOF that ends the file, or what came instead.
void ZmodemProtocol::AwaitEndOfFile(ZmodemRead got) {
    if (IsHeader(got, ZEOF)) {
        elapsedTicks = ElapsedTicks(transferTimer);
        Status() = scEndOfFile;
        ShowStatus(false, false);
        // The end is taken only where the data ends here too: a frame whose ZDATA
        // header was lost would otherwise pass as a complete file.
        SetState(rzCheckEof);
    } else if (IsHeader(got, ZFILE)) {
        OfferInFile();
    } else if (got == zrHeader) {
        AskForPositionAgain(true);
    } else if (ReadFailed(got)) {
        DataWaitFailed();
    } else if (ReaskDue()) {
        // The ZEOF that follows the last subpacket at once did not come.
        Reask();
    }
}

// A ZEOF: the file ends only where our data ends, and where the offer said it would.
void ZmodemProtocol::CheckEndOfFile() {
    if (fileOffset == remotePosition && fileSize > 0 && fileOffset != fileSize) {
        // The data ends elsewhere than the offer said. A sender's file keeps its
        // size while it is sent (ours fails one that does not), and another file's
        // data whose own offer, or whose end, was lost shows only so: it passes
        // every check and starts at our position 0. It is not the file offered, and
        // nothing it left is fit to resume from.
        port.ReportError(scBadFileSize);
        {
            const KeepStatus keep;
            SendCancel();
        }
        writtenUntrusted = true;
        SetState(rzError);
    } else if (fileOffset == remotePosition) {
        // The log gives the length the file has, not the size the offer claimed.
        fileSize = fileOffset;
        FinishWriting();
        if (Status() == scEndOfFile) {
            logHook(*this, lkReceiveOk);
            SetState(rzStart);
        } else {
            // The last of the data could not be written (a full disk, the largest
            // file reached): inviting the next file would tell the sender this one
            // arrived. The session ends as on any failed write.
            logHook(*this, lkReceiveFail);
            {
                const KeepStatus keep;
                SendCancel();
            }
            SetState(rzError);
        }
    } else if (remotePosition < fileOffset || remotePosition > Program().largestFile) {
        // The sender's file ends before what we hold, which no repositioning can
        // mend: some of it never came from the sender (a lost ZDLE made a frame end
        // and its CRC-16 data, and the next check could not see it). Nothing this
        // transfer wrote is fit to resume from. An end beyond the largest file we
        // can hold is no better.
        port.ReportError(scBadFilePosition);
        {
            const KeepStatus keep;
            SendCancel();
        }
        writtenUntrusted = true;
        SetState(rzError);
    } else if (repositionPending) {
        // The end of a stream sent before our ZRPOS arrived: the answer to that
        // ZRPOS is still to come, and a second one would cut it short.
        Status() = 0;
        SetState(rzWaitData);
    } else {
        SetState(rzSendPos);
    }
}

// The session failed: an open file is closed and logged failed, and what is left to send
// (the cancel) drains before the end.
void ZmodemProtocol::EndOnError() {
    if (fileOpen) {
        {
            const KeepStatus keep;
            FinishWriting();
        }
        logHook(*this, lkReceiveFail);
    }
    if (port.OutputCount() > 0) {
        StartTimer(replyTimer, transferTimeout);
        SetState(rzDrain);
    } else {
        SetState(rzCleanup);
    }
}

StepResult ZmodemProtocol::ReceiveStep() {
    // Common part.
    Status() = savedStatus;
    if (zState == rzWaitOO) {
        // Every file is closed and logged. What has arrived is looked at first, so that a
        // sender that hangs up right after its "OO" ends the batch as if it had stayed; one
        // that hangs up without it, or a user who gives up here, leaves the batch as it is.
        while (zState == rzWaitOO && InputWaiting()) TakeFinishChar(TakeChar());
        if (zState == rzWaitOO && port.AbortRequested()) {
            Status() = 0;
            SetState(rzCleanup);
        }
    } else if (Status() != scCancelRequested && Status() != scRemoteCancel &&
               (AttentionAborted() || CheckUserAbort())) {
        Status() = scCancelRequested;
        SetState(rzError);
    }
    if (forceStatus || TimerExpired(statusTimer)) {
        ShowStatus(false, false);
        StartTimer(statusTimer, statusInterval);
        forceStatus = false;
    }
    ZmodemRead got = zrPending;
    if (RowOf(kZmodemReceiveRows, rzStart, zState).waitsForHeader) {
        got = AwaitHeader();
        if (got == zrCancel) SetState(rzError);
    }
    const uint8_t stateAtAction = zState;
    switch (zState) {
        case rzStart: StartInvitation(); break;
        case rzSendInvite: SendInvitation(); break;
        case rzWaitHeader: AnswerSessionHeader(got); break;
        case rzCollectFileInfo:
        case rzCollectAttention: CollectFrameInfo(); break;
        case rzAckAttention: TakeAttention(); break;
        case rzSendPos: SendPosition(); break;
        case rzOpenFile: TakeOffer(); break;
        case rzCheckPrefix: AwaitPrefixCheck(got); break;
        case rzWaitData: AwaitData(got); break;
        case rzCollectData: CollectData(); break;
        case rzWaitAfterFrame: AwaitEndOfFile(got); break;
        case rzCheckEof: CheckEndOfFile(); break;
        case rzSendFin:
            SendFinish();
            Program().zmodemOCount = 0;
            finishMatch = 0;
            SetState(rzWaitOO);
            break;
        case rzWaitOO:
            if (InputWaiting()) TakeFinishChar(TakeChar());
            // Other bytes do not hold the end of the batch, and the ZFIN is not sent again
            // unasked: the sender is gone, or has had its answer, and what follows our end
            // on the line is most often a shell, which would run the header as a command.
            if (zState == rzWaitOO && TimerExpired(replyTimer)) SetState(rzCleanup);
            break;
        case rzError: EndOnError(); break;
        case rzDrain:
            if (port.OutputCount() <= 1 || TimerExpired(replyTimer)) SetState(rzCleanup);
            break;
        case rzCleanup:
            EndStatus();
            DropInput();
            if (port.record != nullptr) port.record->protocolActive = false;
            SetState(rzDone);
            break;
        case rzDone:
            break;
    }

    const StepResult result =
        StepResultOf(RowOf(kZmodemReceiveRows, rzStart, zState), stateAtAction != zState);
    if (reader.headerState == hsDone) reader.headerState = hsSeekPad;
    savedStatus = Status();
    return result;
}

}  // namespace qmx
