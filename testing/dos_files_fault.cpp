/*
 * Puts a counting and failing layer in front of the DOS file services in next_. A call that has a
 * DosCall kind goes through Count first, which numbers it and answers either an armed code or
 * kDosOk; apart from Close, an armed code returns before next_ is reached. Vanished files are kept
 * as host paths, which Open and the deletes check and the searches filter out. Faults may be armed
 * in the middle of a run, since their positions are taken from the counts reached so far.
 */
#include "testing/dos_files_fault.h"

namespace qmx {

void DosFaultShim::FailNth(DosCall call, uint32_t nth, uint16_t code) {
    const size_t kind = static_cast<size_t>(call);
    // Stored as an absolute call number: after 4 opens, nth 2 becomes 6 and the sixth open fails.
    // An nth of 0 stores 0, which takes back a fault armed earlier for that kind.
    armed_[kind] = Armed{nth == 0 ? 0 : calls_[kind] + nth, code};
}

void DosFaultShim::ShortWriteNth(uint32_t nth, uint32_t bytes) {
    // Uses the same numbering as FailNth for writes, so failed writes count too. Count runs first:
    // if both are armed for one write, the failure wins and nothing is stored.
    shortWriteAt_ = nth == 0 ? 0 : calls_[static_cast<size_t>(DosCall::Write)] + nth;
    shortWriteBytes_ = bytes;
}

void DosFaultShim::Vanish(std::string_view dosPath) {
    std::string host;
    bool exists = false;
    // A path that MapDosPath does not accept is dropped without notice, as there is no result to
    // report it by.
    if (MapDosPath(dosPath, host, exists) == kDosOk) vanished_.insert(host);
}

void DosFaultShim::SetFreeSpace(uint32_t bytes) {
    fixedFreeSpace_ = true;
    freeSpace_ = bytes;
}

void DosFaultShim::SetCurrentDateTime(uint32_t packed) {
    fixedDateTime_ = true;
    dateTime_ = packed;
}

void DosFaultShim::Disarm() {
    // The call counts are left running, so Calls still covers the whole life of the shim and a
    // later FailNth counts on from there.
    armed_ = {};
    shortWriteAt_ = 0;
    vanished_.clear();
    fixedFreeSpace_ = false;
    fixedDateTime_ = false;
}

uint16_t DosFaultShim::Count(DosCall call) {
    const size_t kind = static_cast<size_t>(call);
    // Incremented before the comparison, so the first call is number 1 and 0 is free to mean that
    // nothing is armed.
    const uint32_t number = ++calls_[kind];
    Armed& armed = armed_[kind];
    if (armed.atCall != 0 && armed.atCall == number) {
        // The fault fires once; a caller that retries gets through to next_.
        armed.atCall = 0;
        return armed.code;
    }
    return kDosOk;
}

bool DosFaultShim::Vanished(std::string_view dosPath) const {
    if (vanished_.empty()) return false;
    std::string host;
    bool exists = false;
    return MapDosPath(dosPath, host, exists) == kDosOk && vanished_.count(host) != 0;
}

void DosFaultShim::DropVanished(DosSearchRec& rec) const {
    if (vanished_.empty()) return;
    std::vector<std::string>& pending = rec.pending;
    std::erase_if(pending, [&](const std::string& name) {
        // The root is joined without a second slash: "//NAME" would not match the "/NAME" form of
        // a host path in vanished_.
        const std::string host =
            rec.hostDirectory == "/" ? "/" + name : rec.hostDirectory + "/" + name;
        return vanished_.count(host) != 0;
    });
}

uint16_t DosFaultShim::FindFirst(std::string_view mask, uint8_t attributes, DosSearchRec& rec) {
    if (uint16_t code = Count(DosCall::FindFirst)) return code;
    uint16_t result = next_.FindFirst(mask, attributes, rec);
    if (result != kDosOk || vanished_.empty()) return result;
    // next_ has already put its first match in rec.name, so filtering the pending names does not
    // cover it. They are filtered first, so that the step past a vanished first match cannot land
    // on another vanished one. If A and B match and A is vanished, the step gives B.
    DropVanished(rec);
    const std::string first =
        rec.hostDirectory == "/" ? "/" + rec.name : rec.hostDirectory + "/" + rec.name;
    // Goes to next_ directly, so this hidden step is not counted as a FindNext and cannot set off
    // a fault armed for one.
    if (vanished_.count(first) != 0) result = next_.FindNext(rec);
    return result;
}

uint16_t DosFaultShim::FindNext(DosSearchRec& rec) {
    if (uint16_t code = Count(DosCall::FindNext)) return code;
    // Filtered again at each step, so a file that vanishes after FindFirst is still left out of
    // the rest of the search.
    DropVanished(rec);
    return next_.FindNext(rec);
}

uint16_t DosFaultShim::Open(std::string_view path, DosOpenMode mode, DosHandle& handle) {
    // Cleared before the count, so a failed open never leaves an old handle value with the caller.
    handle = kNoDosHandle;
    if (uint16_t code = Count(DosCall::Open)) return code;
    if (Vanished(path)) return kDosFileNotFound;
    return next_.Open(path, mode, handle);
}

uint16_t DosFaultShim::Create(std::string_view path, DosHandle& handle) {
    handle = kNoDosHandle;
    if (uint16_t code = Count(DosCall::Create)) return code;
    // The vanished set is not consulted: a create at such a path still reaches next_, and the path
    // stays in the set for later opens.
    return next_.Create(path, handle);
}

// Counted and failed as a create: a sweep of creates covers both kinds.
uint16_t DosFaultShim::CreateNew(std::string_view path, DosHandle& handle) {
    handle = kNoDosHandle;
    if (uint16_t code = Count(DosCall::Create)) return code;
    return next_.CreateNew(path, handle);
}

uint16_t DosFaultShim::Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) {
    got = 0;
    if (uint16_t code = Count(DosCall::Read)) return code;
    return next_.Read(handle, buffer, count, got);
}

uint16_t DosFaultShim::Write(DosHandle handle, const void* buffer, uint32_t count,
                             uint32_t& written) {
    written = 0;
    if (uint16_t code = Count(DosCall::Write)) return code;
    // Count has already advanced the number, so this is the number of the current write, in the
    // same terms as shortWriteAt_.
    const uint32_t number = calls_[static_cast<size_t>(DosCall::Write)];
    if (shortWriteAt_ != 0 && shortWriteAt_ == number) {
        shortWriteAt_ = 0;
        // Capped at what was asked, so a limit above count cannot read past the caller's buffer. A
        // limit of 10 on a write of 512 passes on the first 10 bytes; a limit of 600 passes on all
        // 512.
        const uint32_t part = shortWriteBytes_ < count ? shortWriteBytes_ : count;
        uint16_t result = next_.Write(handle, buffer, part, written);
        return result;
    }
    return next_.Write(handle, buffer, count, written);
}

uint16_t DosFaultShim::Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                            int64_t& position) {
    if (uint16_t code = Count(DosCall::Seek)) return code;
    return next_.Seek(handle, offset, origin, position);
}

uint16_t DosFaultShim::Truncate(DosHandle handle) {
    if (uint16_t code = Count(DosCall::Truncate)) return code;
    return next_.Truncate(handle);
}

uint16_t DosFaultShim::Close(DosHandle handle) {
    // A failed close still releases the handle, as DOS does, so a fault sweep leaks nothing.
    uint16_t code = Count(DosCall::Close);
    uint16_t result = next_.Close(handle);
    // The armed code takes precedence over whatever the real close answered.
    return code != kDosOk ? code : result;
}

uint16_t DosFaultShim::FileSize(DosHandle handle, int64_t& size) {
    size = 0;
    if (uint16_t code = Count(DosCall::FileSize)) return code;
    return next_.FileSize(handle, size);
}

uint16_t DosFaultShim::GetFileTime(DosHandle handle, uint32_t& packed) {
    packed = 0;
    if (uint16_t code = Count(DosCall::GetFileTime)) return code;
    return next_.GetFileTime(handle, packed);
}

uint16_t DosFaultShim::SetFileTime(DosHandle handle, uint32_t packed) {
    if (uint16_t code = Count(DosCall::SetFileTime)) return code;
    return next_.SetFileTime(handle, packed);
}

uint16_t DosFaultShim::Delete(std::string_view path) {
    if (uint16_t code = Count(DosCall::Delete)) return code;
    if (Vanished(path)) return kDosFileNotFound;
    return next_.Delete(path);
}

// Counted and failed as a delete.
uint16_t DosFaultShim::DeleteOpenFile(DosHandle handle, std::string_view path) {
    if (uint16_t code = Count(DosCall::Delete)) return code;
    if (Vanished(path)) return kDosFileNotFound;
    return next_.DeleteOpenFile(handle, path);
}

uint16_t DosFaultShim::ChangeDir(std::string_view path) {
    if (uint16_t code = Count(DosCall::ChangeDir)) return code;
    return next_.ChangeDir(path);
}

uint16_t DosFaultShim::GetCurrentDir(std::string& path) {
    if (uint16_t code = Count(DosCall::GetCurrentDir)) return code;
    return next_.GetCurrentDir(path);
}

uint16_t DosFaultShim::FreeSpace(uint32_t& bytes) {
    // Counted before the fixed answer is looked at, so a failure can be armed even while the free
    // space is fixed.
    if (uint16_t code = Count(DosCall::FreeSpace)) return code;
    if (fixedFreeSpace_) {
        bytes = freeSpace_;
        return kDosOk;
    }
    return next_.FreeSpace(bytes);
}

uint32_t DosFaultShim::CurrentDateTime() {
    // The clock has no DosCall kind: it is not counted and cannot be made to fail.
    return fixedDateTime_ ? dateTime_ : next_.CurrentDateTime();
}

}  // namespace qmx
