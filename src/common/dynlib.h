// Shared libraries opened at run time (dlopen) and kept for the rest of the process, for system
// libraries that only some runs need.
#pragma once

#include <string>

#include "common/error.h"

namespace common {

// Finds the functions of one opened library; remembers the first name it could not find.
class LibrarySymbols {
 public:
  // Opens the library `soname`. Fails with "cannot load <what>: <the loader's reason>".
  static Result<LibrarySymbols> Open(const char* soname, const std::string& what);

  // Stores the address of the function `name` in `out` (null when it is missing).
  template <class F>
  void Resolve(const char* name, F& out) {
    void* symbol = Find(name);
    if (symbol == nullptr && missing_.empty()) missing_ = name;
    out = reinterpret_cast<F>(symbol);
  }

  // Fails with "cannot load <what>: <soname> lacks <name>" when a resolved function was missing.
  Status Check() const;

 private:
  LibrarySymbols(void* handle, const char* soname, const std::string& what)
      : handle_(handle), soname_(soname), what_(what) {}
  void* Find(const char* name) const;

  void* handle_;  // never closed
  std::string soname_;
  std::string what_;
  std::string missing_;
};

}  // namespace common
