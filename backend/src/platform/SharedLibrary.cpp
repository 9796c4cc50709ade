#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary SharedLibrary::load(const std::string& name, std::string* error)
{
    SharedLibrary library;
    // RTLD_LOCAL: its symbols stay out of the way of everything else in the process.
    library.handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle_ && error) {
        const char* text = ::dlerror();
        *error = text ? text : "unknown error";
    }
    return library;
}

void* SharedLibrary::symbol(const char* name) const
{
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

} // namespace platform
