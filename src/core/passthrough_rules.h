// Queries that go to the model service as they are, in any state, without opening a round.
#pragma once

#include <json/json.h>

#include <string>

namespace talven {

// Index of the first rule the query matches (writing its label, e.g.
// "type=instruction,instruction_info=research_report"), or -1. A rule matches a JSON object
// that has every one of its keys with exactly the rule's string value.
int MatchPassthroughRule(const Json::Value& query, std::string& label);

}  // namespace talven
