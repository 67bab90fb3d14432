// Result codes of the library's operations and the one rule that turns a
// failed transport code into the record's error text.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

// 0 is success. 1 to 6 name the transport step that failed; any other
// transport code is the HTTP status of an answer that was not 200.
enum ResultCode : std::int32_t {
    kOk = 0,
    kNoClient = 1,         // the libcurl handle cannot be created
    kNoConnection = 2,     // the connection (scheme, host, port) cannot be set up
    kNoRequest = 3,        // the request cannot be prepared
    kSendFailed = 4,       // any failure before the complete response head
    kNoStatus = 5,         // the head arrived but holds no usable status
    kReadFailed = 6,       // any failure while the body is read, or a body too long
    kRefused = 7,          // the gateway answered without a usable message id
    kInvalidArgument = 8,  // a null record pointer
    kInternalError = 9,    // memory for a string could not be obtained
};

// "nastala chyba komunikace %i." for codes up to 200, "nastala http chyba %i."
// above 200.
std::string RenderTransportError(std::int32_t code);

}  // namespace kalvex
