// Transfer files: choosing the files to send (wildcard mask or file list), forming the names
// of received files, and the file list itself. The file buffer operations are virtual operations of
// ProtocolObject (protocol_object.h) and live in transfer_files.cpp with these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

class ProtocolObject;

constexpr uint16_t kFileBufferBytes = 8192;  // ProtocolObject::workBuffer
constexpr size_t kFileNameMax = 79;          // fileName, searchMask, names of the file list
constexpr size_t kHostNameMax = 4095;        // a received fileName under opHostNames (PATH_MAX)
constexpr size_t kDestDirectoryMax = 66;     // destDirectory
constexpr size_t kHeaderNameMax = 254;       // name bytes taken from a batch header
constexpr uint16_t kFileListScan = 81;       // positions NextFileFromList looks at for a name
// Files one receive takes (each offered file counts, skipped or not); the file after the
// last ends the batch with 12930. It bounds what a batch can make the destination hold.
constexpr uint32_t kBatchFileLimit = 65535;
// Attributes of the files a mask search finds: read-only, hidden, system and archive (no
// directories, no volume label).
constexpr uint8_t kSendSearchAttributes = 0x27;

// The file list: names separated by ';' and ended by a zero byte, in a buffer of fixed
// capacity that the driver owns (15000 bytes). An empty list is a single zero byte. The
// capacity travels with the text, so neither adding nor reading can run past the buffer.
struct FileList {
    char* text = nullptr;  // `capacity` bytes, zero-filled when allocated
    uint16_t capacity = 0;
};

// The next file by the wildcard mask `searchMask`: the mask's path followed by the name
// found. 9916 without a mask, 9906 when the first search finds nothing, 9905 when the path
// does not exist; after the last match false with status 0.
bool NextFileByMask(ProtocolObject& p, std::string& name);
// The next name of `fileList` from `fileListIndex`; false with status 0 at the end, 8909
// when no end marker follows within 81 positions.
bool NextFileFromList(ProtocolObject& p, std::string& name);

// A path as a received batch header gives it ("\"-separated), reduced to a relative path
// that cannot leave the directory it is put in: everything up to the last ":" (a drive) is
// dropped, and so are empty, "." and ".." components (so a leading "\" goes as well).
std::string ConfinedRelativePath(std::string_view path);

// The parts of a file name as the rename rule splits it: directory (up to and including the
// last ":" or "\", at most 67), name (at most 8) and extension (from the last "." of the
// rest, with its dot, at most 4).
struct NameParts {
    std::string directory;
    std::string name;
    std::string extension;
};
NameParts SplitFileName(std::string_view path);

}  // namespace qmx
