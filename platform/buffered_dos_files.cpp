/*
 * Puts a buffer for each tracked handle between callers and the file services below, so that many
 * small reads and writes become few large ones. A reading handle's buffer is a window of the file
 * filled ahead of the caller; a writing handle's buffer gathers bytes that have not gone out yet.
 * Before an operation that could see the difference, the handle is settled: gathered bytes are
 * written, or the position below is moved back to the caller's. A failed write marks its handle
 * until it is closed, and a failure met outside a write call is kept as a line to be fetched
 * later.
 */
#include "platform/buffered_dos_files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/host_name_bytes.h"

namespace qmx {

BufferedDosFiles::BufferedDosFiles(DosFileServices& next, uint32_t bytes,
                                   void (*notice)(const std::string& line))
    : ForwardingDosFiles(next), bytes_(bytes), notice_(notice) {}

// Gathered bytes of handles still open go out here, so the services below must outlive this
// object. The handles themselves are not closed.
BufferedDosFiles::~BufferedDosFiles() {
    for (size_t h = 0; h < handles_.size(); ++h) {
        if (handles_[h] != nullptr) Settle(static_cast<DosHandle>(h));
    }
}

// Taking the line also empties it, which lets SettleNoting record the next failure. An empty
// result means that none was noted.
std::string BufferedDosFiles::LateWriteFailure() {
    std::string line;
    line.swap(lateFailure_);
    return line;
}

// Null means the handle is not buffered: negative, past the table, or an empty slot. Callers then
// go straight to the services below.
BufferedDosFiles::Held* BufferedDosFiles::Find(DosHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return nullptr;
    return handles_[static_cast<size_t>(handle)].get();
}

void BufferedDosFiles::Track(uint16_t result, DosHandle handle, std::string_view path,
                             bool reading) {
    if (result != kDosOk || handle < 0) return;
    // The table is indexed by handle number: handle 7 on a table of 5 slots grows it to 8, with
    // null slots between.
    if (static_cast<size_t>(handle) >= handles_.size()) {
        handles_.resize(static_cast<size_t>(handle) + 1);
    }
    auto held = std::make_unique<Held>();
    held->reading = reading;
    // For the messages: the path as the host shows it.
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    held->name = HostComponent(name);
    handles_[static_cast<size_t>(handle)] = std::move(held);
}

// Grows the buffer to `bytes`; false, with the buffer as it was, when that cannot be had.
bool BufferedDosFiles::Reserve(Held& held, size_t bytes) {
    // data.size() is the room there is, held.size the part of it in use; only the used part is
    // carried over.
    if (held.data.size() >= bytes) return true;
    std::vector<uint8_t> bigger;
    // Asked for by a user's number: a size the host cannot give is a refusal, not an abort.
    try {
        bigger.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (held.size > 0) std::memcpy(bigger.data(), held.data.data(), held.size);
    held.data.swap(bigger);
    return true;
}

// Writes out all gathered bytes in order. The buffer is empty afterwards whatever happened, and
// once a handle has failed each later call discards and answers the error again.
uint16_t BufferedDosFiles::Drain(DosHandle handle, Held& held) {
    if (held.failed) {
        held.size = 0;
        return kDosDeviceWriteError;
    }
    size_t done = 0;
    uint16_t result = kDosOk;
    while (done < held.size) {
        // Each piece must fit the 32-bit count: 3000000000 held bytes go as 2147483647 and then
        // 852516353.
        const uint32_t part = static_cast<uint32_t>(std::min<size_t>(held.size - done, 0x7FFFFFFF));
        uint32_t written = 0;
        result = next_.Write(handle, held.data.data() + done, part, written);
        done += written;
        // A full disk shows below as success with a short count, so it is turned into an error
        // here to stop the loop.
        if (result == kDosOk && written < part) result = kDosDeviceWriteError;
        if (result != kDosOk) break;
    }
    // What follows a lost part would land at the wrong place: nothing more is written.
    held.failed = result != kDosOk;
    held.size = 0;
    return result;
}

// Bypasses the buffer, so it must be empty, or these bytes would land ahead of older ones. The
// short count reaches the caller unchanged.
uint16_t BufferedDosFiles::Direct(DosHandle handle, Held& held, const void* buffer,
                                  uint32_t count, uint32_t& written) {
    const uint16_t r = next_.Write(handle, buffer, count, written);
    held.failed = r != kDosOk || written < count;
    return r;
}

// Brings the services below to the state the caller believes in. For a reading handle they are
// usually ahead, since whole buffers are read: with 4096 bytes read and 100 taken, the position
// goes back from 4096 to 100.
uint16_t BufferedDosFiles::Settle(DosHandle handle) {
    Held* held = Find(handle);
    if (held == nullptr) return kDosOk;
    if (!held->reading) return Drain(handle, *held);
    held->size = 0;
    if (held->below == held->at) return kDosOk;
    int64_t position = 0;
    const uint16_t r = next_.Seek(handle, held->at, soStart, position);
    if (r == kDosOk) held->below = position;
    return r;
}

uint16_t BufferedDosFiles::SettleNoting(DosHandle handle) {
    Held* held = Find(handle);
    if (held == nullptr || held->reading || held->size == 0) return Settle(handle);
    // Taken before Drain sets the size to zero. Part of these bytes may still have reached the
    // file, hence "up to" in the message.
    const size_t waiting = held->size;
    const uint16_t r = Drain(handle, *held);
    // The first failure is kept until it is fetched; later ones do not overwrite it.
    if (r != kDosOk && lateFailure_.empty()) {
        lateFailure_ = held->name + ": up to " + std::to_string(waiting) +
                       " bytes at its end could not be written; the file is short";
    }
    return r;
}

uint16_t BufferedDosFiles::Open(std::string_view path, DosOpenMode mode, DosHandle& handle) {
    const uint16_t r = next_.Open(path, mode, handle);
    // A file opened for appending may be written by others too: each write goes at once.
    if (mode != omAppend) Track(r, handle, path, mode == omRead);
    return r;
}

uint16_t BufferedDosFiles::Create(std::string_view path, DosHandle& handle) {
    const uint16_t r = next_.Create(path, handle);
    Track(r, handle, path, false);
    return r;
}

uint16_t BufferedDosFiles::CreateNew(std::string_view path, DosHandle& handle) {
    const uint16_t r = next_.CreateNew(path, handle);
    Track(r, handle, path, false);
    return r;
}

// For a reading handle, at is the caller's position, below is the position of the services
// underneath, and base is the file offset of the buffer's first byte. On an error, got still
// counts the bytes already copied.
uint16_t BufferedDosFiles::Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) {
    got = 0;
    Held* held = Find(handle);
    if (held == nullptr) return next_.Read(handle, buffer, count, got);
    if (!held->reading) {
        const uint16_t r = Drain(handle, *held);
        return r != kDosOk ? r : next_.Read(handle, buffer, count, got);
    }
    if (held->data.empty()) {
        // The buffer is made at the first read: a file only looked at costs nothing.
        size_t want = bytes_;
        if (bytes_ == kWholeFile) {
            int64_t size = 0;
            if (next_.FileSize(handle, size) != kDosOk) size = 0;
            // The lower bound of 1 gives even an empty file a buffer, so the read below asks for
            // at least one byte and meets the end by getting none.
            want = static_cast<size_t>(std::clamp<int64_t>(size, 1, kLargestFileBuffer));
            if (size > kLargestFileBuffer && notice_ != nullptr) {
                notice_(held->name + " is larger than " +
                        std::to_string(kLargestFileBuffer >> 20) + " MiB; it is read " +
                        std::to_string(kLargestFileBuffer >> 20) + " MiB at a time");
            }
        }
        if (!Reserve(*held, want)) {
            if (notice_ != nullptr) {
                notice_("no room for a buffer of " + std::to_string(want) + " bytes for " +
                        held->name + "; it is read as asked");
            }
            handles_[static_cast<size_t>(handle)].reset();
            return next_.Read(handle, buffer, count, got);
        }
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (got < count) {
        // With base 0, 4096 bytes held and the caller at 4000, a read of 200 copies 96 here,
        // refills from 4096 and copies the other 104.
        if (held->at >= held->base && held->at < held->base + static_cast<int64_t>(held->size)) {
            const size_t from = static_cast<size_t>(held->at - held->base);
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(held->size - from, count - got));
            std::memcpy(out + got, held->data.data() + from, n);
            got += n;
            held->at += n;
            continue;
        }
        // Seek may have moved the caller within the window without telling the services below, so
        // they catch up only when a refill is needed.
        if (held->below != held->at) {
            int64_t position = 0;
            const uint16_t r = next_.Seek(handle, held->at, soStart, position);
            if (r != kDosOk) return r;
            held->below = position;
        }
        uint32_t read = 0;
        // Emptied before the read overwrites the buffer, so that a failure cannot leave old bytes
        // counted as valid.
        held->size = 0;
        const uint16_t r = next_.Read(handle, held->data.data(),
                                      static_cast<uint32_t>(held->data.size()), read);
        if (r != kDosOk) return r;
        held->base = held->at;
        held->size = read;
        held->below += read;
        if (read == 0) break;  // the end of the file
    }
    return kDosOk;
}

uint16_t BufferedDosFiles::Write(DosHandle handle, const void* buffer, uint32_t count,
                                 uint32_t& written) {
    written = 0;
    Held* held = Find(handle);
    if (held == nullptr) return next_.Write(handle, buffer, count, written);
    if (held->reading) {
        const uint16_t r = Settle(handle);
        return r != kDosOk ? r : next_.Write(handle, buffer, count, written);
    }
    // A short write below means a full disk. The caller learns it at this call (told that
    // nothing of it was written), and the file holds a true prefix of what it was given.
    auto drained = [&](uint16_t r) { return r == kDosDeviceWriteError ? kDosOk : r; };
    // written is already 0, so after a failure each further write looks like a full disk.
    if (held->failed) return kDosOk;
    const size_t gather = bytes_ == kWholeFile ? kLargestFileBuffer : bytes_;
    // Older bytes go out first when the new ones would not fit with them, which keeps the file in
    // order.
    if (held->size > 0 && held->size + count > gather) {
        const uint16_t r = Drain(handle, *held);
        if (r != kDosOk) return drained(r);
    }
    if (held->size == 0 && count >= gather) return Direct(handle, *held, buffer, count, written);
    const size_t needed = held->size + count;
    // Room grows by doubling, from at least 65536 bytes up to the gathering limit. With a limit of
    // 200000, a first write of 1000 bytes reserves 65536.
    const size_t room = needed >= gather
                            ? needed
                            : std::min(gather, std::max({needed, 2 * held->data.size(),
                                                         size_t{1} << 16}));
    if (!Reserve(*held, room)) {
        // No more can be held: what is held goes, then this as it is.
        const uint16_t r = Drain(handle, *held);
        if (r != kDosOk) return drained(r);
        return Direct(handle, *held, buffer, count, written);
    }
    if (count > 0) std::memcpy(held->data.data() + held->size, buffer, count);
    held->size += count;
    // Only an exact fill gets here, as anything larger was drained or written directly above.
    if (held->size >= gather) {
        const uint16_t r = Drain(handle, *held);
        if (r != kDosOk) return drained(r);
    }
    written = count;
    return kDosOk;
}

uint16_t BufferedDosFiles::Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                                int64_t& position) {
    Held* held = Find(handle);
    if (held != nullptr && held->reading && origin != soEnd) {
        // A relative move is made absolute, because the position below has run ahead of the
        // caller's.
        const int64_t target = origin == soStart ? offset : held->at + offset;
        // The end of the window counts as inside: the next read finds nothing left there and
        // refills.
        if (target >= held->base && target <= held->base + static_cast<int64_t>(held->size)) {
            held->at = target;
            position = target;
            return kDosOk;
        }
        held->size = 0;
        const uint16_t r = next_.Seek(handle, target, soStart, position);
        if (r == kDosOk) held->at = held->below = position;
        return r;
    }
    // A move from the end does not depend on the caller's position, so it is passed on as it is
    // and both positions take the answer.
    if (held != nullptr && held->reading) {
        held->size = 0;
        const uint16_t r = next_.Seek(handle, offset, origin, position);
        if (r == kDosOk) held->at = held->below = position;
        return r;
    }
    // Gathered bytes belong at the old position, so they must be written before it moves.
    const uint16_t r = Settle(handle);
    return r != kDosOk ? r : next_.Seek(handle, offset, origin, position);
}

uint16_t BufferedDosFiles::Truncate(DosHandle handle) {
    // No length is passed on, so the position below must first match the caller's.
    const uint16_t r = Settle(handle);
    return r != kDosOk ? r : next_.Truncate(handle);
}

uint16_t BufferedDosFiles::Close(DosHandle handle) {
    if (Find(handle) != nullptr) {
        // The result does not stop the close; a failure to write the last bytes is left for
        // LateWriteFailure. The slot is cleared so that a reused handle number starts without old
        // state.
        SettleNoting(handle);
        handles_[static_cast<size_t>(handle)].reset();
    }
    return next_.Close(handle);
}

uint16_t BufferedDosFiles::FileSize(DosHandle handle, int64_t& size) {
    const Held* held = Find(handle);
    // Gathered bytes are not yet part of the size below. A reading handle has none, so its window
    // is kept.
    if (held != nullptr && !held->reading) {
        const uint16_t r = SettleNoting(handle);
        if (r != kDosOk) return r;
    }
    return next_.FileSize(handle, size);
}

uint16_t BufferedDosFiles::GetFileTime(DosHandle handle, uint32_t& packed) {
    const Held* held = Find(handle);
    // Writing the gathered bytes later would change the time just reported.
    if (held != nullptr && !held->reading) {
        const uint16_t r = SettleNoting(handle);
        if (r != kDosOk) return r;
    }
    return next_.GetFileTime(handle, packed);
}

uint16_t BufferedDosFiles::SetFileTime(DosHandle handle, uint32_t packed) {
    // Held bytes written after the time is set would move it again.
    const uint16_t r = SettleNoting(handle);
    return r != kDosOk ? r : next_.SetFileTime(handle, packed);
}

uint16_t BufferedDosFiles::DeleteOpenFile(DosHandle handle, std::string_view path) {
    // Written first: should the name no longer be this file's, the file stays whole.
    Settle(handle);
    return next_.DeleteOpenFile(handle, path);
}

}  // namespace qmx
