#include "platform/library_hold.h"

namespace talven::platform {

LibraryHold::LibraryHold() = default;
LibraryHold::~LibraryHold() = default;

}  // namespace talven::platform
