// The process locale set for a scope and restored at its end, whatever the
// test does in between (a failed assertion returns early).
#pragma once

#include <clocale>
#include <string>

namespace kalvex::test {

class ProcessLocale {
  public:
    explicit ProcessLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        set_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    ProcessLocale(const ProcessLocale&) = delete;
    ProcessLocale& operator=(const ProcessLocale&) = delete;

    // False when this machine has no such locale (the one before stays).
    bool IsSet() const { return set_; }

  private:
    std::string before_;
    bool set_ = false;
};

// Whether this machine has the locale `name`; the process locale is unchanged.
inline bool HasLocale(const char* name) {
    return ProcessLocale(name).IsSet();
}

}  // namespace kalvex::test
