// The record's texts are Windows-1250 bytes. A terminal whose locale uses
// UTF-8 would show them garbled, so there they are converted; any other
// terminal gets the bytes unchanged.
#pragma once

#include <string>

namespace kalvex::tester {

class TerminalText {
  public:
    // Reads the character set of LC_CTYPE as the environment sets it.
    TerminalText();
    ~TerminalText();
    TerminalText(const TerminalText&) = delete;
    TerminalText& operator=(const TerminalText&) = delete;

    // `text` as the terminal should get it.
    std::string operator()(const std::string& text) const;

  private:
    void* converter_ = nullptr;  // iconv_t from Windows-1250 to UTF-8, or null
};

}  // namespace kalvex::tester
