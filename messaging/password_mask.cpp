// Replacing every form of the password in a text by "***".
#include "password_mask.h"

#include <algorithm>

#include "unicode_text.h"
#include "xml_text.h"

namespace kalvex::messaging {
namespace {

constexpr const char* kMask = "***";

// Letters, digits and "_" of ASCII. Bytes above 0x7F count as no word
// character: a password next to one is masked, which may hide more than
// needed but never shows it.
bool IsWordByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The five special characters of XML as entities, every other byte as is.
std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string LowerHex(std::string percentEncoded) {
    for (std::size_t at = percentEncoded.find('%'); at != std::string::npos;
         at = percentEncoded.find('%', at + 1)) {
        for (std::size_t k = at + 1; k < at + 3 && k < percentEncoded.size(); ++k) {
            percentEncoded[k] = static_cast<char>(std::tolower(percentEncoded[k]));
        }
    }
    return percentEncoded;
}

// The password in both character sets it could be quoted in.
std::vector<std::string> Encodings(const std::string& password) {
    std::vector<std::string> encodings{password};
    if (IsValidUtf8(password)) {
        if (const auto windows1250 = Utf8AsWindows1250(password)) {
            encodings.push_back(*windows1250);
        }
    } else {
        encodings.push_back(Windows1250AsUtf8(password));
    }
    return encodings;
}

}  // namespace

PasswordMask::PasswordMask(const std::string& password) {
    if (password.empty()) {
        return;
    }
    for (const std::string& encoded : Encodings(password)) {
        const std::string percent = PercentEncode(encoded);
        std::string plus = percent;  // a form's blank as "+"
        for (std::size_t at = plus.find("%20"); at != std::string::npos;
             at = plus.find("%20", at + 1)) {
            plus.replace(at, 3, "+");
        }
        for (const std::string& form :
             {encoded, XmlEscaped(encoded), percent, LowerHex(percent), plus}) {
            if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
                forms_.push_back(form);
            }
        }
    }
    std::stable_sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

std::string PasswordMask::Apply(const std::string& text) const {
    if (forms_.empty()) {
        return text;
    }
    std::string shown;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto standalone =
            std::find_if(forms_.begin(), forms_.end(), [&](const std::string& form) {
                if (text.compare(i, form.size(), form) != 0) {
                    return false;
                }
                const std::size_t end = i + form.size();
                const bool joinsBefore =
                    i > 0 && IsWordByte(text[i - 1]) && IsWordByte(form.front());
                const bool joinsAfter =
                    end < text.size() && IsWordByte(text[end]) && IsWordByte(form.back());
                return !joinsBefore && !joinsAfter;
            });
        if (standalone == forms_.end()) {
            shown += text[i];
            ++i;
            continue;
        }
        shown += kMask;
        i += standalone->size();
    }
    return shown;
}

}  // namespace kalvex::messaging
