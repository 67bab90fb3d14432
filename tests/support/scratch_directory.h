// A fresh directory under /tmp for what a test writes, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace kalvex::test {

class ScratchDirectory {
  public:
    ScratchDirectory() {
        char pattern[] = "/tmp/kalvex-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    // A directory with a fixed path (made if missing), emptied now and removed at the end.
    explicit ScratchDirectory(std::string path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (!std::filesystem::create_directories(path_, ignored)) {
            path_.clear();
        }
    }
    ~ScratchDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // "" when it could not be made.
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace kalvex::test
