// The guard is a small function with a structured exception handler of its own (what
// __try/__except compiles to, which MinGW's g++ does not offer): its handler takes Microsoft C++
// exceptions only, has the system unwind the host's frames above the guard, and resumes at the
// guard's landing, which returns the exception code. Any other exception (the library's own C++
// ones, a host's access violation) is not ours to stop and passes on.
#include "platform/foreign_exceptions.h"

#include <windows.h>

#include <cstdio>

namespace talven::platform {
namespace {

constexpr DWORD kMicrosoftCxxException = 0xE06D7363;

}  // namespace
}  // namespace talven::platform

extern "C" {

std::uint32_t talven_call_stopping_foreign_exceptions(void (*function)(void*), void* context);
extern char talven_foreign_exception_landing[];

// The guard's language handler. `frame` is the guard's stack pointer after its prologue; the
// code goes into the frame's spare slot, where the landing finds it.
EXCEPTION_DISPOSITION talven_foreign_exception_handler(EXCEPTION_RECORD* record, void* frame,
                                                       CONTEXT*, DISPATCHER_CONTEXT* dispatch) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        record->ExceptionCode != talven::platform::kMicrosoftCxxException) {
        return ExceptionContinueSearch;
    }
    *reinterpret_cast<std::uint32_t*>(static_cast<char*>(frame) + 32) = record->ExceptionCode;
    // Unwinds the frames above the guard by their own handlers and resumes at the landing; it
    // does not return.
    RtlUnwindEx(frame, talven_foreign_exception_landing, record,
                reinterpret_cast<void*>(static_cast<ULONG_PTR>(record->ExceptionCode)),
                dispatch->ContextRecord, dispatch->HistoryTable);
    return ExceptionContinueSearch;
}

}  // extern "C"

// 40 bytes of frame: the callee's 32 bytes of home space, the code slot, and the alignment of
// the stack to 16 at the call.
__asm__(R"(
    .text
    .globl talven_call_stopping_foreign_exceptions
    .globl talven_foreign_exception_landing
    .def talven_call_stopping_foreign_exceptions; .scl 2; .type 32; .endef
    .seh_proc talven_call_stopping_foreign_exceptions
talven_call_stopping_foreign_exceptions:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    addq $40, %rsp
    ret
talven_foreign_exception_landing:
    movl 32(%rsp), %eax
    addq $40, %rsp
    ret
    .seh_handler talven_foreign_exception_handler, @except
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
