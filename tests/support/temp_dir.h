// A fresh directory under the host's temporary directory for one test, removed with
// everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace qmx::test {

class TempDir {
public:
    // `prefix` names the directory, so a run left behind shows which test made it.
    explicit TempDir(const std::string& prefix = "qmx") {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() /
                    (prefix + std::to_string(random() % 100000000u));
            std::error_code ec;
            if (std::filesystem::create_directories(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!kept_) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::filesystem::path Host(const std::string& name) const { return path_ / name; }

    // The directory as a DOS path ("\" first: the host's root).
    std::string Dos() const {
        std::string path = path_.string();
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    std::string Dos(const std::string& name) const { return Dos() + "\\" + name; }

    void Write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(Host(name).parent_path());
        std::ofstream out(Host(name), std::ios::binary);
        out << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Host(name)); }

    // Leaves the directory in place for a later step of the test, which removes it.
    void Keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace qmx::test
