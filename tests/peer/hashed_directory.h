// A temporary hashed certificate directory, laid out as the system's trust
// store is: each CA under its subject hash, looked up by OpenSSL on demand.
#pragma once

#include <string>

namespace kalvex::test {

class HashedDirectory {
  public:
    HashedDirectory();   // a fresh, empty directory below /tmp
    ~HashedDirectory();  // removes it with its contents
    HashedDirectory(const HashedDirectory&) = delete;
    HashedDirectory& operator=(const HashedDirectory&) = delete;

    const std::string& Path() const { return path_; }

    // Files `certPem` under its hash name ("<8 hex digits>.0"); false when it
    // is not a PEM certificate.
    bool Add(const std::string& certPem);
    void Remove(const std::string& certPem);

  private:
    std::string path_;
};

}  // namespace kalvex::test
