// Loading shared libraries at run time, one interface over dlopen, dlsym
// and dladdr (ELF systems) and LoadLibraryW, GetProcAddress and
// GetModuleFileNameW (Windows). Used by the host kit (the plug-in) and the
// codec layer (the codec libraries). Header-only: each library that loads
// another keeps its own copy of these few lines.
//
// Paths are UTF-8; on Windows they are converted to UTF-16 for the system.
#ifndef RSFORMATS_PLATFORM_LIBRARY_H
#define RSFORMATS_PLATFORM_LIBRARY_H

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#endif

namespace rsplatform {

#ifdef _WIN32

inline std::wstring WidePath(const char* utf8) {
  std::wstring out;
  if (!utf8 || !*utf8) return out;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 0) return out;
  out.resize(size_t(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  out.resize(size_t(n - 1));
  return out;
}

inline std::string Utf8Path(const wchar_t* wide) {
  std::string out;
  if (!wide || !*wide) return out;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(size_t(n));
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

#endif

// Loads the library at `path` (a file name alone is looked up as the system
// does for a dependency), with every symbol resolved now and none made
// visible to other libraries; null on failure (LibraryError says why).
inline void* OpenLibrary(const char* path) {
#ifdef _WIN32
  std::wstring w = WidePath(path);
  return reinterpret_cast<void*>(LoadLibraryW(w.c_str()));
#else
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

// The library named `name` when the process has it loaded already (with a
// reference taken, for CloseLibrary), else null; nothing is loaded.
inline void* FindLoadedLibrary(const char* name) {
#ifdef _WIN32
  std::wstring w = WidePath(name);
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(0, w.c_str(), &module)) return nullptr;
  return reinterpret_cast<void*>(module);
#else
  return ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
#endif
}

// The address of the symbol `name` in `library`, or null.
inline void* LibrarySymbol(void* library, const char* name) {
  if (!library) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return ::dlsym(library, name);
#endif
}

inline void CloseLibrary(void* library) {
  if (!library) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(library));
#else
  ::dlclose(library);
#endif
}

// Why the last OpenLibrary failed, as the system says it.
inline std::string LibraryError() {
#ifdef _WIN32
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? Utf8Path(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(unsigned(code));
  return out;
#else
  const char* e = ::dlerror();
  return e ? e : "unknown error";
#endif
}

// The file of the loaded library (or executable) holding `address`, with
// symbolic links resolved where the system has them; empty when unknown.
inline std::string ModulePathOf(const void* address) {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return "";
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buf.data(), DWORD(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  return Utf8Path(buf.c_str());
#else
  Dl_info self = {};
  if (!::dladdr(address, &self) || !self.dli_fname) return "";
  char real[PATH_MAX];
  return ::realpath(self.dli_fname, real) ? std::string(real) : std::string(self.dli_fname);
#endif
}

// The directory part of a path ("." when it has none); both separators
// count on Windows.
inline std::string DirectoryOf(const std::string& path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.find_last_of('/');
#endif
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace rsplatform

#endif  // RSFORMATS_PLATFORM_LIBRARY_H
