#include <kiv20/kit/start.h>

#include <kiv20/kiv20.h>

namespace kit {

void QuietStart() {
    Debug_Quiet_Info = true;
    Debug_Ms_Delay = 0;
}

} // namespace kit
