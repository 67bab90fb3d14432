// A deliberately permissive TLS client for the fault matrix: no certificate check, every
// protocol version from TLS 1.0 and OpenSSL's security level 0. It shows that a peer set up
// for an old protocol version or a weak cipher really speaks it, so that the library's
// refusal of that peer is the library's own and not a peer that cannot talk at all.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex::test {

// Whether a TLS handshake with the loopback peer on `port` completes when the client
// offers at most `maxVersion` (an OpenSSL TLS1_x_VERSION) and, for TLS 1.2 and below, only
// `cipherList`. Bounded by socket time-outs of a few seconds.
bool PermissiveHandshake(std::uint16_t port, int maxVersion, const std::string& cipherList);

}  // namespace kalvex::test
