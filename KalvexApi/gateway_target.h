// Where a Communicator sends its requests, whom it trusts, and how long it
// waits. The built-in target comes from the build settings; tests aim a
// Communicator at a loopback peer with a target of their own.
#pragma once

#include <string>

namespace kalvex {

struct GatewayTarget {
    std::string xmlApiHost;     // host of the XML API (send, delivery report)
    std::string directApiHost;  // host of the direct batch endpoint
    long port = 443;
    std::string caFile;  // PEM bundle to trust; "" = the system's trust store
    // With caFile "": the hashed certificate directory that stands for the
    // system's store; "" = libcurl's built-in one. No build setting sets it:
    // tests aim the system-store mode at a directory of their own.
    std::string systemCertDirectory;

    long connectTimeoutSeconds = 30;  // TCP and TLS set-up
    long stallTimeoutSeconds = 60;    // abort when no byte moved for this long
    long totalTimeoutSeconds = 120;   // upper bound of one whole exchange

    // Record the steps of each exchange (TransferFacts::steps), for a
    // program that shows them.
    bool recordSteps = false;

    // The target compiled into the library.
    static GatewayTarget BuiltIn();
};

}  // namespace kalvex
