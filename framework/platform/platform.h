// Portable stand-ins for the few Windows calls the plug-in uses. On Windows
// the real calls are used.
#ifndef RSFORMATS_PLATFORM_H
#define RSFORMATS_PLATFORM_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
// True when p is null or [p, p + n) is not readable; checked without faulting.
bool IsBadReadPtr(const void* p, size_t n);
// True when p is null or [p, p + n) is not writable; checked without faulting.
bool IsBadWritePtr(void* p, size_t n);
// Case-insensitive comparison of wide strings (ASCII and Latin-1 letters).
int lstrcmpiW(const wchar_t* a, const wchar_t* b);
int lstrlenA(const char* s);
// Copies at most n - 1 characters and always terminates (n > 0).
char* lstrcpynA(char* dst, const char* src, int n);
char* lstrcpyA(char* dst, const char* src);
// printf-style formatting into a buffer of at most 1024 bytes, as on Windows.
int wsprintfA(char* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif

// Contexts that the plug-in's CreateContext handed out and its
// DestroyContext has not taken back yet. A pointer remembered here is a
// live block of the plug-in's own, so IsBadReadPtr and IsBadWritePtr answer
// for it without probing the memory through the kernel (the probe costs
// microseconds a call, and every slot checks its context).
void RememberContext(const void* context);
void ForgetContext(const void* context);
bool IsRememberedContext(const void* p);

#endif  // RSFORMATS_PLATFORM_H
