/*
 * Loads an encoder library at run time and gathers in one text either the loader's reason or the
 * name of each symbol a lookup misses.
 */
#include "writers/EncoderLibrary.h"

EncoderLibrary::EncoderLibrary(const std::string& library, const std::string& format)
    : name_(library)
{
    std::string why;
    library_ = platform::SharedLibrary::load(library, &why);
    if (!library_.loaded())
        error_ = library + " could not be loaded (" + why + "); " + format + " recording is unavailable";
}

void* EncoderLibrary::find(const char* symbol, bool required)
{
    // After a failed load the loader's reason stands alone; lookups add no names.
    if (!library_.loaded())
        return nullptr;
    void* address = library_.symbol(symbol);
    if (!address) {
        if (error_.empty())
            error_ = name_ + " is missing entry point(s):";
        error_ += std::string(" ") + symbol;
        missingRequired_ = missingRequired_ || required;
    }
    return address;
}
