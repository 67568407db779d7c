// File services that read ahead and gather writes in buffers of a chosen size, over other
// services: a file opened for reading is read from below in reads of that size (or whole,
// for the size kWholeFile, up to kLargestFileBuffer), and what is written to a file is held
// until that many bytes are waiting, then written in one call.
//
// Held bytes go down, in order, before anything that could see or move past them: a read,
// a seek, a truncation, the size or a time asked or set, a deletion, a close. So the file
// below is always a true prefix of what was written, and a run that dies loses at most the
// held tail, never a byte in the middle. A write that fails below is answered at the call
// that caused it (short or with its error), and nothing more is written to that file; one
// that fails where no caller looks (a close, the time set at a file's end) is kept for
// LateWriteFailure. Files opened for appending are not buffered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_files.h"

namespace qmx {

class BufferedDosFiles : public ForwardingDosFiles {
public:
    static constexpr uint32_t kWholeFile = 0;
    static constexpr uint32_t kLargestFileBuffer = 64u << 20;

    // `bytes` per read and per write (kWholeFile: the whole file, at most kLargestFileBuffer).
    // `notice` is told, once per file, when a buffer cannot be had and a smaller one is used.
    BufferedDosFiles(DosFileServices& next, uint32_t bytes,
                     void (*notice)(const std::string& line) = nullptr);
    ~BufferedDosFiles() override;

    // The first write lost on a close since the last call ("" none), as a line to show.
    std::string LateWriteFailure();

    uint16_t Open(std::string_view path, DosOpenMode mode, DosHandle& handle) override;
    uint16_t Create(std::string_view path, DosHandle& handle) override;
    uint16_t CreateNew(std::string_view path, DosHandle& handle) override;
    uint16_t Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) override;
    uint16_t Write(DosHandle handle, const void* buffer, uint32_t count,
                   uint32_t& written) override;
    uint16_t Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                  int64_t& position) override;
    uint16_t Truncate(DosHandle handle) override;
    uint16_t Close(DosHandle handle) override;
    uint16_t FileSize(DosHandle handle, int64_t& size) override;
    uint16_t GetFileTime(DosHandle handle, uint32_t& packed) override;
    uint16_t SetFileTime(DosHandle handle, uint32_t packed) override;
    uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) override;

private:
    struct Held {
        bool reading = false;
        std::string name;
        std::vector<uint8_t> data;  // reading: the bytes read ahead; writing: those held
        size_t size = 0;            // bytes of `data` in use
        int64_t base = 0;           // reading: the file position of data[0]
        int64_t at = 0;             // reading: where the caller is
        int64_t below = 0;          // reading: where the services below are
        bool failed = false;        // writing: a write below failed; none is tried again
    };

    Held* Find(DosHandle handle);
    void Track(uint16_t result, DosHandle handle, std::string_view path, bool reading);
    bool Reserve(Held& held, size_t bytes);
    // Writes what `held` holds; answers the error, or kDosDeviceWriteError for a short one.
    uint16_t Drain(DosHandle handle, Held& held);
    // Writes the caller's bytes straight through.
    uint16_t Direct(DosHandle handle, Held& held, const void* buffer, uint32_t count,
                    uint32_t& written);
    // Makes the services below agree with what the caller has seen: held writes written,
    // read-ahead dropped with the position put back where the caller is.
    uint16_t Settle(DosHandle handle);
    // The same where the caller does not look at the answer: a write lost is kept for
    // LateWriteFailure.
    uint16_t SettleNoting(DosHandle handle);

    uint32_t bytes_;
    void (*notice_)(const std::string&);
    std::vector<std::unique_ptr<Held>> handles_;
    std::string lateFailure_;
};

}  // namespace qmx
