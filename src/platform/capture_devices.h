// Audio capture endpoints of the system.
#pragma once

namespace talven::platform {

// Number of capture devices present and usable; 0 when there are none, -1 when they cannot be
// enumerated.
int CountActiveCaptureEndpoints();

}  // namespace talven::platform
