// The text of a rich (boolean) dependency, as a repository's package list hands it over.
#include "FuzzSupport.h"
#include "package/PoolString.h"
#include "package/RichDependency.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    {
        RichDependency tree;
        (void)tree.parse(std::string_view(reinterpret_cast<const char *>(data), size));
    }
    PoolString::clearPool();
    return 0;
}
