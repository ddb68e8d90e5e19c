// Libraries the carrisk program loads on their first use, through stand-ins for the calls it makes.
#pragma once

#include <dlfcn.h>

#include <string>

namespace carrisk_program {

// The handle of the library `name`, loaded now with its symbols bound; null, with `failure` saying why,
// when it cannot be loaded.
inline void* open_library(const char* name, std::string& failure) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        failure =
            std::string("the library ") + name + " cannot be loaded (" + (why ? why : "not found") + ")";
    }
    return handle;
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    return fn != nullptr;
}

}  // namespace carrisk_program
