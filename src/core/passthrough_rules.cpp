/*
 * Compares a query with a fixed table of rules, each a list of pairs that must all be present, and
 * reports the first match in table order.
 */
#include "core/passthrough_rules.h"

#include <string_view>
#include <utility>
#include <vector>

namespace talven {
namespace {

using Rule = std::vector<std::pair<std::string_view, std::string_view>>;

const std::vector<Rule>& Rules() {
    // The views point at string literals, which outlive the table.
    static const std::vector<Rule> rules = {
        {{"type", "instruction"}, {"instruction_info", "research_report"}},
    };
    return rules;
}

bool Matches(const Json::Value& query, const Rule& rule) {
    for (const auto& [key, value] : rule) {
        const Json::Value* member = query.find(key.data(), key.data() + key.size());
        // The type is checked before asString, which would turn the number 1 into "1" and throw on
        // an object.
        if (!member || !member->isString() || member->asString() != value) return false;
    }
    return true;
}

std::string Label(const Rule& rule) {
    std::string label;
    // Only the first two pairs are named, even where a rule compares more.
    for (std::size_t i = 0; i < rule.size() && i < 2; ++i) {
        if (i > 0) label += ",";
        label.append(rule[i].first).append("=").append(rule[i].second);
    }
    return label;
}

}  // namespace

int MatchPassthroughRule(const Json::Value& query, std::string& label) {
    if (!query.isObject()) return -1;
    const std::vector<Rule>& rules = Rules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (Matches(query, rules[i])) {
            label = Label(rules[i]);
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace talven
