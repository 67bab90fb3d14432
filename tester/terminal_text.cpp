// Converting the record's Windows-1250 texts for a UTF-8 terminal.
#include "terminal_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace kalvex::tester {
namespace {

iconv_t AsIconv(void* converter) {
    return static_cast<iconv_t>(converter);
}

}  // namespace

TerminalText::TerminalText() {
    // Only the character set comes from the environment: numbers keep the
    // decimal point whatever LC_NUMERIC or LC_ALL would say.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        iconv_t converter = iconv_open("UTF-8", "CP1250");
        if (converter != reinterpret_cast<iconv_t>(-1)) {
            converter_ = converter;
        }
    }
}

TerminalText::~TerminalText() {
    if (converter_ != nullptr) {
        iconv_close(AsIconv(converter_));
    }
}

std::string TerminalText::operator()(const std::string& text) const {
    if (converter_ == nullptr || text.empty()) {
        return text;
    }
    std::string in = text;
    std::string out(text.size() * 3, '\0');  // a Windows-1250 byte is at most 3 UTF-8 bytes
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    iconv(AsIconv(converter_), nullptr, nullptr, nullptr, nullptr);
    while (inLeft > 0) {
        if (iconv(AsIconv(converter_), &inPtr, &inLeft, &outPtr, &outLeft) ==
            static_cast<std::size_t>(-1)) {
            // A byte the code page leaves unassigned: shown as "?".
            *outPtr++ = '?';
            --outLeft;
            ++inPtr;
            --inLeft;
        }
    }
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace kalvex::tester
