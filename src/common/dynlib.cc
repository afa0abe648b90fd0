/*
 * Opens a shared library with dlopen and looks its functions up with dlsym; Check, run after the
 * lookups, reports the first name that was missing.
 */
#include "common/dynlib.h"

#include <dlfcn.h>

namespace common {

Result<LibrarySymbols> LibrarySymbols::Open(const char* soname, const std::string& what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    // dlerror can return null, and the soname then stands in the message as the reason.
    return Error("cannot load " + what + ": " + (reason != nullptr ? reason : soname));
  }
  return LibrarySymbols(handle, soname, what);
}

Status LibrarySymbols::Check() const {
  if (missing_.empty()) return OkStatus();
  return Error("cannot load " + what_ + ": " + soname_ + " lacks " + missing_);
}

void* LibrarySymbols::Find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace common
