// Opening, resetting and running an iconv conversion.
#include "iconv_converter.h"

#include <cerrno>

namespace kalvex::messaging {

IconvConverter::IconvConverter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}

IconvConverter::~IconvConverter() {
    // A failed iconv_open leaves the value -1 instead of a descriptor, and that must not be passed
    // to iconv_close.
    if (Ok()) {
        iconv_close(handle_);
    }
}

IconvConverter::Step IconvConverter::Convert(std::string_view input, std::size_t offset,
                                             std::string& output) {
    Step step;
    if (!Ok()) {
        step.error = EINVAL;
        return step;
    }
    // Null buffers put the descriptor back in its initial state, so an earlier call that stopped
    // on an error cannot affect this one.
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const input pointer but never writes through it.
    char* in = const_cast<char*>(input.data()) + offset;
    // `offset` must not exceed the input's size, or this unsigned subtraction wraps.
    std::size_t inLeft = input.size() - offset;
    char chunk[4096];
    while (inLeft > 0) {
        char* out = chunk;
        std::size_t outLeft = sizeof chunk;
        const std::size_t rc = iconv(handle_, &in, &inLeft, &out, &outLeft);
        // Output is saved before the error test, so text converted ahead of a bad byte is kept.
        // E2BIG only means that the chunk is full, and the loop goes on with it emptied.
        output.append(chunk, static_cast<std::size_t>(out - chunk));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            step.error = errno;
            break;
        }
    }
    step.consumed = input.size() - offset - inLeft;
    return step;
}

}  // namespace kalvex::messaging
