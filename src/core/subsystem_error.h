// A failure reported by a subsystem on its own thread, on its way to the host's thread.
#pragma once

#include <string>

namespace talven {

struct SubsystemError {
    std::string module;
    std::string code;
    std::string message;
};

}  // namespace talven
