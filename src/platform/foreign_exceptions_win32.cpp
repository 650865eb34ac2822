// The guard is a small function with a structured exception handler of the system's C kind
// (__C_specific_handler and a scope table, what __try/__except compiles to, which MinGW's g++
// does not offer): one scope around the call, whose filter takes Microsoft C++ exceptions only.
// The system then unwinds the host's frames and resumes at the scope's landing, which returns the
// code the filter left in the guard's frame. Any other exception (the library's own C++ ones, a
// host's access violation) is not ours to stop and passes on.
#include "platform/foreign_exceptions.h"

#include <windows.h>

#include <cstdio>

namespace talven::platform {
namespace {

constexpr DWORD kMicrosoftCxxException = 0xE06D7363;

}  // namespace
}  // namespace talven::platform

extern "C" std::uint32_t talven_call_stopping_foreign_exceptions(void (*function)(void*),
                                                                  void* context);

// Called by the C scope handler while the system looks for a handler, with the guard's frame
// (its stack pointer after the prologue). The landing reads the code from the frame's spare slot.
extern "C" LONG talven_foreign_exception_filter(EXCEPTION_POINTERS* pointers, void* frame) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code != talven::platform::kMicrosoftCxxException) return EXCEPTION_CONTINUE_SEARCH;
    *reinterpret_cast<std::uint32_t*>(static_cast<char*>(frame) + 32) = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

// 40 bytes of frame: the callee's 32 bytes of home space, the code slot, and the alignment of
// the stack to 16 at the call. The nop keeps the call's return address inside the scope.
__asm__(R"(
    .text
    .globl talven_call_stopping_foreign_exceptions
    .def talven_call_stopping_foreign_exceptions; .scl 2; .type 32; .endef
    .seh_proc talven_call_stopping_foreign_exceptions
talven_call_stopping_foreign_exceptions:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
.Ltalven_guard_begin:
    callq *%rax
    nop
.Ltalven_guard_end:
    xorl %eax, %eax
    addq $40, %rsp
    ret
.Ltalven_guard_landing:
    movl 32(%rsp), %eax
    addq $40, %rsp
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva .Ltalven_guard_begin, .Ltalven_guard_end, talven_foreign_exception_filter, .Ltalven_guard_landing
    .text
    .seh_endproc
)");

namespace talven::platform {

std::uint32_t CallStoppingForeignExceptions(void (*function)(void*), void* context) {
    return talven_call_stopping_foreign_exceptions(function, context);
}

std::string DescribeForeignException(std::uint32_t code) {
    char text[64];
    std::snprintf(text, sizeof text, "%s (0x%08lx)",
                  code == kMicrosoftCxxException ? "Microsoft C++ exception" : "foreign exception",
                  static_cast<unsigned long>(code));
    return text;
}

}  // namespace talven::platform
