/*
 * Ties a fresh directory under the system's temporary path to the life of one object, so the paths
 * it hands out as strings are good only while that object lives.
 */
#pragma once

// A scratch directory of its own for a test, removed with everything in it, and whole files.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace unitcheck::testing {

class Scratch {
  public:
    Scratch() {
        std::string path = (std::filesystem::temp_directory_path() / "unitcheck-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the buffer must be modifiable
        // and is stored only afterwards.
        if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    // Two copies would share one directory, and the first to go would delete it under the other.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no set order.
        std::ranges::sort(names);
        return names;
    }

  private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as empty.
inline std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace unitcheck::testing
