#include "protocol/transfer_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "common/text_helpers.h"
#include "platform/dos_files.h"
#include "platform/host_name_bytes.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/batch_header.h"
#include "protocol/protocol_object.h"

namespace qmx {

namespace {

// Tries of the rename rule before an incoming file is refused as existing: "$EADME.TXT",
// then "$1ADME.TXT" .. "$999ME.TXT".
constexpr unsigned kRenameTries = 1000;
// Looks and creates of one incoming file before a name that keeps being taken by another
// receiver between the two is given up.
constexpr unsigned kCreateTries = 3;

bool IsSeparator(char c) { return c == '\\' || c == ':'; }

// A name the probe can open (or that exists but cannot be read) is taken.
bool NameTaken(std::string_view path) {
    DosHandle probe = kNoDosHandle;
    const uint16_t r = DosFiles().Open(path, omRead, probe);
    if (r == kDosOk) DosFiles().Close(probe);
    return r != kDosFileNotFound;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

std::string ConfinedRelativePath(std::string_view path) {
    const size_t colon = path.rfind(':');
    if (colon != std::string_view::npos) path.remove_prefix(colon + 1);
    std::string result;
    while (!path.empty()) {
        const size_t end = std::min(path.find('\\'), path.size());
        const std::string_view part = path.substr(0, end);
        path.remove_prefix(std::min(end + 1, path.size()));
        if (part.empty() || part == "." || part == "..") continue;
        if (!result.empty()) result += '\\';
        result += part;
    }
    return result;
}

NameParts SplitFileName(std::string_view path) {
    NameParts parts;
    size_t dirEnd = 0;
    for (size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            dirEnd = i;
            break;
        }
    }
    parts.directory = FirstChars(path.substr(0, dirEnd), 67);
    const std::string_view rest = path.substr(dirEnd);
    const size_t dot = rest.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
    parts.name = FirstChars(base, 8);
    if (dot != std::string_view::npos) parts.extension = FirstChars(rest.substr(dot), 4);
    return parts;
}

void ProtocolObject::SetSearchMask(std::string_view mask) {
    searchMask = FirstChars(mask, kFileNameMax);
}

void ProtocolObject::SetDestDirectory(std::string_view dir) {
    destDirectory = FirstChars(UpperCaseString(std::string(dir)), kDestDirectoryMax);
}

void ProtocolObject::SetReceiveName(std::string_view name) {
    fileName = FirstChars(AddBackslash(destDirectory) + FirstChars(name, kFileNameMax),
                   kFileNameMax);
}

namespace {

// A header's name as it is kept and shown: at most 254 bytes up to its zero byte, "/" made
// "\", control characters made "_" (the name reaches the log line and the screen as it
// stands: a CR LF in it would add a line of the peer's choosing to the log the calling
// program reads), upper case unless `hostNames`, cut to what a name may hold.
std::string IncomingName(std::string_view headerName, bool hostNames) {
    headerName = headerName.substr(0, std::min(headerName.size(), kHeaderNameMax));
    headerName = headerName.substr(0, std::min(headerName.find('\0'), headerName.size()));
    std::string name(headerName);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    // A host name's "\\" and ":" are its own bytes, not a separator and a drive.
    if (hostNames && Program().hostNameBytes) name = EngineFormOfHostName(name);
    std::replace(name.begin(), name.end(), '/', '\\');
    const size_t nameMax = hostNames ? kHostNameMax : kFileNameMax;
    return hostNames ? FirstChars(name, nameMax) : FirstChars(UpperCaseString(name), nameMax);
}

}  // namespace

bool ProtocolObject::IncomingNameRefused(std::string_view headerName, std::string& shown) const {
    const std::string prefix = AddBackslash(destDirectory);
    if (fileName.size() > prefix.size()) return false;
    shown = FirstChars(prefix + IncomingName(headerName, (options & opHostNames) != 0),
                       (options & opHostNames) != 0 ? kHostNameMax : kFileNameMax);
    return true;
}

// The peer chooses this name, so whatever it holds it stays inside destDirectory: the kept
// path is made relative and free of "..", and confined again after the cut to 79, which
// could otherwise leave a trailing ".."; control characters become "_".
void ProtocolObject::SetIncomingFileName(std::string_view headerName) {
    headerName = headerName.substr(0, std::min(headerName.size(), kHeaderNameMax));
    headerName = headerName.substr(0, std::min(headerName.find('\0'), headerName.size()));
    offeredName.assign(headerName);
    const bool hostNames = (options & opHostNames) != 0;
    const size_t nameMax = hostNames ? kHostNameMax : kFileNameMax;
    std::string name = IncomingName(headerName, hostNames);

    const std::string prefix = AddBackslash(destDirectory);
    std::string relative;
    if ((options & opKeepPathIn) != 0) {
        relative = ConfinedRelativePath(name);
    } else {
        // JustFilename keeps 64 characters, the DOS screen's width for a name.
        const size_t last = name.find_last_of(hostNames ? "\\" : "\\:");
        relative = ConfinedRelativePath(hostNames ? name.substr(last == std::string::npos ? 0 : last + 1)
                                                  : JustFilename(name));
    }
    const size_t room = prefix.size() < nameMax ? nameMax - prefix.size() : 0;
    if (relative.size() > room) relative = ConfinedRelativePath(relative.substr(0, room));
    fileName = prefix + relative;
}

std::string ProtocolObject::LocalName(const std::string& name) const {
    return (options & opHostNames) != 0 ? name : UpperCaseString(name);
}

std::string ProtocolObject::HeaderNameFor(const std::string& path) const {
    const bool fullPath = (options & opFullPathOut) != 0;
    if ((options & opHostNames) == 0) return HeaderFormOfName(fullPath ? path : JustFilename(path));
    const size_t last = path.find_last_of('/');
    const std::string sent = fullPath || last == std::string::npos ? path : path.substr(last + 1);
    return Program().hostNameBytes ? HostBytesOfEngineName(sent) : sent;
}

// ---------------------------------------------------------------------------------------
// Files to send

bool NextFileByMask(ProtocolObject& p, std::string& name) {
    Program().status = scOk;
    if (p.searchMask.empty()) {
        p.port.ReportError(scNoSearchMask);
        return false;
    }
    uint16_t r;
    if (p.findFirstPending) {
        r = DosFiles().FindFirst(p.searchMask, kSendSearchAttributes, p.searchRec);
        if (r == kDosNoMoreFiles) {
            p.port.ReportError(scNoMatchingFiles);
            name.clear();
            return false;
        }
        p.findFirstPending = false;
    } else {
        r = DosFiles().FindNext(p.searchRec);
    }
    if (r != kDosOk) {
        // A continued search that finds no more is the normal end of the batch.
        if (r == kDosPathNotFound) p.port.ReportError(scDirNotFound);
        name.clear();
        return false;
    }
    name = FirstChars(AddBackslash(JustPathname(p.searchMask)) + p.searchRec.name, kFileNameMax);
    return true;
}

bool NextFileFromList(ProtocolObject& p, std::string& name) {
    Program().status = scOk;
    const FileList* list = p.fileList;
    const uint32_t capacity = list != nullptr && list->text != nullptr ? list->capacity : 0;
    // Positions are 1-based; a position outside the buffer reads as no end marker.
    auto at = [&](uint32_t pos) { return pos >= 1 && pos <= capacity ? list->text[pos - 1] : 1; };

    uint32_t index = p.fileListIndex;
    if (at(index) == 0) {
        name.clear();
        return false;
    }
    // Step over the ";" that ended the previous name. At position 1 there is no previous
    // name, but a list that begins with ";" would otherwise give the same empty name at
    // every call and never end.
    if (index != 1 || at(1) == ';') ++index;

    const uint32_t last = std::min<uint32_t>(index + kFileListScan - 1, 65535);
    for (uint32_t i = index; i <= last; ++i) {
        const char c = at(i);
        if (c == ';' || c == 0) {
            name = FirstChars(std::string_view(list->text + index - 1, i - index), kFileNameMax);
            p.fileListIndex = static_cast<uint16_t>(i);
            return true;
        }
    }
    p.port.ReportError(scNoEndOfList);
    name.clear();
    return false;
}

void ProtocolObject::AllocFileList(FileList*& list, uint16_t size) {
    Program().status = scOk;
    list = nullptr;
    FileList* made = nullptr;
    if (!GetMemChecked(made, sizeof(FileList))) {
        port.ReportError(scInsufficientMemory);
        return;
    }
    made = new (made) FileList;
    if (!GetMemChecked(made->text, size)) {
        FreeMemChecked(made, sizeof(FileList));
        port.ReportError(scInsufficientMemory);
        return;
    }
    std::memset(made->text, 0, size);
    made->capacity = size;
    list = made;
}

void ProtocolObject::FreeFileList(FileList*& list, [[maybe_unused]] uint16_t size) {
    if (list == nullptr) return;
    if (fileList == list) fileList = nullptr;
    // Released with the size it was obtained with, whatever the caller says.
    FreeMemChecked(list->text, list->capacity);
    FreeMemChecked(list, sizeof(FileList));
}

void ProtocolObject::AddFileToList(FileList* list, std::string_view name) {
    name = name.substr(0, std::min(name.size(), kFileNameMax));
    Program().status = scOk;
    const size_t capacity = list != nullptr && list->text != nullptr ? list->capacity : 0;
    const char* end =
        capacity != 0 ? static_cast<const char*>(std::memchr(list->text, 0, capacity)) : nullptr;
    if (end == nullptr) {
        port.ReportError(scNoEndOfList);
        return;
    }
    size_t at = static_cast<size_t>(end - list->text);  // 0-based position of the marker
    const size_t need = name.size() + (at != 0 ? 1 : 0) + 1;
    if (at + need > capacity) {
        port.ReportError(kReportedClass + scInsufficientMemory);
        return;
    }
    if (at != 0) list->text[at++] = ';';
    std::memcpy(list->text + at, name.data(), name.size());
    list->text[at + name.size()] = 0;
}

// ---------------------------------------------------------------------------------------
// The file buffer

void ProtocolObject::ReleaseFileBuffer() { FreeMemChecked(workBuffer, kFileBufferBytes); }

void ProtocolObject::PrepareReading() {
    Program().status = scOk;
    if (fileOpen) return;
    if (fileName.empty()) {
        port.ReportError(scFileNotFound);
        return;
    }
    if (workBuffer == nullptr && !GetMemChecked(workBuffer, kFileBufferBytes)) {
        port.ReportError(scInsufficientMemory);
        return;
    }
    uint16_t r = DosFiles().Open(fileName, omRead, workFile);
    if (r == kDosOk) {
        r = DosFiles().FileSize(workFile, fileSize);
        if (r != kDosOk) DosFiles().Close(workFile);
    }
    if (r != kDosOk) {
        workFile = kNoDosHandle;
        port.ReportError(r);
        ReleaseFileBuffer();
        return;
    }
    ShowStatus(false, false);
    DosFiles().GetFileTime(workFile, fileDateTime);
    bufferStart = 0;
    bufferEnd = 0;
    lastOffset = 0;
    endInBuffer = false;
    fileOpen = true;
}

bool ProtocolObject::ReadFileBlock(uint8_t* block, uint16_t& size) {
    Program().status = scOk;
    if (!fileOpen || size > kFileBufferBytes) {
        port.ReportError(fileOpen ? scProgrammingError : scFileNotOpen);
        size = 0;
        return true;
    }
    if (fileOffset > bufferEnd) bufferEnd = fileOffset;
    if (fileOffset < lastOffset) bufferEnd = fileOffset;  // went back: refill from there

    if (fileOffset + size > bufferEnd) {
        // Keep the tail of the buffer that is file data. Once the end is in the buffer, the
        // fill after it is not: keeping it would send fill characters as part of the file
        // when a block straddles the buffer's end (a resumed file read from an odd offset).
        const int64_t dataEnd = endInBuffer && endOffset < bufferEnd ? endOffset : bufferEnd;
        const int64_t keep = std::max<int64_t>(dataEnd - fileOffset, 0);
        if (keep > 0) std::memmove(workBuffer, workBuffer + (fileOffset - bufferStart), keep);
        const uint32_t want = kFileBufferBytes - static_cast<uint32_t>(keep);
        uint32_t got = 0;
        int64_t position = 0;
        uint16_t r = DosFiles().Seek(workFile, fileOffset + keep, soStart, position);
        if (r == kDosOk) r = DosFiles().Read(workFile, workBuffer + keep, want, got);
        if (r != kDosOk) {
            port.ReportError(r);
            size = 0;
            return true;
        }
        bufferStart = fileOffset;
        bufferEnd = fileOffset + kFileBufferBytes;
        if (got < want) {
            std::memset(workBuffer + keep + got, Program().blockFillChar, want - got);
            endOffset = bufferStart + keep + got;
            endInBuffer = true;
            // The file ends before the size it had when it was opened (it was cut short
            // while it was sent): a read failure, so the file is not logged as sent whole
            // with the size the other side was told.
            if (endOffset < fileSize) {
                port.ReportError(scDeviceReadError);
                size = 0;
                return true;
            }
        } else {
            endInBuffer = false;
        }
    }
    std::memcpy(block, workBuffer + (fileOffset - bufferStart), size);
    lastOffset = fileOffset;
    if (endInBuffer && fileOffset + size >= endOffset) {
        size = static_cast<uint16_t>(std::max<int64_t>(endOffset - fileOffset, 0));
        return true;
    }
    return false;
}

void ProtocolObject::FinishReading() {
    if (!fileOpen) return;
    DosFiles().Close(workFile);
    workFile = kNoDosHandle;
    ReleaseFileBuffer();
    fileOpen = false;
}

// ---------------------------------------------------------------------------------------
// The received file

bool ProtocolObject::BatchFull() {
    if (++filesOffered <= kBatchFileLimit) return false;
    port.ReportError(kReportedClass + scTableFull);
    return true;
}

void ProtocolObject::PrepareWriting() {
    if (workBuffer == nullptr && !GetMemChecked(workBuffer, kFileBufferBytes)) {
        port.ReportError(scInsufficientMemory);
        return;
    }
    auto cleanUp = [this] {
        if (workFile != kNoDosHandle) DosFiles().Close(workFile);
        workFile = kNoDosHandle;
        ReleaseFileBuffer();
    };
    if (BatchFull()) {
        cleanUp();
        return;
    }

    // The rule is applied to what the look finds; another receiver may take the name
    // between the look and the create, and then the rule decides again on what is there.
    const std::string offered = fileName;
    for (unsigned attempt = 1;; ++attempt) {
        fileName = offered;
        DosHandle probe = kNoDosHandle;
        const uint16_t r = DosFiles().Open(fileName, omRead, probe);
        // A name that exists but cannot be opened (a link, a FIFO, a directory, a file
        // another receiver is writing) is taken all the same: the rename rule goes round
        // it, the other rules refuse it with its reason. A name of nothing (the directory
        // itself) is no name to go round.
        const bool taken = r == kDosOk || (r == kDosAccessDenied && existingFileRule == efRename &&
                                           !SplitFileName(fileName).name.empty());
        if (!taken && r != kDosFileNotFound) {
            port.ReportError(r);
            cleanUp();
            return;
        }
        if (r == kDosOk) DosFiles().Close(probe);
        if (r == kDosOk && existingFileRule == efReject) {
            port.ReportError(kReportedClass + scFileExists);
            cleanUp();
            return;
        }

        if (taken && existingFileRule == efRename) {
            // The "$" name is tested too: taking it blindly would overwrite an earlier
            // received or the user's own file of that name.
            const NameParts parts = SplitFileName(fileName);
            bool renamed = false;
            for (unsigned n = 0; n < kRenameTries && !renamed; ++n) {
                std::string base = parts.name;
                if (n == 0) {
                    if (!base.empty()) base[0] = '$';
                } else {
                    const std::string mark = "$" + std::to_string(n);
                    base = mark + (base.size() > mark.size() ? base.substr(mark.size()) : "");
                }
                const std::string candidate =
                    FirstChars(parts.directory + base + parts.extension, kFileNameMax);
                if (!NameTaken(candidate)) {
                    fileName = candidate;
                    renamed = true;
                }
            }
            if (!renamed) {
                port.ReportError(kReportedClass + scFileExists);
                cleanUp();
                return;
            }
            port.ReportError(kReportedClass + scFileRenamed);
        }

        ShowStatus(false, false);  // shows the rename
        Program().status = scOk;

        // Only a file the rule lets go is emptied; a name found free must still be free.
        const bool replace = r == kDosOk && existingFileRule != efRename;
        const uint16_t created = replace ? DosFiles().Create(fileName, workFile)
                                         : DosFiles().CreateNew(fileName, workFile);
        if (created == kDosOk) break;
        workFile = kNoDosHandle;
        if (created != kDosFileExists || attempt == kCreateTries) {
            port.ReportError(created == kDosFileExists ? kReportedClass + scFileExists : created);
            cleanUp();
            return;
        }
    }
    bufferStart = 0;
    lastOffset = 0;
    bufferEnd = kFileBufferBytes;
    fileOpen = true;
}

bool ProtocolObject::FlushFileBuffer(int64_t count, bool hold) {
    if (count <= 0) return true;
    uint32_t written = 0;
    if (hold) port.SetRts(false);
    const uint16_t r =
        DosFiles().Write(workFile, workBuffer, static_cast<uint32_t>(count), written);
    if (hold) port.SetRts(true);
    if (r != kDosOk) {
        port.ReportError(r);
        return false;
    }
    if (written < static_cast<uint32_t>(count)) {
        port.ReportError(scDiskFull);
        return false;
    }
    return true;
}

bool ProtocolObject::WriteFileBlock(const uint8_t* block, uint16_t size) {
    Program().status = scOk;
    if (!fileOpen) {
        port.ReportError(scFileNotOpen);
        return false;
    }
    // The data goes to workBuffer at fileOffset - bufferStart: a block larger than the
    // buffer, or a forward position the buffer cannot reach, would write outside it.
    if (size > kFileBufferBytes ||
        (fileOffset >= lastOffset && (fileOffset < bufferStart || fileOffset > bufferEnd))) {
        port.ReportError(scProgrammingError);
        return false;
    }
    const bool hold = (options & opHoldDuringWrite) != 0;
    if (fileOffset < lastOffset) {
        // The protocol went back to resend data: keep what lies before the new position.
        int64_t position = 0;
        if (fileOffset > bufferStart) {
            const uint16_t r = DosFiles().Seek(workFile, bufferStart, soStart, position);
            if (r != kDosOk) {
                port.ReportError(r);
                return false;
            }
            if (!FlushFileBuffer(fileOffset - bufferStart, hold)) return false;
        }
        bufferStart = fileOffset;
        bufferEnd = fileOffset + kFileBufferBytes;
        lastOffset = fileOffset;
        const uint16_t r = DosFiles().Seek(workFile, fileOffset, soStart, position);
        if (r != kDosOk) {
            port.ReportError(r);
            return false;
        }
    } else if (fileOffset + size > bufferEnd) {
        if (!FlushFileBuffer(fileOffset - bufferStart, hold)) return false;
        bufferStart = fileOffset;
        bufferEnd = fileOffset + kFileBufferBytes;
        lastOffset = fileOffset;
    }
    std::memcpy(workBuffer + (fileOffset - bufferStart), block, size);
    lastOffset += size;
    return true;
}

void ProtocolObject::FinishWriting() {
    if (!fileOpen) return;
    const int64_t count = std::clamp<int64_t>(fileOffset - bufferStart, 0, kFileBufferBytes);
    FlushFileBuffer(count, false);
    DosFiles().FileSize(workFile, fileSize);
    DosFiles().GetFileTime(workFile, fileDateTime);
    DosFiles().Close(workFile);
    workFile = kNoDosHandle;
    ReleaseFileBuffer();
    fileOpen = false;
}

void ProtocolObject::DiscardReceivedFile() {
    if (!fileOpen) return;
    DosFiles().DeleteOpenFile(workFile, fileName);
    bufferStart = fileOffset;
}

// ---------------------------------------------------------------------------------------
// The file check for ZMODEM's file comparison

uint32_t ProtocolObject::FileCrc32(std::string_view name, uint32_t limit) {
    Program().status = scOk;
    if (limit == 0) limit = UINT32_MAX;  // the whole file: none the run sends is longer
    uint8_t* buffer = nullptr;
    if (!GetMemChecked(buffer, kFileBufferBytes)) {
        port.ReportError(kReportedClass + scInsufficientMemory);
        return blockCheck;
    }
    DosHandle file = kNoDosHandle;
    const uint16_t r = DosFiles().Open(name, omRead, file);
    if (r != kDosOk) {
        port.ReportError(static_cast<uint16_t>(kReportedClass + r));
        FreeMemChecked(buffer, kFileBufferBytes);
        return blockCheck;
    }
    blockCheck = 0xFFFFFFFFu;
    uint64_t total = 0;
    for (;;) {
        uint32_t got = 0;
        if (DosFiles().Read(file, buffer, kFileBufferBytes, got) != kDosOk) break;
        total += got;
        if (total > limit) got -= static_cast<uint32_t>(total - limit);
        for (uint32_t i = 0; i < got; ++i) UpdateBlockCheck(buffer[i]);
        if (got == 0 || total >= limit) break;
    }
    DosFiles().Close(file);
    FreeMemChecked(buffer, kFileBufferBytes);
    return blockCheck;
}

}  // namespace qmx
