// A whole file as text, for the tests that read logs, screens and received files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qmx::test {

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qmx::test
