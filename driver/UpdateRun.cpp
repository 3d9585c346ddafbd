#include "driver/UpdateRun.h"

RunResult runHook(const std::string &, const std::string &)
{
    return RunResult::OK;
}

RunResult runUpdate(const Config &, const NameSet &, const NameSet &, const NameSet &, const NameSet &, Repository &,
                    unsigned &count)
{
    count = 0;
    return RunResult::ERROR;
}

int performUpdateRun(const Config &, const NameSet &)
{
    return static_cast<int>(RunResult::ERROR);
}
