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

// Gives each string literal of the monitor's condition the readings of the
// types it meets (`Term::Str::readings`), by the type the schema declares for
// what it meets in each request environment of the monitor (see
// `request_environments`, `declared_type_in`):
//  - the argument of a predicate whose field is declared `ipaddr`, `datetime`
//    or `duration` in the context of the predicate's action (`input.ip` is
//    `context.input.ip`): read as that type;
//  - an operand of a comparison whose other operand is a variable: read as the
//    type of the nearest binder of its name, where that is such a type;
//  - an operand of a comparison whose other operand is a context field or a
//    `principal` / `resource` attribute: read, in each environment, as the
//    type declared there; a string where that is another type. Where the
//    environments differ, the run time tells them apart by the value met.
// Other literals are left as they are.
void type_string_literals(TemporalMonitor& monitor, const cedar::Schema& schema);

// The same for every monitor.
void type_string_literals(std::vector<TemporalMonitor>& monitors, const cedar::Schema& schema);

}  // namespace kestrum
