/*
 * Judges the test environment from the CI variable and from findProgram's search of PATH, stopping
 * at the first tool it cannot find.
 */
#include "kit/Prerequisite.h"

#include "kit/Process.h"

#include <cstdlib>
#include <cstring>

namespace kit {

bool underCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

bool haveTools(std::initializer_list<const char*> tools, std::string* missing)
{
    for (const char* tool : tools) {
        if (findProgram(tool).empty()) {
            *missing = tool;
            return false;
        }
    }
    return true;
}

} // namespace kit
