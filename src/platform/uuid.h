// Fresh random identifiers in their 36-character lower-case text form (8-4-4-4-12).
#pragma once

#include <string>

namespace talven::platform {

std::string NewUuid();

}  // namespace talven::platform
