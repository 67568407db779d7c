// A fault shim over the DOS file services for tests: it forwards every call and fails only
// the ones it is told to, so a test can sweep "fail call 1, then 2, then 3" over a transfer
// and demand that each run ends in success or an allowed error.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "platform/dos_files.h"

namespace qmx {

enum class DosCall : uint8_t {
    FindFirst, FindNext, Open, Create, Read, Write, Seek, Truncate, Close, FileSize,
    GetFileTime, SetFileTime, Delete, ChangeDir, GetCurrentDir, FreeSpace,
    kCount
};

class DosFaultShim : public ForwardingDosFiles {
public:
    explicit DosFaultShim(DosFileServices& next = HostDosFiles()) : ForwardingDosFiles(next) {}

    // The `nth` call of that kind from now on (1 = the next one) answers `code` and does
    // nothing else. One armed fault per kind; arming again replaces it.
    void FailNth(DosCall call, uint32_t nth, uint16_t code);
    // The `nth` write from now on stores only `bytes` (fewer than asked) and answers 0.
    void ShortWriteNth(uint32_t nth, uint32_t bytes);
    // From now on the file at that DOS path is treated as gone: opening it answers 2 and
    // searches do not report it. Matched on the host path it maps to.
    void Vanish(std::string_view dosPath);
    // Fixed answers for the free space and the current date and time.
    void SetFreeSpace(uint32_t bytes);
    void SetCurrentDateTime(uint32_t packed);
    void Disarm();

    // Calls of each kind seen so far (failed ones included).
    uint32_t Calls(DosCall call) const { return calls_[static_cast<size_t>(call)]; }

    uint16_t FindFirst(std::string_view mask, uint8_t attributes, DosSearchRec& rec) override;
    uint16_t FindNext(DosSearchRec& rec) override;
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
    uint16_t Delete(std::string_view path) override;
    uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) override;
    uint16_t ChangeDir(std::string_view path) override;
    uint16_t GetCurrentDir(std::string& path) override;
    uint16_t FreeSpace(uint32_t& bytes) override;
    uint32_t CurrentDateTime() override;

private:
    struct Armed {
        uint32_t atCall = 0;  // absolute call number that fails; 0 = none
        uint16_t code = 0;
    };
    static constexpr size_t kKinds = static_cast<size_t>(DosCall::kCount);

    // Counts the call; answers the armed code when this call is the one, else 0.
    uint16_t Count(DosCall call);
    bool Vanished(std::string_view dosPath) const;
    void DropVanished(DosSearchRec& rec) const;

    std::array<uint32_t, kKinds> calls_{};
    std::array<Armed, kKinds> armed_{};
    uint32_t shortWriteAt_ = 0;
    uint32_t shortWriteBytes_ = 0;
    std::set<std::string> vanished_;  // host paths
    bool fixedFreeSpace_ = false;
    uint32_t freeSpace_ = 0;
    bool fixedDateTime_ = false;
    uint32_t dateTime_ = 0;
};

}  // namespace qmx
