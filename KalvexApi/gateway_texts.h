// The Czech texts that operations write into the record's error field, as
// Windows-1250 bytes.
#pragma once

namespace kalvex::texts {

// Followed by the gateway's own message.
constexpr const char* kGatewaySays = "Velisto hl\xE1s\xED: ";
// The gateway answered, but neither with a usable id nor with a message.
constexpr const char* kNoGatewayAnswer = "chyba komunikace se serverem Velisto.";

// Direct endpoint; %s is the direct API host.
constexpr const char* kDirectSays = "%s hl\xE1s\xED: %s";
constexpr const char* kDirectInvalidRequest =
    "%s hl\xE1s\xED neplatn\xFD po\x9E"
    "adavek.";
constexpr const char* kDirectTemporaryProblem =
    "%s hl\xE1s\xED do\xE8"
    "asn\xFD probl\xE9m, opakujte po\x9E"
    "adavek pozd\xECji.";
constexpr const char* kDirectUnknownAnswer = "%s vr\xE1til nezn\xE1mou odezvu.";

}  // namespace kalvex::texts
