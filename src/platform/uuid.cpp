/*
 * Draws a random UUID with libuuid and returns it as text.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace talven::platform {

std::string NewUuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace talven::platform
