#pragma once
#include "platform/SharedLibrary.h"

#include <string>

// Fills the entry-point table of an encoder library that is loaded at run time (LAME,
// TwoLAME), in the table's order, and says in words why the library cannot be used:
// "<library> could not be loaded (<loader's text>); <format> recording is unavailable", or
// "<library> is missing entry point(s): <name> <name> ...". Used once per library and
// process, by the thread that loads it.
class EncoderLibrary {
public:
    // Loads `library` (a file name or a path); `format` names what it records ("MP3").
    EncoderLibrary(const std::string& library, const std::string& format);

    // Looks `symbol` up into `slot` (null when absent). A missing optional entry point is
    // named in the error too, but does not make the library unusable.
    template <typename Function>
    void require(Function& slot, const char* symbol)
    {
        slot = reinterpret_cast<Function>(find(symbol, true));
    }
    template <typename Function>
    void optional(Function& slot, const char* symbol)
    {
        slot = reinterpret_cast<Function>(find(symbol, false));
    }

    // Loaded and every required entry point found.
    bool usable() const { return library_.loaded() && !missingRequired_; }
    // Why it is not usable; empty when it is.
    std::string error() const { return usable() ? std::string() : error_; }

private:
    void* find(const char* symbol, bool required);

    std::string name_;
    platform::SharedLibrary library_;
    std::string error_;
    bool missingRequired_ = false;
};
