// The certificate files the sandbox serves and names to its clients.
#pragma once

#include <string>

namespace kalvex::sandbox {

struct TlsFiles {
    std::string caFile;    // what clients trust
    std::string certFile;  // the server certificate, PEM
    std::string keyFile;   // its private key, PEM
};

// A directory made for this run under $TMPDIR (or /tmp), mode 0700, removed
// with everything in it when the object goes.
class FreshDirectory {
  public:
    FreshDirectory();
    ~FreshDirectory();
    FreshDirectory(const FreshDirectory&) = delete;
    FreshDirectory& operator=(const FreshDirectory&) = delete;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Makes a new CA and a server certificate signed by it for localhost,
// 127.0.0.1 and ::1, and writes them into `dir` (created with mode 0700 when
// missing):
// ca.pem, server.pem and server.key (mode 0600). Throws std::runtime_error.
TlsFiles GenerateTlsFiles(const std::string& dir);

}  // namespace kalvex::sandbox
