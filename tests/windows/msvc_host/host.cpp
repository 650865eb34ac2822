// A host as a game client built with Microsoft's compiler sees the library: compiled for
// Microsoft's C++ ABI with no C++ library, it includes the public header and reaches the
// assistant through IVoiceHelper's virtual table only.
//
//   msvc_host.exe               every slot once, then a typed round with speech against the
//                               loopback services (TALVEN_MSVC_HOST_MODEL_PORT,
//                               TALVEN_MSVC_HOST_SPEECH_KEY, TALVEN_TTS_HOST, TALVEN_CA_FILE), a
//                               voice error through this thread's message loop, and destruction
//   msvc_host.exe --slots-only  every slot once, and destruction; no services needed
//   msvc_host.exe --without-media-foundation
//                               the round, on a system without Media Foundation: MP3 playback
//                               is refused, everything else works
//   msvc_host.exe --throwing-callbacks
//                               callbacks that throw (Microsoft's C++ exceptions) while the
//                               assistant opens, answers and reports a voice error
//   msvc_host.exe --single-threaded-apartment
//                               the round, every call from a single-threaded apartment, which
//                               the thread is still in at the end
//   msvc_host.exe --reload-cycles
//                               (LoadLibrary build) three times: load, a voice round with its
//                               stop request (TALVEN_MSVC_HOST_STOP_URL) and a voice error,
//                               destroy, unload; the unloading must be quick and complete
//
// Built with TALVEN_HOST_LOAD_LIBRARY it finds the entry points with GetProcAddress; otherwise it
// is linked against talven.lib. The exit code is the number of failed checks.
#include "host_system.h"

#include <talven/voice_helper.h>

// The compiler references this symbol from code that uses floating point; the C runtime that
// normally defines it is not linked.
extern "C" int _fltused = 0;

namespace {

int g_failures = 0;
unsigned long long g_started_ms = 0;

void Check(bool ok, const char* what) {
    printf("%s %6llu ms  %s\n", ok ? "ok  " : "FAIL", GetTickCount64() - g_started_ms, what);
    fflush(nullptr);
    if (!ok) ++g_failures;
}

// --- what the callbacks saw, written on any thread -------------------------------------------

CRITICAL_SECTION g_lock;
constexpr int kMaxLines = 1024;
constexpr int kLineSize = 256;
char g_lines[kMaxLines][kLineSize];
int g_line_count = 0;  // every line ever received; the last kMaxLines are kept

constexpr int kMaxStates = 64;
int g_states[kMaxStates];
int g_state_count = 0;
int g_tts_completions = 0;
int g_pieces = 0;
char g_first_pieces[1024];
char g_answer[2048];
bool g_answer_done = false;
int g_voice_errors = 0;
char g_voice_error[512];
DWORD g_voice_error_thread = 0;

struct Locked {
    Locked() { EnterCriticalSection(&g_lock); }
    ~Locked() { LeaveCriticalSection(&g_lock); }
};

// --- callbacks that throw, as a host's own C++ code may ------------------------------------------

bool g_throwing = false;
int g_throws = 0;

// What `throw 7;` compiles to: the C runtime raises exception 0xE06D7363 with the object and its
// type description. Nothing here catches it; only the library stands between it and the end of
// the process.
struct ThrowInfo {
    unsigned int attributes;
    int unwind;
    int forward_compat;
    int catchable_types;
};
const ThrowInfo g_int_throw_info{0, 0, 0, 0};

void MaybeThrow() {
    if (!g_throwing) return;
    {
        Locked lock;
        ++g_throws;
    }
    static int value;
    value = 7;
    _CxxThrowException(&value, &g_int_throw_info);
}

void Append(char* target, size_t size, const char* text) {
    const size_t used = strlen(target);
    if (used + 1 >= size) return;
    strncpy(target + used, text, size - used - 1);
    target[size - 1] = '\0';
}

void OnLog(int level, const char* message, void*) {
    {
        Locked lock;
        char* line = g_lines[g_line_count % kMaxLines];
        line[0] = static_cast<char>('0' + level);
        strncpy(line + 1, message ? message : "", kLineSize - 2);
        line[kLineSize - 1] = '\0';
        ++g_line_count;
        if (getenv("TALVEN_MSVC_HOST_VERBOSE")) printf("  log %d %s\n", level, line + 1);
    }
    // Thrown outside the lock: this host has no unwinding of its own that would release it.
    if (message && strstr(message, "VAD timeout suppressed")) MaybeThrow();
}

void OnStateChanged(int state, int reason, void*) {
    {
        Locked lock;
        if (g_state_count < kMaxStates) g_states[g_state_count++] = state * 10 + reason;
    }
    MaybeThrow();
}

void OnTTSComplete(void*) {
    {
        Locked lock;
        ++g_tts_completions;
    }
    MaybeThrow();
}

void OnASR(const char*, void*) {}

// Appends the piece's "content" string, escapes kept as they are (the request repeats them).
void AppendContent(const char* json) {
    const char* key = "\"content\":\"";
    const char* start = strstr(json, key);
    if (!start) return;
    start += strlen(key);
    const char* end = start;
    while (*end && *end != '"') end += end[0] == '\\' && end[1] ? 2 : 1;
    char piece[512];
    const size_t length = static_cast<size_t>(end - start) < sizeof piece - 1
                              ? static_cast<size_t>(end - start)
                              : sizeof piece - 1;
    memcpy(piece, start, length);
    piece[length] = '\0';
    Append(g_answer, sizeof g_answer, piece);
}

void OnLLM(const char* json, void*) {
    {
        Locked lock;
        if (strstr(json, "\"is_done\":true")) {
            g_answer_done = true;
        } else {
            AppendContent(json);
        }
        ++g_pieces;
        if (g_pieces <= 3) {
            Append(g_first_pieces, sizeof g_first_pieces, "    ");
            Append(g_first_pieces, sizeof g_first_pieces, json);
            Append(g_first_pieces, sizeof g_first_pieces, "\n");
        }
    }
    MaybeThrow();
}

void OnVoiceError(const char* json, void*) {
    {
        Locked lock;
        ++g_voice_errors;
        g_voice_error[0] = '\0';
        Append(g_voice_error, sizeof g_voice_error, json);
        g_voice_error_thread = GetCurrentThreadId();
    }
    MaybeThrow();
}

// --- host frames the library's stop must unwind -------------------------------------------------

IVoiceHelper* g_nested_helper = nullptr;
int g_finally_runs = 0;  // termination handlers of host frames run by the unwinding

// `depth` host frames, each with a termination handler and some stack, then the throw.
__declspec(noinline) void ThrowFromDepth(int depth) {
    volatile char room[256];
    room[0] = static_cast<char>(depth);
    __try {
        if (depth == 0) {
            MaybeThrow();
        } else {
            ThrowFromDepth(depth - 1);
        }
    } __finally {
        ++g_finally_runs;
    }
    (void)room[0];
}

// Calls back into the library, whose log line the log callback throws from (stopped inside),
// then throws itself from 50 frames further down.
bool g_vad_toggle = false;
void OnStateChangedNested(int state, int reason, void*) {
    {
        Locked lock;
        if (g_state_count < kMaxStates) g_states[g_state_count++] = state * 10 + reason;
    }
    if (!g_throwing) return;
    g_vad_toggle = !g_vad_toggle;
    g_nested_helper->SetVADTimeoutSuppressed(g_vad_toggle);
    ThrowFromDepth(49);
}

// A host deep in its own stack when it calls in: the exception is dispatched and unwound on what
// is left of it.
__declspec(noinline) void CallFromDeepStack(int depth, IVoiceHelper* helper, bool wake) {
    volatile char room[512];
    room[0] = static_cast<char>(depth);
    if (depth > 0) {
        CallFromDeepStack(depth - 1, helper, wake);
    } else if (wake) {
        helper->OnWakeEvent(true);
    } else {
        helper->OnManualClose();
    }
    (void)room[0];
}

int LineCount() {
    Locked lock;
    return g_line_count;
}

// Whether a line received since `mark` contains `text`.
bool LoggedSince(int mark, const char* text) {
    Locked lock;
    const int first = g_line_count - mark > kMaxLines ? g_line_count - kMaxLines : mark;
    for (int i = first; i < g_line_count; ++i) {
        if (strstr(g_lines[i % kMaxLines] + 1, text)) return true;
    }
    return false;
}

void PrintLinesSince(int mark) {
    Locked lock;
    const int first = g_line_count - mark > kMaxLines ? g_line_count - kMaxLines : mark;
    for (int i = first; i < g_line_count; ++i) printf("    | %s\n", g_lines[i % kMaxLines] + 1);
}

int StateCount() {
    Locked lock;
    return g_state_count;
}

// Whether the states since `mark` pass through `wanted` in that order (others may come between).
bool StatesInOrder(int mark, const int* wanted, int count) {
    Locked lock;
    int next = 0;
    for (int i = mark; i < g_state_count && next < count; ++i) {
        if (g_states[i] / 10 == wanted[next]) ++next;
    }
    return next == count;
}

// Runs this thread's message loop (GetMessage/DispatchMessage, as a game's main loop does) until
// `done` holds or `timeout_ms` passes. A thread timer wakes the loop to look at the clock.
template <typename Done>
bool PumpUntil(Done done, unsigned long long timeout_ms) {
    const unsigned long long deadline = GetTickCount64() + timeout_ms;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
    bool met = done();
    MSG message;
    while (!met && GetTickCount64() < deadline && GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        met = done();
    }
    KillTimer(nullptr, timer);
    return met;
}

// --- entry points ------------------------------------------------------------------------------

using CreateFunction = IVoiceHelper* (*)();
using DestroyFunction = void (*)(IVoiceHelper*);
CreateFunction g_create = nullptr;
DestroyFunction g_destroy = nullptr;

bool FindEntryPoints() {
#if defined(TALVEN_HOST_LOAD_LIBRARY)
    const HMODULE library = LoadLibraryA("talven.dll");
    if (!library) return false;
    g_create = reinterpret_cast<CreateFunction>(GetProcAddress(library, "CreateVoiceHelper"));
    g_destroy = reinterpret_cast<DestroyFunction>(GetProcAddress(library, "DestroyVoiceHelper"));
#else
    g_create = &CreateVoiceHelper;
    g_destroy = &DestroyVoiceHelper;
#endif
    return g_create && g_destroy;
}

// --- one call of every slot ----------------------------------------------------------------------

struct LineExpectation {
    const char* call;
    const char* line;  // null: the call logs nothing of the assistant's
};

void ExpectLine(int mark, const LineExpectation& expected) {
    const bool ok =
        expected.line ? LoggedSince(mark, expected.line) : !LoggedSince(mark, "[ai_voice_helper]");
    Check(ok, expected.call);
    if (!ok) {
        printf("    wanted %s%s; the log since the call:\n", expected.line ? "a line with " : "",
               expected.line ? expected.line : "no line of the assistant");
        PrintLinesSince(mark);
    }
}

// Every slot with arguments that change nothing outside this assistant, each checked by its
// result or by the line it logs: a call that lands in another slot shows as a wrong line, a
// wrong result or a crash.
void CheckEverySlot(IVoiceHelper* helper) {
    int mark = LineCount();
    auto line = [&](const char* call, const char* expected) {
        ExpectLine(mark, {call, expected});
        mark = LineCount();
    };
    auto result = [](bool ok, const char* call) { Check(ok, call); };

    helper->SetLogCallback(OnLog, nullptr);  // slot 26 first: the other checks read the log
    line("SetLogCallback", nullptr);
    result(helper->GetState() == 0, "GetState is 0 (Closed)");
    helper->SetStateChangedCallback(OnStateChanged, nullptr);
    line("SetStateChangedCallback", nullptr);
    helper->SetTTSCompleteCallback(OnTTSComplete, nullptr);
    line("SetTTSCompleteCallback", "[ai_voice_helper] TTS complete callback set");
    result(!helper->InitializeRTC(nullptr), "InitializeRTC(null) is false");
    line("InitializeRTC(null)", "[ai_voice_helper] InitializeRTC: invalid config");
    const AIConfig ai{"en-US", "msvc-endpoint", "text", 0.5f, 7, "msvc-voice", 1.5f};
    helper->SetAIConfig(&ai);
    line("SetAIConfig",
         "[ai_voice_helper] AI config set: llm_endpoint=msvc-endpoint, tts_voice=msvc-voice");
    const OpenAPIAuth auth{"one", "two"};
    helper->SetOpenAPIAuth(&auth);
    line("SetOpenAPIAuth", "[ai_voice_helper] OpenAPI auth set");
    helper->UpdateAuthToken("abcde");
    line("UpdateAuthToken", "[ai_voice_helper] UpdateAuthToken: token updated, length=5");
    result(!helper->InitializeTTS(nullptr, nullptr, nullptr), "InitializeTTS(null) is false");
    line("InitializeTTS(null)", "[ai_voice_helper] InitializeTTS: invalid params");
    helper->SendTextToTTS("{\"text\":\"hi\"}");
    line("SendTextToTTS", "[ai_voice_helper] SendTextToTTS: TTS not initialized");
    result(!helper->PlayMp3File(""), "PlayMp3File(\"\") is false");
    line("PlayMp3File", "[ai_voice_helper] PlayMp3File: empty path");
    result(!helper->InitializeLLM(nullptr, 0, nullptr, nullptr, true),
           "InitializeLLM(null) is false");
    line("InitializeLLM(null)", "[ai_voice_helper] InitializeLLM: invalid params");
    result(!helper->SendQueryToLLM("{}"), "SendQueryToLLM is false");
    line("SendQueryToLLM", "[ai_voice_helper] SendQueryToLLM: LLM not initialized");
    result(!helper->SendQueryWithImageToLLM("q", "aGk=", "a.png", "s"),
           "SendQueryWithImageToLLM is false");
    line("SendQueryWithImageToLLM",
         "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized");
    helper->OnManualClose();
    line("OnManualClose", "[ai_voice_helper] OnManualClose skipped, already closed");
    helper->SetASRCallback(OnASR, nullptr);
    line("SetASRCallback", nullptr);
    helper->SetLLMCallback(OnLLM, nullptr);
    line("SetLLMCallback", "[ai_voice_helper] LLM callback set");
    helper->StopTTS();
    line("StopTTS", nullptr);
    helper->SetMicrophoneMuted(true);
    line("SetMicrophoneMuted", nullptr);
    result(helper->IsMicrophoneMuted(), "IsMicrophoneMuted is true after muting");
    const int microphone = helper->GetMicrophoneState();
    result(microphone == -1 || microphone == 0, "GetMicrophoneState is -1 or 0 (muted)");
    helper->SetVADTimeoutSuppressed(true);
    line("SetVADTimeoutSuppressed", "[ai_voice_helper] VAD timeout suppressed: true");
    helper->SetSignalSuppressed("quit", true);
    line("SetSignalSuppressed", "[ai_voice_helper] Signal 'quit' suppressed: true");
    helper->CancelPendingASRMerge();
    line("CancelPendingASRMerge", nullptr);
    helper->SetRemoteAudioMuted(true);
    line("SetRemoteAudioMuted", "[ai_voice_helper] Remote audio muted");
    helper->SetVoiceErrorCallback(OnVoiceError, nullptr);
    line("SetVoiceErrorCallback", "[ai_voice_helper] Voice error callback set");
    helper->SetTTSPlaybackDone(true);
    line("SetTTSPlaybackDone", "[ai_voice_helper] SetTTSPlaybackDone: true");
    result(!helper->SetOutputVolume(0.25f), "SetOutputVolume is false without speech");
    line("SetOutputVolume(0.25)", "volume=0.25");
    result(helper->GetOutputVolume() == 1.0f, "GetOutputVolume is 1.0 without speech");
    result(!helper->SetOutputMute(true), "SetOutputMute is false without speech");
    line("SetOutputMute(true)", "mute=1");
    result(!helper->GetOutputMute(), "GetOutputMute is false without speech");
    helper->SetSessionDisplayName("Host");
    line("SetSessionDisplayName", "[ai_voice_helper] SetSessionDisplayName: TTS");
    helper->SetSessionIconPath("C:\\host.ico");
    line("SetSessionIconPath", "[ai_voice_helper] SetSessionIconPath: TTS");

    // The wake comes last: it opens the assistant, which the state callback reports.
    const int states = StateCount();
    helper->OnWakeEvent(true);
    const int opened[] = {1};
    result(StatesInOrder(states, opened, 1), "OnWakeEvent(silent) reports WaitingForInput");
}

// --- a typed round with speech -------------------------------------------------------------------

void TypedRound(IVoiceHelper* helper, int model_port, const char* speech_key) {
    int mark = LineCount();
    Check(helper->InitializeLLM("127.0.0.1", model_port, "/ws", "msvc-session", true),
          "InitializeLLM to the model service");
    char established[64];
    sprintf(established, "[127.0.0.1:%d] established", model_port);
    const bool connected = PumpUntil([&] { return LoggedSince(mark, established); }, 15000);
    Check(connected, "the model connection is up");
    if (!connected) PrintLinesSince(mark);
    Check(helper->InitializeTTS("msvc-app", speech_key, "msvc-voice"), "InitializeTTS");

    helper->OnWakeEvent(true);
    PumpUntil([&] { return helper->GetState() == 1; }, 5000);
    Check(helper->GetState() == 1, "a silent wake opens the assistant (WaitingForInput)");

    mark = LineCount();
    const int states = StateCount();
    const unsigned long long started = GetTickCount64();
    Check(helper->SendQueryToLLM("{\"type\":\"text\",\"query\":\"Hello from a Microsoft "
                                 "host\",\"trace_id\":\"msvc-1\"}"),
          "SendQueryToLLM takes the question");
    const bool answered = PumpUntil(
        [] {
            Locked lock;
            return g_answer_done;
        },
        15000);
    Check(answered, "the answer is complete");
    // The host speaks the answer, as a game speaks what it shows, and ends the speech.
    char request[sizeof g_answer + 32];
    {
        Locked lock;
        printf("  answer: %s\n", g_answer);
        sprintf(request, "{\"text\":\"%s\"}", g_answer);
    }
    helper->SendTextToTTS(request);
    helper->SendTextToTTS("{\"text\":\"[done]\"}");
    const bool over = PumpUntil(
        [&] {
            Locked lock;
            return g_tts_completions > 0 && g_state_count > states &&
                   g_states[g_state_count - 1] / 10 == 1;
        },
        30000);
    const unsigned long long took = GetTickCount64() - started;
    Check(over, "the round ends: speech complete, back to WaitingForInput");
    const int path[] = {3, 4, 1};  // ModelResponse, TTSPlaying, WaitingForInput
    Check(StatesInOrder(states, path, 3), "states ModelResponse -> TTSPlaying -> WaitingForInput");
    Check(g_pieces > 0 && strstr(g_first_pieces, "\"content\"") != nullptr,
          "answer pieces reach the LLM callback");
    {
        Locked lock;
        printf("  round: %d answer pieces, %d state changes, speech complete %d time(s), %llu ms\n",
               g_pieces, g_state_count - states, g_tts_completions, took);
        printf("  states (state*10+reason):");
        for (int i = states; i < g_state_count; ++i) printf(" %d", g_states[i]);
        printf("\n  first pieces:\n%s", g_first_pieces);
    }
    if (!over) PrintLinesSince(mark);
}

// An answer piece past the model connection's message limit is reported as a voice error, which
// the library posts to this thread's message queue: only this loop delivers it.
void VoiceErrorThroughTheMessageLoop(IVoiceHelper* helper) {
    const int mark = LineCount();
    helper->SendQueryToLLM(
        "{\"type\":\"text\",\"query\":\"too much\",\"sim\":{\"reply\":[],\"huge\":9000000}}");
    const bool delivered = PumpUntil(
        [] {
            Locked lock;
            return g_voice_errors > 0;
        },
        10000);
    Check(delivered, "a voice error arrives through GetMessage/DispatchMessage");
    if (!delivered) {
        PrintLinesSince(mark);
        return;
    }
    Locked lock;
    printf("  voice error: %s\n", g_voice_error);
    Check(g_voice_error_thread == GetCurrentThreadId(), "the voice error runs on this thread");
    Check(strstr(g_voice_error, "\"WS_MESSAGE_TOO_LARGE\"") && strstr(g_voice_error, "\"llm\""),
          "the voice error is WS_MESSAGE_TOO_LARGE of the llm module");
}

// MP3 playback needs Media Foundation, which the library loads on first use: with it the decode
// is queued (the file need not exist for that), without it the decoder is unavailable and the
// rest of the assistant works on.
void Mp3Playback(IVoiceHelper* helper, bool media_foundation) {
    const int mark = LineCount();
    const bool queued = helper->PlayMp3File("Z:\\nonexistent\\talven-cue.mp3");
    if (media_foundation) {
        Check(queued, "PlayMp3File queues the decode (Media Foundation loaded on first use)");
        return;
    }
    Check(!queued, "PlayMp3File is refused without Media Foundation");
    Check(LoggedSince(mark, "[ai_voice_helper] PlayMp3File: decoder unavailable"),
          "PlayMp3File reports the decoder unavailable");
}

// --- callbacks that throw
// --------------------------------------------------------------------------

// Each kind of callback throws at least once; the assistant must go on as if it had returned.
void ThrowingCallbacks(IVoiceHelper* helper, int model_port, const char* speech_key) {
    int mark = LineCount();
    Check(helper->InitializeLLM("127.0.0.1", model_port, "/ws", "msvc-session", true),
          "InitializeLLM to the model service");
    char established[64];
    sprintf(established, "[127.0.0.1:%d] established", model_port);
    Check(PumpUntil([&] { return LoggedSince(mark, established); }, 15000),
          "the model connection is up");
    g_throwing = true;

    mark = LineCount();
    helper->OnWakeEvent(true);
    Check(helper->GetState() == 1,
          "the wake opens the assistant although the state callback threw");
    Check(LoggedSince(mark, "[ai_voice_helper] StateChangedCallback threw"),
          "the state callback's exception is logged");

    mark = LineCount();
    helper->SetVADTimeoutSuppressed(true);
    helper->SetVADTimeoutSuppressed(false);
    Check(LoggedSince(mark, "[ai_voice_helper] VAD timeout suppressed: false"),
          "logging goes on after the log callback threw");

    mark = LineCount();
    Check(helper->SendQueryToLLM("{\"type\":\"text\",\"query\":\"Hello\",\"trace_id\":\"t-1\"}"),
          "SendQueryToLLM takes the question");
    Check(PumpUntil(
              [] {
                  Locked lock;
                  return g_answer_done;
              },
              15000),
          "every piece of the answer arrives although the LLM callback throws for each");
    Check(LoggedSince(mark, "[ai_voice_helper] LLMCallback threw"),
          "the LLM callback's exception is logged");

    mark = LineCount();
    const int errors = g_voice_errors;
    helper->SendQueryToLLM(
        "{\"type\":\"text\",\"query\":\"too much\",\"sim\":{\"reply\":[],\"huge\":9000000}}");
    Check(PumpUntil([&] { return g_voice_errors > errors; }, 10000),
          "a voice error arrives through the message loop");
    Check(PumpUntil([&] { return LoggedSince(mark, "[ai_voice_helper] EmitVoiceError failed"); },
                    2000),
          "the voice error callback's exception is logged");

    // The end of the host's speech: the speech-complete callback throws as well.
    Check(helper->InitializeTTS("msvc-app", speech_key, "msvc-voice"), "InitializeTTS");
    mark = LineCount();
    const int completions = g_tts_completions;
    helper->SendTextToTTS("{\"text\":\"Hi\"}");
    helper->SendTextToTTS("{\"text\":\"[done]\"}");
    Check(PumpUntil(
              [&] {
                  Locked lock;
                  return g_tts_completions > completions;
              },
              15000),
          "the speech completes");
    Check(
        PumpUntil([&] { return LoggedSince(mark, "[ai_voice_helper] TTSCompleteCallback threw"); },
                  2000),
        "the speech-complete callback's exception is logged");

    // A state callback that calls back in (the log callback throws inside that call) and then
    // throws from 50 frames of its own, each with a termination handler; twice, from a host that
    // is about 600 KB deep in its stack when it calls.
    g_nested_helper = helper;
    helper->SetStateChangedCallback(OnStateChangedNested, nullptr);
    mark = LineCount();
    const int throws_before = g_throws;
    g_finally_runs = 0;
    CallFromDeepStack(1200, helper, false);
    Check(helper->GetState() == 0, "a close from deep in the host's stack closes the assistant");
    CallFromDeepStack(1200, helper, true);
    Check(helper->GetState() == 1, "a wake from deep in the host's stack opens it again");
    printf("  nested: %d exception(s), %d host termination handler(s) run\n",
           g_throws - throws_before, g_finally_runs);
    Check(g_throws - throws_before == 4, "inner and outer callbacks threw, twice over");
    Check(g_finally_runs == 100, "every host frame between the throw and the library was unwound");
    Check(LoggedSince(mark, "[ai_voice_helper] VAD timeout suppressed: false"),
          "the call back into the library was made and logged");
    helper->SetStateChangedCallback(OnStateChanged, nullptr);
    g_throwing = false;
    printf("  %d exception(s) thrown from callbacks\n", g_throws);
    Check(helper->GetState() == 1, "the assistant is open and waiting after all of it");
}

// --- unload and reload ---------------------------------------------------------------------------

constexpr int kMaxThreads = 512;
DWORD g_threads_before_load[kMaxThreads];
int g_threads_before_load_count = 0;

int ListThreads(DWORD* ids, int max) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    const DWORD process = GetCurrentProcessId();
    for (int ok = Thread32First(snapshot, &entry); ok && count < max;
         ok = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ids[count++] = entry.th32ThreadID;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return count;
}

// Threads that were not there before the library was loaded and that began in the C runtime's
// thread start (where every thread of the library and of the RTC stand-in begins) or in code no
// longer mapped. The system's own threads begin elsewhere.
int LibraryThreadsLeft(bool report) {
    DWORD ids[kMaxThreads];
    const int count = ListThreads(ids, kMaxThreads);
    const HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    int left = 0;
    for (int i = 0; i < count; ++i) {
        bool old = false;
        for (int j = 0; j < g_threads_before_load_count && !old; ++j) {
            old = g_threads_before_load[j] == ids[i];
        }
        if (old) continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, 0, ids[i]);
        if (!thread) continue;  // ended meanwhile
        void* start = nullptr;
        NtQueryInformationThread(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start,
                                 nullptr);
        CloseHandle(thread);
        HMODULE module = nullptr;
        GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const char*>(start), &module);
        if (module != nullptr && module != runtime) continue;
        ++left;
        if (report) {
            char name[260] = "(unmapped)";
            if (module) GetModuleFileNameA(module, name, sizeof name);
            printf("    thread %lu began at %p in %s\n", ids[i], start, name);
        }
    }
    return left;
}

HANDLE g_unload_returned = nullptr;
HANDLE g_watchdog_running = nullptr;

// FreeLibrary under the loader lock can hang for good; then this ends the process, without the
// loader lock that ExitProcess would wait for. It runs before the unloading begins: a thread
// starting needs the loader lock too.
DWORD __stdcall UnloadWatchdog(void*) {
    SetEvent(g_watchdog_running);
    if (WaitForSingleObject(g_unload_returned, 1000) == WAIT_OBJECT_0) return 0;
    printf("FAIL FreeLibrary has not returned after 1 s\n");
    printf("msvc host: FAILED (FreeLibrary hangs)\n");
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

void ReloadCycle(int cycle, int model_port, const char* stop_url) {
    printf("  cycle %d\n", cycle);
    const HMODULE library = LoadLibraryA("talven.dll");
    Check(library != nullptr, "LoadLibrary talven.dll");
    if (!library) return;
    const auto create =
        reinterpret_cast<CreateFunction>(GetProcAddress(library, "CreateVoiceHelper"));
    const auto destroy =
        reinterpret_cast<DestroyFunction>(GetProcAddress(library, "DestroyVoiceHelper"));
    IVoiceHelper* helper = create ? create() : nullptr;
    Check(helper != nullptr, "CreateVoiceHelper");
    if (!helper) return;
    helper->SetLogCallback(OnLog, nullptr);
    helper->SetStateChangedCallback(OnStateChanged, nullptr);
    helper->SetLLMCallback(OnLLM, nullptr);
    helper->SetVoiceErrorCallback(OnVoiceError, nullptr);

    int mark = LineCount();
    const RTCConfig rtc{"msvc-app", nullptr, "msvc-room", "msvc-user", nullptr,
                        "msvc-vek", "7",     nullptr,     stop_url};
    Check(helper->InitializeRTC(&rtc), "InitializeRTC with a stop endpoint");
    Check(helper->InitializeLLM("127.0.0.1", model_port, "/ws", "msvc-session", true),
          "InitializeLLM to the model service");
    char established[64];
    sprintf(established, "[127.0.0.1:%d] established", model_port);
    Check(PumpUntil([&] { return LoggedSince(mark, established); }, 15000),
          "the model connection is up");
    helper->OnWakeEvent(false);
    const bool in_room = PumpUntil(
        [&] { return LoggedSince(mark, "[ai_voice_helper] RTC session started successfully"); },
        15000);
    Check(in_room, "a voice wake starts the RTC session");
    if (!in_room) PrintLinesSince(mark);

    {
        Locked lock;
        g_voice_errors = 0;
    }
    VoiceErrorThroughTheMessageLoop(helper);

    mark = LineCount();
    helper->OnManualClose();
    const bool stopped =
        PumpUntil([&] { return LoggedSince(mark, "[main] CallStopVoiceChat response:"); }, 15000);
    Check(stopped, "closing sends the stop request, and its answer comes back");
    if (!stopped) PrintLinesSince(mark);
    destroy(helper);

    g_unload_returned = CreateEventA(nullptr, 1, 0, nullptr);
    g_watchdog_running = CreateEventA(nullptr, 1, 0, nullptr);
    const HANDLE watchdog = CreateThread(nullptr, 0, UnloadWatchdog, nullptr, 0, nullptr);
    WaitForSingleObject(g_watchdog_running, INFINITE);
    CloseHandle(g_watchdog_running);
    const unsigned long long before = GetTickCount64();
    FreeLibrary(library);
    const unsigned long long took = GetTickCount64() - before;
    SetEvent(g_unload_returned);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(g_unload_returned);
    printf("  FreeLibrary returned after %llu ms\n", took);
    Check(GetModuleHandleA("talven.dll") == nullptr, "talven.dll is unloaded");
    Check(GetModuleHandleA("rtcsim.dll") == nullptr, "rtcsim.dll is unloaded with it");
    Check(LibraryThreadsLeft(true) == 0, "no thread of the library is left");
}

// The stop request of the destroyed assistant names a host whose lookup never answers in time
// (the resolver of run_stalled_lookup.sh is silent): the lookup thread outlives the assistant and
// the HTTP worker. FreeLibrary must return at once, and the library goes once the lookup ends,
// without a crash then or later.
void StalledLookupCycle(int model_port) {
    const HMODULE library = LoadLibraryA("talven.dll");
    Check(library != nullptr, "LoadLibrary talven.dll");
    if (!library) return;
    const auto create =
        reinterpret_cast<CreateFunction>(GetProcAddress(library, "CreateVoiceHelper"));
    const auto destroy =
        reinterpret_cast<DestroyFunction>(GetProcAddress(library, "DestroyVoiceHelper"));
    IVoiceHelper* helper = create ? create() : nullptr;
    Check(helper != nullptr, "CreateVoiceHelper");
    if (!helper) return;
    helper->SetLogCallback(OnLog, nullptr);
    int mark = LineCount();
    const RTCConfig rtc{"msvc-app",  nullptr, "msvc-room",
                        "msvc-user", nullptr, "msvc-vek",
                        "7",         nullptr, "http://stalled-lookup.talven.test/stop"};
    Check(helper->InitializeRTC(&rtc), "InitializeRTC with a stop endpoint that never resolves");
    Check(helper->InitializeLLM("127.0.0.1", model_port, "/ws", "msvc-session", true),
          "InitializeLLM to the model service");
    char established[64];
    sprintf(established, "[127.0.0.1:%d] established", model_port);
    Check(PumpUntil([&] { return LoggedSince(mark, established); }, 15000),
          "the model connection is up");
    helper->OnWakeEvent(false);
    const bool in_room = PumpUntil(
        [&] { return LoggedSince(mark, "[ai_voice_helper] RTC session started successfully"); },
        15000);
    Check(in_room, "a voice wake starts the RTC session");
    if (!in_room) PrintLinesSince(mark);
    helper->SetLogCallback(nullptr, nullptr);
    unsigned long long before = GetTickCount64();
    destroy(helper);
    printf("  DestroyVoiceHelper returned after %llu ms\n", GetTickCount64() - before);

    g_unload_returned = CreateEventA(nullptr, 1, 0, nullptr);
    g_watchdog_running = CreateEventA(nullptr, 1, 0, nullptr);
    const HANDLE watchdog = CreateThread(nullptr, 0, UnloadWatchdog, nullptr, 0, nullptr);
    WaitForSingleObject(g_watchdog_running, INFINITE);
    CloseHandle(g_watchdog_running);
    before = GetTickCount64();
    FreeLibrary(library);
    printf("  FreeLibrary returned after %llu ms\n", GetTickCount64() - before);
    SetEvent(g_unload_returned);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(g_unload_returned);
    Check(GetModuleHandleA("talven.dll") != nullptr,
          "talven.dll stays while the lookup still runs");
    before = GetTickCount64();
    while (GetModuleHandleA("talven.dll") != nullptr && GetTickCount64() - before < 20000) {
        Sleep(50);
    }
    printf("  talven.dll unloaded %llu ms after FreeLibrary returned\n", GetTickCount64() - before);
    Check(GetModuleHandleA("talven.dll") == nullptr, "talven.dll goes once the lookup ends");
    Sleep(500);
    Check(LibraryThreadsLeft(true) == 0, "no thread of the library is left");
}

int StalledLookup() {
    g_started_ms = GetTickCount64();
    InitializeCriticalSection(&g_lock);
    const char* port = getenv("TALVEN_MSVC_HOST_MODEL_PORT");
    Check(port != nullptr, "service settings in the environment");
    if (!port) return g_failures;
    g_threads_before_load_count = ListThreads(g_threads_before_load, kMaxThreads);
    StalledLookupCycle(atoi(port));
    // And the library loads and works again afterwards.
    const HMODULE library = LoadLibraryA("talven.dll");
    Check(library != nullptr, "LoadLibrary talven.dll again");
    if (!library) return g_failures;
    const auto create =
        reinterpret_cast<CreateFunction>(GetProcAddress(library, "CreateVoiceHelper"));
    const auto destroy =
        reinterpret_cast<DestroyFunction>(GetProcAddress(library, "DestroyVoiceHelper"));
    IVoiceHelper* helper = create ? create() : nullptr;
    Check(helper != nullptr && helper->GetState() == 0, "a new assistant after the reload");
    if (helper) destroy(helper);
    FreeLibrary(library);
    Check(GetModuleHandleA("talven.dll") == nullptr, "talven.dll is unloaded again");
    return g_failures;
}

int ReloadCycles() {
    g_started_ms = GetTickCount64();
    InitializeCriticalSection(&g_lock);
    const char* port = getenv("TALVEN_MSVC_HOST_MODEL_PORT");
    const char* stop_url = getenv("TALVEN_MSVC_HOST_STOP_URL");
    Check(port && stop_url, "service settings in the environment");
#if !defined(TALVEN_HOST_LOAD_LIBRARY)
    Check(false, "a host linked against talven.lib cannot unload it: use the LoadLibrary build");
#endif
    if (!port || !stop_url || g_failures) return g_failures;
    g_threads_before_load_count = ListThreads(g_threads_before_load, kMaxThreads);
    for (int cycle = 1; cycle <= 3; ++cycle) ReloadCycle(cycle, atoi(port), stop_url);
    return g_failures;
}

enum class Mode { kSlotsOnly, kRound, kRoundWithoutMediaFoundation, kThrowingCallbacks };

constexpr DWORD kCoinitApartmentThreaded = 2;
constexpr int kAptTypeSta = 0;
constexpr int kAptTypeMainSta = 3;

bool InSingleThreadedApartment() {
    int type = -1;
    int qualifier = 0;
    return CoGetApartmentType(&type, &qualifier) == 0 &&
           (type == kAptTypeSta || type == kAptTypeMainSta);
}

int Run(Mode mode, bool single_threaded) {
    g_started_ms = GetTickCount64();
    InitializeCriticalSection(&g_lock);
    // A UI thread, as a game's main thread often is: every call below comes from it.
    if (single_threaded) {
        Check(CoInitializeEx(nullptr, kCoinitApartmentThreaded) == 0,
              "this thread enters a single-threaded apartment");
    }
    Check(FindEntryPoints(), "CreateVoiceHelper and DestroyVoiceHelper found");
    if (g_failures) return g_failures;

    // Every slot on an assistant of its own, released by the host's own delete expression: a
    // virtual call of slot 0 with flag 1.
    IVoiceHelper* probe = g_create();
    Check(probe != nullptr, "CreateVoiceHelper");
    if (!probe) return g_failures;
    CheckEverySlot(probe);
    int mark = LineCount();
    delete probe;
    Check(LoggedSince(mark, "[ai_voice_helper]"), "delete runs the assistant's teardown");

    IVoiceHelper* helper = g_create();
    Check(helper != nullptr, "CreateVoiceHelper (second assistant)");
    if (!helper) return g_failures;
    helper->SetLogCallback(OnLog, nullptr);
    helper->SetStateChangedCallback(OnStateChanged, nullptr);
    helper->SetTTSCompleteCallback(OnTTSComplete, nullptr);
    helper->SetASRCallback(OnASR, nullptr);
    helper->SetLLMCallback(OnLLM, nullptr);
    helper->SetVoiceErrorCallback(OnVoiceError, nullptr);

    if (mode != Mode::kSlotsOnly) {
        const char* port = getenv("TALVEN_MSVC_HOST_MODEL_PORT");
        const char* key = getenv("TALVEN_MSVC_HOST_SPEECH_KEY");
        Check(port && key, "service settings in the environment");
        if (port && key && mode == Mode::kThrowingCallbacks) {
            ThrowingCallbacks(helper, atoi(port), key);
        } else if (port && key) {
            TypedRound(helper, atoi(port), key);
            VoiceErrorThroughTheMessageLoop(helper);
            Mp3Playback(helper, mode != Mode::kRoundWithoutMediaFoundation);
        }
    }

    mark = LineCount();
    g_destroy(helper);
    Check(LoggedSince(mark, "[voice_api] Voice helper instance destroyed"),
          "DestroyVoiceHelper destroys the assistant");
    if (single_threaded) {
        Check(InSingleThreadedApartment(), "this thread is still in its single-threaded apartment");
        CoUninitialize();
    }
    return g_failures;
}

}  // namespace

extern "C" void mainCRTStartup() {
    const char* command = GetCommandLineA();
    int failures = 0;
    if (strstr(command, "--reload-cycles")) {
        failures = ReloadCycles();
    } else if (strstr(command, "--stalled-lookup")) {
        failures = StalledLookup();
    } else {
        Mode mode = Mode::kRound;
        if (strstr(command, "--slots-only")) mode = Mode::kSlotsOnly;
        if (strstr(command, "--without-media-foundation")) {
            mode = Mode::kRoundWithoutMediaFoundation;
        }
        if (strstr(command, "--throwing-callbacks")) mode = Mode::kThrowingCallbacks;
        failures = Run(mode, strstr(command, "--single-threaded-apartment") != nullptr);
    }
    printf("msvc host: %s (%d failed check(s))\n", failures ? "FAILED" : "passed", failures);
    fflush(nullptr);
    ExitProcess(static_cast<unsigned int>(failures));
}
