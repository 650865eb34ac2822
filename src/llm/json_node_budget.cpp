#include "llm/json_node_budget.h"

namespace talven {

std::size_t JsonNodeCountUpperBound(std::string_view text) {
    std::size_t count = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case ',':
            case ':':
            case '[':
            case '{':
                ++count;
                break;
            default:
                break;
        }
    }
    return count;
}

}  // namespace talven
