#include "tvideo.h"

#include <cstdarg>
#include <cstdio>

const KivModeInfo VesaModeData[kivNUMBER_OF_MODES] = {
    {80, 25, 16, 0x0003},    {80, 50, 16, 0x0003},    {640, 400, 256, 0x0100},
    {640, 480, 256, 0x0101}, {800, 600, 256, 0x0103}, {1024, 768, 256, 0x0105},
};

TVideoDriver* TheVideoDriver = nullptr;

namespace {
constexpr dword kivTEXT_AREA_SIZE = 2048;
} // namespace

dword TVideoDriver::PutText(sdword, sdword, dword, dword, const char* format, ...) {
    char text[kivTEXT_AREA_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args); // a longer text is cut to fit
    va_end(args);
    dword column = 0;
    dword breaks = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '~' && column != theWidth) {
            std::printf("\n");
            ++breaks;
            column = 0;
        } else {
            std::printf("%c", *c);
            ++column;
        }
    }
    return breaks;
}
