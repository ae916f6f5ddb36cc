/*
 * Defines the two texts declared in defaults.h as raw string literals compiled into the library.
 * The event schema declares three events over an action parameter `A`: request, which is marked
 * `decision`; response, which also spreads the action's outputs; and error. Each of the three
 * spreads the action's inputs, pins `callerPrincipal` to `principal`, and carries
 * `callerResource`, `requestId` and `sessionId`. The macro text defines four temporal macros:
 * `count_within`, `sum_within`, `count_distinct_within` and `bind`.
 */
#include "defaults.h"

namespace kestrum {

// Every line, the last included, ends with a line feed.
const std::string_view DEFAULT_EVENT_SCHEMA = R"kst(// Pinned event schema (DEFAULT).
//
// request/response/error with a universal symmetric pin on callerPrincipal.
// Every temporal predicate is automatically correlated to the current
// request's principal — events from other principals are invisible.
// This gives per-principal key-local semantics.

decision event <A>::request {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}

event <A>::response {
    ...inputs(A),
    ...outputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}

event <A>::error {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}
)kst";

// Like the schema, this text ends with a line feed after its last definition. Each `def temporal`
// body ends with `};`. The `kst` delimiter lets the parentheses and quotes inside the macros
// appear without ending the literal, which closes only at `)kst"`.
const std::string_view DEFAULT_MACROS = R"kst(// The built-in default macro library (see `kestrum_language::DEFAULT_MACROS`).
//
// A `SchemaBuilder` with no explicit `macros_str` uses this file. Its macro
// definitions are merged into every policy set at lowering time, so a policy
// can call them without re-declaring them. A `def` in the policy source
// itself takes precedence over a same-named default (the policy's definition
// wins), so nothing here can shadow or conflict with a policy's own macros.
//
// The text is compiled into the library as a string constant at build time, so
// these macros are available to every caller regardless of their working
// directory — there is no runtime file lookup and no dependency on where the
// package is built or used from. Supply your own file via
// `SchemaBuilder::macros_str` to replace this default library entirely.
//
// The definitions below are Kestrum's small standard library of temporal
// aggregation macros.

// Counts the timepoints within window `?w` at which condition `?s` held.
def temporal count_within(?w, ?s) {
    count for ($t: Timepoint). where (formerly within ?w (?s && tp($t)))
};

// Sums the numeric value `?a` over occurrences of `?body` within window `?w`.
def temporal sum_within(?a, ?w, ?body) {
    sum ?a for (?a: Long), ($t: Timepoint). where (formerly within ?w (?body && tp($t)))
};

// Counts the distinct key values `?k` (a String) for which `?s` held within
// window `?w`.
def temporal count_distinct_within(?k, ?w, ?s) {
    count for (?k: String). where (formerly within ?w ?s)
};

// A "let"-style binder: names an aggregate result `?n` and uses it in the
// predicate `?B`, letting an aggregate (e.g. `count_within(...)`) be compared
// or thresholded via `?A == ?n`.
def temporal bind(?n, ?A, ?B) {
    exists (?n: Long). (?A == ?n && ?B)
};
)kst";

}  // namespace kestrum
