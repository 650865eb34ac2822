// A reference of the library on its own module, for as long as something of it runs on its own:
// a host that unloads the library while an assistant still lives (it never destroyed it) would
// otherwise leave that assistant's threads and window running in unmapped code. With a hold the
// library stays loaded, leaked like the assistant, and the host's process runs on. Elsewhere the
// hold is nothing.
#pragma once

namespace talven::platform {

class LibraryHold {
  public:
    LibraryHold();
    // Gives the reference back. The host still holds the library while it destroys an assistant,
    // so this never unloads the code it runs in.
    ~LibraryHold();
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

  private:
#if defined(_WIN32)
    // Only Windows holds a reference; clang rejects a private field no other code reads.
    void* module_ = nullptr;
#endif
};

}  // namespace talven::platform
