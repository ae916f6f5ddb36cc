#include "validate/environment_findings.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/brief.h"

namespace kestrum {

namespace {

constexpr std::string_view MSG_IN_REQUESTS = "{} in a request for {}";
constexpr std::string_view MSG_IN_REQUESTS_FIRST = "in a request for {}: {}";
constexpr std::string_view WHOSE_PRINCIPAL = " whose principal is of type {}";
constexpr std::string_view WHOSE_RESOURCE = " whose resource is of type {}";
constexpr std::string_view WHOSE_BOTH = " whose principal is of type {} and resource of type {}";
constexpr std::string_view NAME = "`{}`";
constexpr std::string_view LAST_NAME = "{} or {}";
constexpr std::string_view MORE_NAMES = "{} or {} more";
constexpr std::string_view OR_FOR = ", or for ";

// A description holds up to three lists per group of actions, and stands
// beside a message that quotes its own literals: its names are cut shorter
// than a literal, each list and the groups after the first kept short.
constexpr std::size_t ENVIRONMENT_NAME_BYTES = 64;
constexpr std::size_t ENVIRONMENT_LIST_BYTES = 64;
constexpr std::size_t ENVIRONMENT_GROUPS_BYTES = 240;
// A finding with its environments stays under a kilobyte: a description
// that the message leaves no room for is cut to the room left, but never
// below ENVIRONMENT_ROOM_MIN, so that it still names an action. (A message
// quotes at most four names, each brief, in fewer than 900 bytes.)
constexpr std::size_t FINDING_BYTES = 960;
constexpr std::size_t ENVIRONMENT_ROOM_MIN = 100;

// "`a`", "`a` or `b`", "`a`, `b` or `c`", "`a`, ..., `e` or 3 more" of
// `total` names, the first ones given; each name brief.
std::string name_list(const std::vector<std::string>& first, std::size_t total) {
    base::BriefList list(ENVIRONMENT_NAME_BYTES, ENVIRONMENT_LIST_BYTES);
    std::vector<std::string> names;
    for (const std::string& name : first) {
        if (auto quoted = list.take(name)) names.push_back(fmt::format(fmt::runtime(NAME), *quoted));
    }
    const std::size_t shown = names.size();
    const bool more = total > shown;
    std::string out;
    for (std::size_t k = 0; k < shown; ++k) {
        if (k == 0) {
            out = names[k];
        } else if (k + 1 == shown && !more) {
            out = fmt::format(fmt::runtime(LAST_NAME), out, names[k]);
        } else {
            out += ", " + names[k];
        }
    }
    if (more) out = fmt::format(fmt::runtime(MORE_NAMES), out, total - shown);
    return out;
}

std::string type_list(const std::vector<const cedar::EntityType*>& types) {
    std::vector<std::string> first;
    for (std::size_t k = 0; k < types.size() && k < base::BRIEF_LIST_ITEMS; ++k) first.push_back(types[k]->to_string());
    return name_list(first, types.size());
}

}  // namespace

void EnvironmentFindings::judge(const ActionEnvironments* action) {
    if (action == nullptr) {
        judged_unknown_ = true;
    } else {
        judged_.emplace(action->action.action, action);
    }
}

void EnvironmentFindings::add(NodeFinding finding) {
    auto [entry, fresh] = seen_.try_emplace({finding.message, finding.start}, std::size_t(-1));
    if (finding.where.empty()) {
        if (fresh) {
            out_.push_back(std::move(finding));
        } else if (entry->second != std::size_t(-1)) {
            joined_[entry->second].whole = true;  // the same whichever action comes first
        }
        return;
    }
    if (fresh) {
        entry->second = joined_.size();
        joined_.push_back(Joined{out_.size(), {}, {}, false});
    } else if (entry->second == std::size_t(-1)) {
        return;  // said of the rule as a whole already
    }
    Joined& joined = joined_[entry->second];
    for (EnvironmentBlock& block : finding.where) {
        // Only blocks of the same action can be equal; a rule may have many
        // actions, each with few blocks.
        std::vector<std::size_t>& same_action = joined.by_action[block.action.action];
        const bool known = std::ranges::any_of(same_action, [&](std::size_t k) { return joined.where[k] == block; });
        if (known) continue;
        same_action.push_back(joined.where.size());
        joined.where.push_back(std::move(block));
    }
    if (fresh) {
        finding.where.clear();
        out_.push_back(std::move(finding));
    }
}

bool EnvironmentFindings::holds_everywhere(const std::vector<EnvironmentBlock>& where) const {
    if (judged_unknown_) return false;
    // The blocks of one action come from distinct pairs of types, so they
    // do not overlap: they cover the action when their sizes add up to it.
    std::map<const cedar::SchemaAction*, std::size_t> covered;
    for (const EnvironmentBlock& block : where) covered[block.action.action] += block.size();
    return std::ranges::all_of(judged_, [&](const auto& entry) {
        const auto found = covered.find(entry.first);
        return found != covered.end() && found->second >= entry.second->size();
    });
}

std::string EnvironmentFindings::describe(const std::vector<EnvironmentBlock>& where) const {
    // Actions whose blocks read alike are named together, in the order met.
    std::vector<std::pair<std::string, std::vector<std::string>>> alike;
    for (const EnvironmentBlock& block : where) {
        const auto judged = judged_.find(block.action.action);
        const bool all_principals =
            judged == judged_.end() || block.principals.size() == judged->second->principals.size();
        const bool all_resources =
            judged == judged_.end() || block.resources.size() == judged->second->resources.size();
        std::string whose;
        if (!all_principals && !all_resources) {
            whose = fmt::format(fmt::runtime(WHOSE_BOTH), type_list(block.principals), type_list(block.resources));
        } else if (!all_principals) {
            whose = fmt::format(fmt::runtime(WHOSE_PRINCIPAL), type_list(block.principals));
        } else if (!all_resources) {
            whose = fmt::format(fmt::runtime(WHOSE_RESOURCE), type_list(block.resources));
        }
        auto same = std::ranges::find(alike, whose, &std::pair<std::string, std::vector<std::string>>::first);
        if (same == alike.end()) same = alike.insert(alike.end(), {std::move(whose), {}});
        same->second.push_back(action_display_name(block.action));
    }
    std::string out;
    std::size_t left = 0;
    for (std::size_t k = 0; k < alike.size(); ++k) {
        if (k >= base::BRIEF_LIST_ITEMS || left > 0) {
            left += alike[k].second.size();
            continue;
        }
        std::string group = name_list(alike[k].second, alike[k].second.size()) + alike[k].first;
        if (k > 0 && out.size() + OR_FOR.size() + group.size() > ENVIRONMENT_GROUPS_BYTES) {
            left += alike[k].second.size();
            continue;
        }
        if (k > 0) out += OR_FOR;
        out += group;
    }
    if (left > 0) out = fmt::format(fmt::runtime(MORE_NAMES), out, left);
    return out;
}

void EnvironmentFindings::name_environments() {
    for (const Joined& joined : joined_) {
        if (joined.whole || holds_everywhere(joined.where)) continue;
        NodeFinding& finding = out_[joined.index];
        const std::size_t room =
            std::max(ENVIRONMENT_ROOM_MIN, FINDING_BYTES - std::min(FINDING_BYTES, finding.message.size()));
        const std::string where = base::brief(describe(joined.where), room);
        finding.message = finding.where_first ? fmt::format(fmt::runtime(MSG_IN_REQUESTS_FIRST), where, finding.message)
                                              : fmt::format(fmt::runtime(MSG_IN_REQUESTS), finding.message, where);
    }
}

}  // namespace kestrum
