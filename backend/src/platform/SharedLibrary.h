#pragma once
#include <string>

namespace platform {

// A shared library loaded at run time for the rest of the process. It is never unloaded,
// so the entry points taken from it stay valid on every thread for as long as the process
// runs. Immutable once loaded; copies refer to the same library.
class SharedLibrary {
public:
    // Loads `name`: a file name found the loader's usual way (the system's library folders,
    // never the working folder), or a path. Not loaded on failure, with the loader's text
    // in `error`.
    static SharedLibrary load(const std::string& name, std::string* error);

    bool loaded() const { return handle_ != nullptr; }
    // The address of the exported `name`; null when the library does not export it.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

} // namespace platform
