// Version texts: parse, print, and compare with itself and with a fixed version.
#include "FuzzSupport.h"
#include "package/EVR.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    std::string_view text(reinterpret_cast<const char *>(data), size);
    {
        EVR evr = EVR::parse(text);
        std::string printed = evr.toString();
        const EVR fixed = EVR::parse("1:2.3-4");
        if (EVR::compare(evr, evr) != 0)
            abort();
        int forward = EVR::compare(evr, fixed);
        int backward = EVR::compare(fixed, evr);
        if ((forward < 0) != (backward > 0))
            abort();
    }
    // Every version text would otherwise stay in the pool for the rest of the campaign.
    PoolString::clearPool();
    return 0;
}
