#pragma once

#include <initializer_list>
#include <string>

// An opened shared library (HMODULE on Windows, a dlopen handle elsewhere). Never closed.
using LibraryHandle = void*;

// The directory variable that selects a whole stack (the project's simulator build, say)
// holding the libraries under their standard file names.
constexpr const char* kStackDirVariable = "QUILLMERE_SIMULATOR_DIR";

// Opens one library of the stack, read afresh at every attempt:
//   1. the file named by `path_var`, when that variable is set and not empty;
//   2. otherwise `file_name` in the directory named by QUILLMERE_SIMULATOR_DIR, when that is
//      set and not empty;
//   3. when the chosen file does not load, or neither variable is set, `file_name` found
//      the system's way (library path, default directories).
// An explicit path replaces the directory for its library. A file that fails to load is
// not an error in itself. Null when nothing loads.
LibraryHandle load_library(const char* path_var, const char* file_name);

// The file an opened library was loaded from, as the system reports it; empty when the
// system cannot say.
std::string library_file(LibraryHandle library);

// The exported function `name` of `library`, or null.
void* find_symbol(LibraryHandle library, const char* name);

// Looks up `count` entry points in order, storing each result (null included) in its slot.
// Returns false at the first one missing; later slots keep their previous values.
struct SymbolSlot {
  const char* name;
  void** slot;
};
bool resolve_symbols(LibraryHandle library, std::initializer_list<SymbolSlot> symbols);

// The slot of a typed entry point, for resolve_symbols.
template <class Fn>
SymbolSlot symbol_slot(const char* name, Fn*& entry) {
  return SymbolSlot{name, reinterpret_cast<void**>(&entry)};
}
