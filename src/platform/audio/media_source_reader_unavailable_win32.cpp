// The Windows media source reader until the Media Foundation backend exists: start-up fails, so
// MP3 playback reports its decoder unavailable.
#include "platform/audio/media_source_reader.h"

#include <atomic>

namespace talven::platform {
namespace {

std::atomic<HResult> g_startup_failure{kSOk};

}  // namespace

HResult MediaStartup() {
    const HResult forced = g_startup_failure.load();
    return forced != kSOk ? forced : kEClassNotRegistered;
}

void MediaShutdown() {}

void SetMediaStartupFailureForTesting(HResult hr) {
    g_startup_failure.store(hr);
}

HResult SourceReader::CreateFromUrl(std::u16string_view, std::unique_ptr<SourceReader>* reader) {
    if (reader == nullptr) return kEPointer;
    reader->reset();
    return kMfENotInitialized;
}

}  // namespace talven::platform
