#include "llm/json_node_budget.h"

namespace talven {

std::size_t JsonNodeCountUpperBound(std::string_view text) {
    std::size_t count = 1;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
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
        // The parser skips comments, so a quote or a comma inside one counts for nothing.
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/')) {
            const bool block = text[i + 1] == '*';
            const std::size_t end =
                block ? text.find("*/", i + 2) : text.find_first_of("\r\n", i + 2);
            if (end == std::string_view::npos) break;
            i = block ? end + 1 : end;
            continue;
        }
        switch (c) {
            case '"':
                // A string, value or key, costs an allocation of its own beside its node.
                ++count;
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
