// The seed writer and the traced session that the seed makers of make_seeds share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "port/port_object.h"
#include "protocol/protocol_object.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The corpus directory every Seed writes below.
void SetCorpusDirectory(const fs::path& dir);

// Writes corpus/target/name with `prefix` (the target's option bytes) before `body`.
void Seed(const std::string& target, const std::string& name, const Bytes& prefix,
          const Bytes& body);

// A file of `n` pseudo-random bytes from `seed` at `p`, with a fixed modification time.
void MakeFile(const fs::path& p, size_t n, uint32_t seed);

struct Session {
    Bytes toReceiver, toSender;
};
using Make = std::function<qmx::ProtocolObject*(qmx::PortObject&)>;

// One transfer of `files` (in dir/out, into dir/in) between our own two sides on the traced
// simulated line; the bytes each direction delivered.
Session Run(const fs::path& dir, const std::vector<std::string>& files, const Make& makeTx,
            const Make& makeRx, const std::string& receiveName);
Bytes Head(const Bytes& b, size_t n);
