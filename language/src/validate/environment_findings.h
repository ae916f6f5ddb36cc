// Findings that hold in some request environments of a rule, gathered over
// the rule's actions: identical ones (one message at one place) become one
// finding, which names the environments it holds in, unless that is all of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "extension/temporal/schema_info.h"
#include "validate/condition_walk.h"

namespace kestrum {

class EnvironmentFindings {
public:
    explicit EnvironmentFindings(std::vector<NodeFinding>& out) : out_(out) {}

    // The findings added next are of `action`'s requests; null for an action
    // the schema lacks, whose requests no environment names. `action` must
    // outlive this.
    void judge(const ActionEnvironments* action);

    // A finding without environments is kept once per message and place,
    // unqualified; one with them joins the identical one found before, if
    // any.
    void add(NodeFinding finding);

    // Appends to each joined finding the environments it holds in, where
    // those are not every environment judged.
    void name_environments();

private:
    struct Joined {
        std::size_t index;  // into `out_`
        std::vector<EnvironmentBlock> where;
        std::map<const cedar::SchemaAction*, std::vector<std::size_t>> by_action;  // into `where`
        bool whole = false;  // also found without environments: said of the rule
    };

    std::vector<NodeFinding>& out_;
    std::map<const cedar::SchemaAction*, const ActionEnvironments*> judged_;
    bool judged_unknown_ = false;
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> seen_;  // to `joined_` or npos
    std::vector<Joined> joined_;

    bool holds_everywhere(const std::vector<EnvironmentBlock>& where) const;
    std::string describe(const std::vector<EnvironmentBlock>& where) const;
};

}  // namespace kestrum
