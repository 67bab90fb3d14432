// Keeping the password out of every text a program shows: each form in
// which a gateway or a library could quote it is replaced by "***" (as
// given, XML-escaped, percent-encoded, and each of these in UTF-8 and in
// Windows-1250), but only where the occurrence does not stand inside a
// longer word, so the text around it is never changed: a one-letter password
// leaves "heslo" as it is, and an id that happens to hold the password stays
// usable.
#pragma once

#include <string>
#include <vector>

namespace kalvex::messaging {

class PasswordMask {
  public:
    // Masks `password` (UTF-8 or Windows-1250 bytes); "" masks nothing.
    explicit PasswordMask(const std::string& password);

    // `text` with every standalone occurrence of a form replaced by "***".
    std::string Apply(const std::string& text) const;

    // The byte strings looked for, longest first.
    const std::vector<std::string>& Forms() const { return forms_; }

  private:
    std::vector<std::string> forms_;
};

}  // namespace kalvex::messaging
