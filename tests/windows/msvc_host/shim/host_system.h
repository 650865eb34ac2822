// What a host built for Microsoft's ABI without its SDK or C++ library needs from the system:
// the few Win32 and C runtime functions it calls, declared as the system DLLs export them.
#pragma once

// Declares by hand the C runtime and Win32 entry points, structs and constants a small x64 host
// needs, so it can build without the platform headers. C linkage keeps the names unmangled, so
// they match the DLL exports. The structs are filled in or read by the system, so field order and
// widths are fixed by the ABI. The constants at the end are arguments and results for the
// functions above them.
typedef unsigned long long size_t;

extern "C" {

// msvcrt
int printf(const char* format, ...);
int sprintf(char* target, const char* format, ...);
int fflush(void* stream);
int strcmp(const char* a, const char* b);
const char* strstr(const char* text, const char* part);
size_t strlen(const char* text);
// Writes no terminator when the source has count or more characters, so the caller must add one.
char* strncpy(char* target, const char* source, size_t count);
char* getenv(const char* name);
int atoi(const char* text);
void* memset(void* target, int value, size_t count);
void* memcpy(void* target, const void* source, size_t count);

// kernel32 and user32
typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef void* HMODULE;
// Stays 32 bits because long is 32 bits under Microsoft's ABI, even on x64; pointer-sized values
// need the long long types below.
typedef unsigned long DWORD;
typedef long long LONG_PTR;
typedef unsigned long long UINT_PTR;
// A placeholder signature: cast the result of GetProcAddress to the function's real type before
// calling it.
typedef int (*FARPROC)();

struct POINT {
    long x;
    long y;
};
// On x64 the fields end at byte 48: four bytes of padding follow message, and time, pt and
// lPrivate fill bytes 32 to 47.
struct MSG {
    HWND hwnd;
    unsigned int message;
    UINT_PTR wParam;
    LONG_PTR lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
// An opaque lock the size the system expects on x64.
struct CRITICAL_SECTION {
    void* words[5];
};

__declspec(dllimport) HMODULE __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(HMODULE module);
__declspec(dllimport) HMODULE __stdcall GetModuleHandleA(const char* name);
// With the from-address flag, name is not a string but any address inside the wanted module.
__declspec(dllimport) int __stdcall GetModuleHandleExA(DWORD flags, const char* name,
                                                       HMODULE* module);
__declspec(dllimport) DWORD __stdcall GetModuleFileNameA(HMODULE module, char* name, DWORD size);
__declspec(dllimport) HANDLE
    __stdcall CreateThread(void* security, size_t stack, DWORD(__stdcall* start)(void*), void* arg,
                           DWORD flags, DWORD* id);
__declspec(dllimport) HANDLE
    __stdcall CreateEventA(void* security, int manual, int initial, const char* name);
__declspec(dllimport) int __stdcall SetEvent(HANDLE event);
// Returns WAIT_OBJECT_0 once the handle is signalled; a timeout or a failure gives another value.
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE handle, DWORD ms);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE handle);
__declspec(dllimport) HANDLE __stdcall GetCurrentProcess();
__declspec(dllimport) DWORD __stdcall GetCurrentProcessId();
__declspec(dllimport) int __stdcall TerminateProcess(HANDLE process, unsigned int code);
__declspec(dllimport) HANDLE __stdcall OpenThread(DWORD access, int inherit, DWORD id);
struct THREADENTRY32 {
    // Must hold sizeof(THREADENTRY32), here 7 * 4 = 28, before Thread32First is called, or that
    // call fails.
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    long tpBasePri;
    long tpDeltaPri;
    DWORD dwFlags;
};
// Thread snapshots cover the whole system whatever process is passed, so callers filter on
// th32OwnerProcessID. Failure returns the handle value -1, not null.
__declspec(dllimport) HANDLE __stdcall CreateToolhelp32Snapshot(DWORD flags, DWORD process);
__declspec(dllimport) int __stdcall Thread32First(HANDLE snapshot, THREADENTRY32* entry);
__declspec(dllimport) int __stdcall Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
// ntdll
__declspec(dllimport) long __stdcall NtQueryInformationThread(HANDLE thread, int info_class,
                                                              void* info, unsigned long size,
                                                              unsigned long* returned);
// ole32
__declspec(dllimport) long __stdcall CoInitializeEx(void* reserved, DWORD mode);
// Balances each successful CoInitializeEx on the same thread, including one that returned 1
// because COM was already initialised there.
__declspec(dllimport) void __stdcall CoUninitialize();
__declspec(dllimport) long __stdcall CoGetApartmentType(int* type, int* qualifier);
// The C runtime's throw: what Microsoft's compiler makes of a `throw` expression.
__declspec(dllimport) void __stdcall _CxxThrowException(void* object, const void* throw_info);
__declspec(dllimport) FARPROC __stdcall GetProcAddress(HMODULE module, const char* name);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void __stdcall Sleep(DWORD milliseconds);
__declspec(dllimport) unsigned long long __stdcall GetTickCount64();
__declspec(dllimport) DWORD __stdcall GetCurrentThreadId();
__declspec(dllimport) const char* __stdcall GetCommandLineA();
__declspec(dllimport) void __stdcall InitializeCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) void __stdcall EnterCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) void __stdcall LeaveCriticalSection(CRITICAL_SECTION* section);
__declspec(dllimport) int __stdcall PeekMessageA(MSG* message, HWND window, unsigned int first,
                                                 unsigned int last, unsigned int remove);
// Returns 0 for WM_QUIT but -1 on error, so a loop that tests only for nonzero keeps running on
// failure.
__declspec(dllimport) int __stdcall GetMessageA(MSG* message, HWND window, unsigned int first,
                                                unsigned int last);
__declspec(dllimport) int __stdcall TranslateMessage(const MSG* message);
__declspec(dllimport) LONG_PTR __stdcall DispatchMessageA(const MSG* message);
__declspec(dllimport) UINT_PTR
    __stdcall SetTimer(HWND window, UINT_PTR id, unsigned int ms, void* procedure);
// For a timer set without a window, id must be the value SetTimer returned, since the requested id
// is ignored then.
__declspec(dllimport) int __stdcall KillTimer(HWND window, UINT_PTR id);
}

// Without this flag PeekMessageA leaves the message queued, and the next call finds it again.
constexpr unsigned int PM_REMOVE = 1;
constexpr DWORD INFINITE = 0xffffffff;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x40;
constexpr int kThreadQuerySetWin32StartAddress = 9;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
// Combined with the flag above as 0x4 | 0x2 = 0x6, it looks a module up without taking a
// reference, so no FreeLibrary may follow.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr int APTTYPE_STA = 0;
// The first single-threaded apartment in a process reports this value rather than APTTYPE_STA, so
// a test for an STA has to accept both 0 and 3.
constexpr int APTTYPE_MAINSTA = 3;
constexpr unsigned int WM_TIMER = 0x0113;
