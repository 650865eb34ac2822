/* A MinGW-built C host that loads talven.dll with LoadLibrary and unloads it the ways plug-in
 * hosts do, some of them against the library's thread contract. Whatever the host does, the
 * library must not leave code behind that runs after its unloading, nor lean on modules the host
 * owns. The last line says whether every check passed: a crash under Wine may still exit with 0.
 *
 *   unload_host.exe destroy-off-thread   the assistant is made here and destroyed on another
 *                                        thread, which unloads the library at once; this thread
 *                                        pumps its messages afterwards, then loads it again
 *   unload_host.exe two-threads          an assistant on each of two threads, each destroyed there
 *   unload_host.exe unload-alive         FreeLibrary while an assistant lives and reconnects
 *   unload_host.exe host-media-foundation
 *                                        the host loads Media Foundation itself and unloads it
 *                                        while the library is in use */
#include <talven/talven_c.h>

#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef TalvenHelper* (*CreateFunction)(void);
typedef void (*DestroyFunction)(TalvenHelper*);
typedef int (*InitializeLlmFunction)(TalvenHelper*, const char*, int, const char*, const char*,
                                     int);
typedef void (*SetLogCallbackFunction)(TalvenHelper*, LogCallback, void*);

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    fflush(stdout);
    if (!ok) ++failures;
}

typedef struct Library {
    HMODULE module;
    CreateFunction create;
    DestroyFunction destroy;
    InitializeLlmFunction initialize_llm;
    SetLogCallbackFunction set_log_callback;
} Library;

static int load(Library* library) {
    memset(library, 0, sizeof *library);
    library->module = LoadLibraryA("talven.dll");
    if (!library->module) return 0;
    library->create = (CreateFunction)(void*)GetProcAddress(library->module, "talven_create");
    library->destroy = (DestroyFunction)(void*)GetProcAddress(library->module, "talven_destroy");
    library->initialize_llm =
        (InitializeLlmFunction)(void*)GetProcAddress(library->module, "talven_initialize_llm");
    library->set_log_callback =
        (SetLogCallbackFunction)(void*)GetProcAddress(library->module, "talven_set_log_callback");
    return library->create && library->destroy && library->initialize_llm &&
           library->set_log_callback;
}

/* Dispatches this thread's messages for `ms` milliseconds, as a game's main loop does. */
static void pump(DWORD ms) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (GetTickCount64() < deadline) {
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
    }
}

static HANDLE unload_returned;

/* FreeLibrary may hang under the loader lock; this ends the run instead of the test's limit. */
static DWORD WINAPI unload_watchdog(void* argument) {
    (void)argument;
    if (WaitForSingleObject(unload_returned, 2000) == WAIT_OBJECT_0) return 0;
    printf("FAIL FreeLibrary has not returned after 2 s\nunload host: FAILED\n");
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

static void free_library_watched(HMODULE module) {
    unload_returned = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE watchdog = CreateThread(NULL, 0, unload_watchdog, NULL, 0, NULL);
    FreeLibrary(module);
    SetEvent(unload_returned);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(unload_returned);
}

/* --- destroy-off-thread ----------------------------------------------------------------------- */

typedef struct OffThreadDestroy {
    Library* library;
    TalvenHelper* helper;
} OffThreadDestroy;

static DWORD WINAPI destroy_and_unload(void* argument) {
    OffThreadDestroy* job = (OffThreadDestroy*)argument;
    job->library->destroy(job->helper);
    free_library_watched(job->library->module);
    return 0;
}

static void destroy_off_thread(void) {
    Library library;
    check(load(&library), "LoadLibrary talven.dll");
    if (!library.module) return;
    TalvenHelper* helper = library.create();
    check(helper != NULL, "talven_create on this thread");
    check(FindWindowExA(HWND_MESSAGE, NULL, "TalvenMessageWindow", NULL) != NULL,
          "the assistant's message window exists");
    OffThreadDestroy job = {&library, helper};
    HANDLE thread = CreateThread(NULL, 0, destroy_and_unload, &job, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    check(GetModuleHandleA("talven.dll") == NULL, "talven.dll is unloaded");
    /* The window belongs to this thread; whatever is queued for it reaches it only now. */
    pump(300);
    check(1, "this thread's message loop runs on after the unloading");
    check(FindWindowExA(HWND_MESSAGE, NULL, "TalvenMessageWindow", NULL) == NULL,
          "the window is gone once its thread pumped");

    Library again;
    check(load(&again), "LoadLibrary talven.dll again");
    if (!again.module) return;
    helper = again.create();
    check(helper != NULL, "talven_create after the reload");
    check(FindWindowExA(HWND_MESSAGE, NULL, "TalvenMessageWindow", NULL) != NULL,
          "the reloaded library makes its message window (voice errors have a way in)");
    again.destroy(helper);
    free_library_watched(again.module);
    check(GetModuleHandleA("talven.dll") == NULL, "talven.dll is unloaded again");
}

/* --- two-threads ----------------------------------------------------------------------------- */

typedef struct OwnThread {
    Library* library;
    HANDLE created; /* set once this thread's assistant exists */
    HANDLE destroy; /* set when this thread is to destroy it */
    int made;
} OwnThread;

/* A UI thread of its own: makes an assistant, pumps, destroys it when told. */
static DWORD WINAPI assistant_thread(void* argument) {
    OwnThread* own = (OwnThread*)argument;
    TalvenHelper* helper = own->library->create();
    own->made = helper != NULL;
    SetEvent(own->created);
    while (MsgWaitForMultipleObjects(1, &own->destroy, FALSE, INFINITE, QS_ALLINPUT) !=
           WAIT_OBJECT_0) {
        pump(0);
    }
    if (helper) own->library->destroy(helper);
    return 0;
}

static int count_windows(void) {
    int count = 0;
    HWND window = NULL;
    while ((window = FindWindowExA(HWND_MESSAGE, window, "TalvenMessageWindow", NULL)) != NULL) {
        ++count;
    }
    return count;
}

static void two_threads(void) {
    Library library;
    check(load(&library), "LoadLibrary talven.dll");
    if (!library.module) return;
    OwnThread own[2];
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        own[i].library = &library;
        own[i].created = CreateEventA(NULL, TRUE, FALSE, NULL);
        own[i].destroy = CreateEventA(NULL, TRUE, FALSE, NULL);
        own[i].made = 0;
        threads[i] = CreateThread(NULL, 0, assistant_thread, &own[i], 0, NULL);
        WaitForSingleObject(own[i].created, INFINITE);
    }
    check(own[0].made && own[1].made, "an assistant on each of two threads");
    check(count_windows() == 2, "each has its message window");
    for (int i = 0; i < 2; ++i) {
        SetEvent(own[i].destroy);
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
        CloseHandle(own[i].created);
        CloseHandle(own[i].destroy);
        check(count_windows() == 1 - i, "destroyed on its own thread, its window goes");
    }
    free_library_watched(library.module);
    check(GetModuleHandleA("talven.dll") == NULL, "talven.dll is unloaded");
    check(load(&library), "LoadLibrary talven.dll again");
    TalvenHelper* helper = library.create();
    check(count_windows() == 1, "the reloaded library makes its message window");
    library.destroy(helper);
    free_library_watched(library.module);
    check(GetModuleHandleA("talven.dll") == NULL, "talven.dll is unloaded again");
}

/* --- unload-alive ----------------------------------------------------------------------------- */

/* A port nobody listens on: the model client keeps reconnecting on its own threads. */
static int closed_port(void) {
    return 1;
}

static void unload_alive(void) {
    Library library;
    check(load(&library), "LoadLibrary talven.dll");
    if (!library.module) return;
    TalvenHelper* helper = library.create();
    check(helper != NULL, "talven_create");
    check(library.initialize_llm(helper, "127.0.0.1", closed_port(), "/ws", "token", 0) == 1,
          "talven_initialize_llm to a closed port");
    free_library_watched(library.module);
    check(1, "FreeLibrary returns with the assistant alive");
    /* The model client's reconnect attempts come within the first seconds. */
    pump(3000);
    check(1, "the process runs on while the forgotten assistant's threads do");
    check(GetModuleHandleA("talven.dll") != NULL,
          "talven.dll stays loaded while an assistant lives");
}

/* --- host-media-foundation -------------------------------------------------------------------- */

static volatile LONG decoder_starts = 0;

static void count_decoder_starts(int level, const char* message, void* user_data) {
    (void)level;
    (void)user_data;
    if (strstr(message, "[mp3_decoder] decoder thread started"))
        InterlockedIncrement(&decoder_starts);
}

static void host_media_foundation(void) {
    HMODULE platform = LoadLibraryA("mfplat.dll");
    HMODULE reader = LoadLibraryA("mfreadwrite.dll");
    check(platform && reader, "the host loads mfplat.dll and mfreadwrite.dll itself");
    if (!platform || !reader) return;
    Library library;
    check(load(&library), "LoadLibrary talven.dll");
    if (!library.module) return;
    TalvenHelper* helper = library.create();
    check(helper != NULL, "talven_create (its MP3 decoder starts Media Foundation)");
    /* The registration is the process's: it reports the next assistant's decoder too. */
    library.set_log_callback(helper, count_decoder_starts, NULL);
    library.destroy(helper);
    FreeLibrary(reader);
    FreeLibrary(platform);
    check(GetModuleHandleA("mfreadwrite.dll") != NULL && GetModuleHandleA("mfplat.dll") != NULL,
          "Media Foundation stays loaded for the library after the host let it go");
    helper = library.create();
    check(helper != NULL, "talven_create after the host unloaded Media Foundation");
    check(decoder_starts == 1, "its MP3 decoder starts Media Foundation again");
    library.destroy(helper);
    free_library_watched(library.module);
    check(GetModuleHandleA("talven.dll") == NULL, "talven.dll is unloaded");
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "destroy-off-thread") == 0) {
        destroy_off_thread();
    } else if (strcmp(mode, "two-threads") == 0) {
        two_threads();
    } else if (strcmp(mode, "unload-alive") == 0) {
        unload_alive();
    } else if (strcmp(mode, "host-media-foundation") == 0) {
        host_media_foundation();
    } else {
        check(0, "a known mode");
    }
    printf("unload host: %s (%d failed check(s))\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures;
}
