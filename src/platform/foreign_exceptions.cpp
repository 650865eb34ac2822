#include "platform/foreign_exceptions.h"

namespace talven::platform {

std::uint32_t CallStoppingForeignExceptions(void (*function)(void*), void* context) {
    function(context);
    return 0;
}

std::string DescribeForeignException(std::uint32_t) {
    return "foreign exception";
}

}  // namespace talven::platform
