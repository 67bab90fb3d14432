// A fresh directory under /tmp for a sandbox's state, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace kalvex::test {

class StateDirectory {
  public:
    StateDirectory() {
        char pattern[] = "/tmp/kalvex-reliability-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    // A directory with a fixed path (made if missing), emptied now and removed at the end.
    explicit StateDirectory(std::string path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (!std::filesystem::create_directories(path_, ignored)) {
            path_.clear();
        }
    }
    ~StateDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    StateDirectory(const StateDirectory&) = delete;
    StateDirectory& operator=(const StateDirectory&) = delete;

    // "" when it could not be made.
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace kalvex::test
