// String literals read as the values the policy schema declares beside them.
//
// The temporal language writes an address, an instant or a duration only as
// a string (`input.ip: "10.0.0.1"`), while a request carries such a field as
// a value of its declared type. So when the program is built, each literal
// that meets such a field is read once, by the reader that reads requests,
// and then equals every spelling of its value and nothing else. A text that
// spells no value of the type equals nothing.
#pragma once

#include <vector>

#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// Marks with its type and value (`Term::Str::declared_type`, `extension`)
// every string literal of `condition` that meets a value declared `ipaddr`,
// `datetime` or `duration`:
//  - the argument of a predicate whose field is so declared in the context of
//    the predicate's action (`input.ip` is `context.input.ip`);
//  - an operand of a comparison whose other operand is a context field, a
//    `principal` / `resource` attribute or a variable whose binder declares
//    that type. A field or attribute counts where every action of `actions`
//    (every principal or resource type they apply to) that declares it
//    declares it of the same one of these types.
// Other literals are left as they are.
void type_string_literals(TemporalCondition& condition, const std::vector<ActionPair>& actions,
                          const cedar::Schema& schema);

// The same for the condition of every monitor, against the monitor's actions.
void type_string_literals(std::vector<TemporalMonitor>& monitors, const cedar::Schema& schema);

}  // namespace kestrum
