// The SHA-256 digest of a text in hexadecimal: how the relay names what a
// request asks for (an Alertmanager notification's identity, the body an
// idempotency key was first given with) without keeping the request.
#pragma once

#include <string>

namespace kalvex::relay {

// 64 lower-case hex digits; "" only when the digest cannot be made.
std::string Sha256Hex(const std::string& text);

}  // namespace kalvex::relay
