#pragma once
#include <gtest/gtest.h>

#include <string>

namespace kit {

// Whether the tests run under CI (the environment variable CI is "true"), where
// scripts/install-deps.sh has brought every tool and package the tests need.
bool underCi();

// Whether every tool named is on the PATH; the first one missing in `missing`.
bool haveTools(std::initializer_list<const char*> tools, std::string* missing);

} // namespace kit

// Ends the test for a prerequisite that is missing: skipped on a developer's machine, failed
// under CI, where nothing may silently not run.
#define KIT_MISSING_PREREQUISITE(why)                                                                                 \
    do {                                                                                                              \
        if (kit::underCi()) {                                                                                         \
            GTEST_FAIL() << (why);                                                                                    \
        } else {                                                                                                      \
            GTEST_SKIP() << (why);                                                                                    \
        }                                                                                                             \
    } while (0)

// Ends the test (as above) unless every tool named is on the PATH.
#define KIT_REQUIRE_TOOLS(...)                                                                                        \
    do {                                                                                                              \
        std::string kitMissingTool_;                                                                                  \
        if (!kit::haveTools({__VA_ARGS__}, &kitMissingTool_))                                                         \
            KIT_MISSING_PREREQUISITE(kitMissingTool_ + " is not installed (scripts/install-deps.sh brings it)");    \
    } while (0)
