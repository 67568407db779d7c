// YMODEM: a batch of files, each announced by a header block (block number 0) with its name,
// size and date, its data then sent by the XMODEM machines; an empty header ends the batch.
// The G variant streams as XMODEM G does.
//
// The YMODEM machines wrap the XMODEM ones (ymodem_states.h: their states and tables); while
// a file's data flow (ysSendFile, ysReceiveFile) a YMODEM step runs one XMODEM step.
//
// Header block data: the name (lower case, "/" for "\"), a zero byte, the size in decimal,
// and when the file has a date a blank and 12 octal digits of seconds since 1970; zero bytes
// to the end. 128 bytes unless that does not hold it, then 1024.
#pragma once

#include <cstdint>
#include <string>

#include "xymodem/xmodem.h"
#include "xymodem/ymodem_states.h"

namespace qmx {

constexpr uint16_t kHeaderBufferBytes = 1029;

class YmodemProtocol : public XmodemProtocol {
public:
    // The XMODEM constructor with the same arguments, then the header buffer. Null
    // when that cannot be had (status 8, reported through the port).
    static YmodemProtocol* Init(PortObject& port, bool use1K, bool useG);
    // 0: releases the header buffer, then what the base holds.
    ~YmodemProtocol() override;

    // ---- the virtual operations ----
    void PrepareTransmit() override;
    StepResult TransmitStep() override;
    void PrepareReceive() override;
    StepResult ReceiveStep() override;
    uint8_t FirstBlockNumber() override { return 1; }  // 12: the header is block 0

    // Puts the header of the file `fileName` was opened from (size `fileSize`, date
    // `fileDateTime`) into headerBuffer, with `headerName` as the name, and sets the block
    // length to the size it needs.
    void BuildHeader(const std::string& headerName);
    // Reads the header data at the front of headerBuffer into fileName (confined to
    // destDirectory), fileSize, declaredSize and declaredTime. True for the empty header
    // that ends the batch.
    bool ParseHeader();
    // A file received whole is cut to the size its header declared (the padding of its last
    // block goes) and given the header's date before it is closed, through its open handle:
    // by its name it could be another file by then.
    void FinishWriting() override;
    void FinishReceivedFile();

    // ---- fields YMODEM adds ----
    uint8_t yState = ysDone;
    std::string nextName;          // transmitter: the name the next-file hook gave
    int64_t declaredSize = 0;      // transmitter: the real size; receiver: from the header
    bool headerSent = false;       // transmitter: the batch must be closed
    uint8_t* headerBuffer = nullptr;
    int64_t declaredTime = 0;      // receiver: seconds since 1970 from the header, 0 = none

private:
    YmodemProtocol(PortObject& port, bool use1K, bool useG);
    void SetYState(uint8_t state);
    // Adds 1 to blockErrors and totalErrors; true (with `code` in a status word that held
    // no error) when that makes the errors too many.
    bool CountErrorFatal(uint16_t code);
    StepResult RunTransmitState();
    // The transmitter's states with more to do than a few lines (RunTransmitState).
    void OfferNextFile();       // ysNextFile: the next file opened and its header built
    void AwaitHeaderReply();    // ysHeaderReply
    void StartFileData();       // ysStartFile: the XMODEM transmitter set up for the data
    void CloseBatch();          // ysFinish: the closing block, or a cancel after a failure
    void AwaitBatchEndReply();  // ysBatchEndReply
    // The empty header block 0 that closes the batch.
    void SendBatchEnd();
    // The transmitter's end: the status display closed, the protocol no longer active.
    void EndBatch();
    StepResult RunReceiveState();
    // The receiver's (RunReceiveState).
    void StartHeader();         // ysStartHeader: a header awaited, after the protocol delay
    void SendStartChar();       // ysSendStartChar
    void AwaitHeaderStart();    // ysWaitForHeaderStart
    void CollectHeaderStep();   // ysCollectHeader
    void CheckHeaderStep();     // ysCheckHeader: the file to come, or the end of the batch
};

}  // namespace qmx
