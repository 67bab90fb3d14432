// An owned iconv conversion descriptor (RAII): one direction between two
// character sets, reset before every conversion.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvex::messaging {

class IconvConverter {
  public:
    // Opens the conversion from `from` to `to`; Ok() tells whether iconv knows both.
    IconvConverter(const char* to, const char* from);
    ~IconvConverter();
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    bool Ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // How one Convert call ended.
    struct Step {
        std::size_t consumed = 0;  // input bytes converted
        int error = 0;             // 0 when all was converted, else EILSEQ or EINVAL
    };
    // Converts `input` from `offset` on, appending to `output`, up to the end
    // or to the first input that cannot be converted (error EILSEQ) or that
    // ends inside a character (EINVAL).
    Step Convert(std::string_view input, std::size_t offset, std::string& output);

  private:
    iconv_t handle_;
};

}  // namespace kalvex::messaging
