#include "runtime/library_loader.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#if defined(__GLIBC__) || defined(__linux__)
#include <link.h>
#define QM_HAVE_DLINFO 1
#endif
#endif

namespace {

#ifdef _WIN32
LibraryHandle open_path(const char* path) {
  // Dependencies of the named file are searched in the default directories and the file's
  // own directory only, never the current directory.
  HMODULE module = LoadLibraryExA(path, nullptr,
                                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (module == nullptr) module = LoadLibraryA(path);
  return reinterpret_cast<LibraryHandle>(module);
}

LibraryHandle open_name(const char* name) { return reinterpret_cast<LibraryHandle>(LoadLibraryA(name)); }
#else
LibraryHandle open_path(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

LibraryHandle open_name(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
#endif

const char* non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string in_directory(const std::string& directory, const char* file_name) {
#ifdef _WIN32
  // LoadLibraryEx wants backslashes in a full path.
  const char separator = '\\';
  const bool ends_with_separator = directory.back() == '\\' || directory.back() == '/';
#else
  const char separator = '/';
  const bool ends_with_separator = directory.back() == '/';
#endif
  return ends_with_separator ? directory + file_name : directory + separator + file_name;
}

}  // namespace

LibraryHandle load_library(const char* path_var, const char* file_name) {
  if (const char* path = non_empty_variable(path_var)) {
    if (LibraryHandle library = open_path(path)) return library;
  } else if (const char* directory = non_empty_variable(kStackDirVariable)) {
    if (LibraryHandle library = open_path(in_directory(directory, file_name).c_str())) return library;
  }
  return open_name(file_name);
}

std::string library_file(LibraryHandle library) {
  if (library == nullptr) return std::string();
#ifdef _WIN32
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(library), buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
#elif defined(QM_HAVE_DLINFO)
  struct link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return std::string();
  return std::string(map->l_name);
#else
  return std::string();
#endif
}

void* find_symbol(LibraryHandle library, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

bool resolve_symbols(LibraryHandle library, std::initializer_list<SymbolSlot> symbols) {
  for (const SymbolSlot& symbol : symbols) {
    *symbol.slot = find_symbol(library, symbol.name);
    if (*symbol.slot == nullptr) return false;
  }
  return true;
}
