/*
 * Tests how trace events become flat name-to-value bindings, how terms resolve against those
 * bindings, and how predicates match an event in a history. They also test an EventStore that may
 * keep every field, only selected fields and environment names, or only a count of events. Most
 * tests loop over a case table and tag each failure with the case name. The store tests wrap both
 * the store and the plain event vector in a History, ask both the same reads (field, timepoint,
 * is_event, event_bindings) and require the same answers. The randomized tests use fixed seeds, so
 * a failure repeats on every run.
 */
#include "interpreter/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/internal_error.h"
#include "builders.h"

namespace kestrum {
namespace bindings_test {

using namespace kestrum::testing;

// Builds a record Value from name/value pairs, so nested records can be written inline in the case
// tables.
Value rec(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value::of_record(ValueMap(entries));
}
Value L(std::int64_t n) { return Value::of_long(n); }
Value S(std::string text) { return Value::of_str(std::move(text)); }

// Collects binding names in iteration order. The expected name lists below are written in name
// order, so the tests that compare them rely on Bindings iterating that way.
std::vector<std::string> keys_of(const Bindings& bindings) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : bindings) keys.push_back(key);
    return keys;
}

// Wraps the event in a one-element history and binds position 0, the only valid position; position
// 1 throws, as a later test shows.
Bindings bindings_of(TraceEvent e) {
    std::vector<TraceEvent> history{std::move(e)};
    return event_bindings(history, 0);
}

// Each context entry is bound as "context." plus its name. A record entry is bound whole, and each
// of its nested fields is also bound by its dotted path, so input {amount, meta{tag}} plus plain
// yields five names. A ctx term for a nested field that does not exist resolves to nullopt rather
// than failing.
TEST(EventBindings, ContextRecordsAreBoundWholeAndByEveryDottedPath) {
    TraceEvent e = event("read", 0);
    e.request_context = fields({{"input", rec({{"amount", L(5)}, {"meta", rec({{"tag", S("x")}})}})},
                                {"plain", S("p")}});
    const Bindings b = bindings_of(e);
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"context.input", "context.input.amount", "context.input.meta",
                                                    "context.input.meta.tag", "context.plain"}));
    EXPECT_EQ(b.at("context.input"), e.request_context.at("input"));
    EXPECT_EQ(resolve_term(b, ctx({"input", "amount"})), L(5));
    EXPECT_EQ(resolve_term(b, ctx({"input", "meta", "tag"})), S("x"));
    EXPECT_EQ(resolve_term(b, ctx({"input", "missing"})), std::nullopt);
}

// Each case sets a literal dotted key that spells the same path as a nested field. The nested
// field's value must be the one bound under that name.
TEST(EventBindings, ADottedNameNeverOverridesTheNestedFieldOfTheSamePath) {
    struct Case {
        const char* name;
        ValueMap context;
        const char* key;
        Value expected;
    };
    const Case cases[] = {
        // "a.b" sorts after "a", so it would otherwise be bound last.
        {"top-level dotted key", fields({{"a", rec({{"b", L(2)}})}, {"a.b", L(1)}}), "context.a.b", L(2)},
        {"dotted key holding a record", fields({{"a", rec({{"b", rec({{"c", L(2)}})}})}, {"a.b", rec({{"c", L(1)}})}}),
         "context.a.b.c", L(2)},
        {"dotted field name inside a record", fields({{"a", rec({{"b", rec({{"c", L(2)}})}, {"b.c", L(1)}})}}),
         "context.a.b.c", L(2)},
        {"a dotted key alone is still bound", fields({{"x.y", L(1)}}), "context.x.y", L(1)},
        // Between two dotted sources the later in name order wins.
        {"two dotted sources", fields({{"a.b", rec({{"c", L(1)}})}, {"a.b.c", L(2)}}), "context.a.b.c", L(2)},
    };
    // Each round gets a fresh event. ASSERT_TRUE before at() makes a missing name fail with the
    // case name instead of at() throwing.
    for (const auto& c : cases) {
        TraceEvent e = event("read", 0);
        e.request_context = c.context;
        const Bindings b = bindings_of(e);
        ASSERT_TRUE(b.contains(c.key)) << c.name;
        EXPECT_EQ(b.at(c.key), c.expected) << c.name;
    }
}

// Four independent blocks. An entity with no entity entry binds itself, id and type. A listed
// entity adds its attributes, with record attributes flattened. A non-entity principal binds only
// itself. A nested attribute beats a dotted attribute of the same path.
TEST(EventBindings, ScopeEntitiesBindTheirAttributesIdAndType) {
    {
        TraceEvent e = event("read", 0);
        e.principal = Value::of_entity("Ns::User", "alice");
        const Bindings b = bindings_of(e);
        EXPECT_EQ(keys_of(b), (std::vector<std::string>{"@principal", "@principal.id", "@principal.type"}));
        EXPECT_EQ(b.at("@principal"), *e.principal);
        EXPECT_EQ(b.at("@principal.id"), S("alice"));
        EXPECT_EQ(b.at("@principal.type"), S("Ns::User"));
    }
    {
        // A listed entity: its attributes (records flattened); an attribute
        // named id wins over the pseudo-attribute.
        TraceEvent e = event("read", 0);
        e.principal = Value::of_entity("Ns::User", "alice");
        // The resource id contains a quote, so format_entity_uid must build the same key that
        // binding uses to find the entry; @resource.id must still give the raw id text.
        e.resource = Value::of_entity("Doc", "d\"1");
        e.entities[format_entity_uid("Ns::User", "alice")] =
            EntityEntry{fields({{"dept", S("eng")}, {"id", S("A-7")}, {"org", rec({{"name", S("o")}})}}), {}};
        e.entities[format_entity_uid("Doc", "d\"1")] = EntityEntry{fields({{"owner", S("alice")}}), {}};
        const Bindings b = bindings_of(e);
        EXPECT_EQ(keys_of(b), (std::vector<std::string>{"@principal", "@principal.dept", "@principal.id",
                                                        "@principal.org", "@principal.org.name", "@principal.type",
                                                        "@resource", "@resource.id", "@resource.owner",
                                                        "@resource.type"}));
        EXPECT_EQ(b.at("@principal.id"), S("A-7"));
        EXPECT_EQ(b.at("@principal.type"), S("Ns::User"));
        EXPECT_EQ(resolve_term(b, scope({"principal", "org", "name"})), S("o"));
        EXPECT_EQ(resolve_term(b, scope({"resource", "id"})), S("d\"1"));
    }
    {
        TraceEvent e = event("read", 0);
        // A text principal has no id or type, so only "@principal" itself is bound.
        e.principal = S("alice");
        EXPECT_EQ(keys_of(bindings_of(e)), (std::vector<std::string>{"@principal"}));
    }
    {
        TraceEvent e = event("read", 0);
        e.principal = Value::of_entity("User", "u");
        e.entities[format_entity_uid("User", "u")] =
            EntityEntry{fields({{"a", rec({{"b", L(2)}})}, {"a.b", L(1)}}), {}};
        // Same shadowing rule as for context: the nested a.b (2) wins over the attribute literally
        // named "a.b" (1).
        EXPECT_EQ(bindings_of(e).at("@principal.a.b"), L(2));
    }
}

// Each pass wraps the previous value in a new record under "f", so the innermost value is L(7)
// under 600 records. That gives one binding for "context.deep" plus one per level: 601 = depth +
// 1.
TEST(EventBindings, DeepRecordsAreWalkedWithoutRecursion) {
    constexpr int depth = 600;
    Value value = L(7);
    for (int k = 0; k < depth; ++k) value = rec({{"f", std::move(value)}});
    TraceEvent e = event("read", 0);
    e.request_context = fields({{"deep", std::move(value)}});
    // The walk runs inside run_with_small_stack with 64 KiB as its last argument. The binding walk
    // must not use stack in proportion to nesting depth.
    run_with_small_stack([&] {
        const Bindings b = bindings_of(e);
        EXPECT_EQ(b.size(), static_cast<std::size_t>(depth + 1));
        std::string key = "context.deep";
        for (int k = 0; k < depth; ++k) key += ".f";
        EXPECT_EQ(b.at(key), L(7));
    }, 64 * 1024);
}

// Literals resolve to their own values. ctx terms look up "context." names, scope terms look up
// "@" names, and var terms look up the plain name. A wildcard or an unbound name gives nullopt.
// Arrays resolve element by element, and one unresolved element makes the whole array nullopt; the
// empty array still resolves.
TEST(ResolveTerm, GivesLiteralsAndBoundNames) {
    Bindings b{{"x", L(3)}, {"context.a", S("ctx")}, {"@principal.dept", S("eng")}};
    struct Case {
        Term term;
        std::optional<Value> expected;
    };
    const Case cases[] = {
        {ent("Ns::User", "a\\\"b"), Value::of_entity("Ns::User", "a\\\"b")},  // texts kept as they are
        {lng(-4), L(-4)},
        {dec("1.50"), Value::of_decimal("1.50")},
        {str("s"), S("s")},
        {boolean(true), Value::of_bool(true)},
        {ctx({"a"}), S("ctx")},
        {ctx({"b"}), std::nullopt},
        {scope({"principal", "dept"}), S("eng")},
        {scope({"resource"}), std::nullopt},
        {var("x"), L(3)},
        {var("y"), std::nullopt},
        {wild(), std::nullopt},
        {arr({lng(1), var("x"), arr({str("n")})}), Value::of_array({L(1), L(3), Value::of_array({S("n")})})},
        {arr({lng(1), var("y")}), std::nullopt},
        {arr({}), Value::of_array()},
    };
    // print_term labels the failing case with the term as written.
    for (const auto& c : cases) EXPECT_EQ(resolve_term(b, c.term), c.expected) << print_term(c.term);
}

// Aggregates outside a comparison and macro params or binders should be gone before resolution.
// Reaching one throws InternalError with the exact message listed. The array case shows that
// elements are checked too.
TEST(ResolveTerm, StopsOnShapesExpansionRemoves) {
    struct Case {
        Term term;
        const char* message;
    };
    const Case cases[] = {
        {count({}, yes()),
         "resolve_term reached an aggregate outside a comparison operand — validation did not run or admitted an "
         "aggregate in a non-operand position"},
        {Term{Term::MacroParam{"p"}}, "resolve_term reached unresolved macro param `?p` — expansion did not run"},
        {Term{Term::MacroBinder{"b"}}, "resolve_term reached unresolved macro binder `$b` — expansion did not run"},
        {arr({lng(1), Term{Term::MacroParam{"q"}}}),
         "resolve_term reached unresolved macro param `?q` — expansion did not run"},
    };
    for (const auto& c : cases) {
        // Bindings are empty because these terms stop whatever is bound. ADD_FAILURE records a
        // missed stop and lets the loop go on; any other exception type escapes the test.
        try {
            resolve_term({}, c.term);
            ADD_FAILURE() << "no stop for " << c.message;
        } catch (const base::InternalError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// Pairs a dotted field path with the term it must match.
NamedArg arg(std::string path, Term value) { return NamedArg{std::move(path), std::move(value)}; }

// The result holds only the variables the predicate newly binds, never the outer ones; a mismatch
// gives nullopt. Matching also requires action id, kind and the exact action path to agree, so
// {"Ns"} and no path both fail against {"Ns", "Action"}.
TEST(MatchPredicate, MatchesHeadAndFieldsBindingNewVariables) {
    // outer supplies "known" (1) and context.limit (2.0) for the agreement and context cases.
    const Bindings outer{{"known", L(1)}, {"context.limit", Value::of_decimal("2.0")}};
    TraceEvent e = event("read", 0,
                         fields({{"a", rec({{"b", L(1)}})},
                                 {"n", L(1)},
                                 {"p", Value::of_decimal("1.5")},
                                 {"q", Value::of_decimal("1.50")},
                                 {"r", Value::of_decimal("2.00")},
                                 {"s", S("str")}}));
    e.action_path = {"Ns", "Action"};
    const std::vector<TraceEvent> history{e};
    const std::vector<std::string> path{"Ns", "Action"};
    struct Case {
        const char* name;
        C predicate;
        std::optional<Bindings> expected;
    };
    // The comparisons go by value: decimals 1.5 and 1.50 match the same variable, and r (2.00)
    // matches context.limit (2.0). A long 1 never matches the decimal literal 1.0. For equal
    // decimals, the expected binding is p's 1.5.
    const Case cases[] = {
        {"no fields binds nothing", pred("read", {}, "request", path), Bindings{}},
        {"nested path", pred("read", {arg("a.b", var("x"))}, "request", path), Bindings{{"x", L(1)}}},
        {"nested path through a non-record", pred("read", {arg("n.b", wild())}, "request", path), std::nullopt},
        {"missing nested field", pred("read", {arg("a.c", wild())}, "request", path), std::nullopt},
        {"wildcard on a present field", pred("read", {arg("s", wild())}, "request", path), Bindings{}},
        {"wildcard on a missing field", pred("read", {arg("t", wild())}, "request", path), std::nullopt},
        {"same variable on equal decimals", pred("read", {arg("p", var("d")), arg("q", var("d"))}, "request", path),
         Bindings{{"d", Value::of_decimal("1.5")}}},
        {"same variable on unequal values", pred("read", {arg("p", var("d")), arg("n", var("d"))}, "request", path),
         std::nullopt},
        {"variable bound outside must agree", pred("read", {arg("n", var("known"))}, "request", path), Bindings{}},
        {"variable bound outside disagrees", pred("read", {arg("s", var("known"))}, "request", path), std::nullopt},
        {"context term", pred("read", {arg("r", ctx({"limit"}))}, "request", path), Bindings{}},
        {"context term unbound", pred("read", {arg("r", ctx({"other"}))}, "request", path), std::nullopt},
        {"literal", pred("read", {arg("s", str("str"))}, "request", path), Bindings{}},
        {"literal of another variant", pred("read", {arg("n", dec("1.0"))}, "request", path), std::nullopt},
        // Terms see the outer environment only, not the predicate's own variables.
        {"own variable invisible to terms", pred("read", {arg("n", var("v")), arg("a", arr({var("v")}))}, "request", path),
         std::nullopt},
        {"other action path", pred("read", {}, "request", {"Ns"}), std::nullopt},
        {"no action path", pred("read", {}, "request"), std::nullopt},
        {"other action id", pred("write", {}, "request", path), std::nullopt},
        {"other kind", pred("read", {}, "response", path), std::nullopt},
    };
    for (const auto& c : cases) {
        // std::get throws if the case's condition is not a Predicate node; pred always builds one
        // here.
        const auto& predicate = std::get<C::Predicate>(c.predicate.kind);
        EXPECT_EQ(match_predicate(history, 0, outer, predicate), c.expected) << c.name;
    }
}

// With one event, position 1 is past the end. Both entry points stop with InternalError instead of
// reading past the end.
TEST(MatchPredicate, PositionOutsideTheHistoryStops) {
    const std::vector<TraceEvent> history{event("read", 0)};
    const C p = pred("read");
    EXPECT_THROW(match_predicate(history, 1, {}, std::get<C::Predicate>(p.kind)), base::InternalError);
    EXPECT_THROW(event_bindings(history, 1), base::InternalError);
}

// The five events differ in action id, kind, action path and timepoint. Their fields include a
// record with an empty-named field and a top-level dotted name. Every event is checked against
// every other event's identity through is_event.
TEST(EventStore, ReadsLikeTheWholeEventsItKeeps) {
    // Actions that differ in path, id or kind each keep their own; values
    // that are equal only as the evaluator compares them (1.0 and 1.00) stay
    // apart; the newest event alone keeps its environment.
    const Value one = Value::of_decimal("1.0");
    std::vector<TraceEvent> events{
        event("read", 0, fields({{"n", L(1)}, {"d", one}})),
        event("read", 0, fields({{"n", L(1)}, {"d", Value::of_decimal("1.00")}}), "response"),
        event("write", 3, fields({{"n", rec({{"m", S("x")}, {"", L(2)}})}, {"a.b", L(3)}})),
        new_event({"App"}, "read", "request"),
        event("read", 2, fields({{"n", L(2)}, {"d", one}}))};
    // Only the newest event gets a context, so only it has an environment for the store to keep.
    events.back().request_context = fields({{"user", S("bob")}});
    EventStore store;
    for (const TraceEvent& e : events) store.push_back(e);
    const History whole(events);
    const History kept(store);
    ASSERT_EQ(kept.size(), events.size());
    // Paths with trailing dots, empty names and steps through non-records check that the store
    // reads absent fields exactly as the plain events do.
    const char* const paths[] = {"n", "d", "n.m", "n.", "n.m.x", "m", "", "a.b", "a"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept.timepoint(i), whole.timepoint(i));
        for (const char* path : paths) {
            const Value* mine = kept.field(i, path);
            const Value* theirs = whole.field(i, path);
            ASSERT_EQ(mine == nullptr, theirs == nullptr) << path;
            if (mine != nullptr) {
                EXPECT_EQ(*mine, *theirs) << path;
            }
        }
        for (const TraceEvent& other : events) {
            EXPECT_EQ(kept.is_event(i, other.action_path, other.action_id, other.kind),
                      whole.is_event(i, other.action_path, other.action_id, other.kind));
        }
    }
    EXPECT_EQ(store.newest(), events.back());
    // Position 4 is the newest event, so its bindings match the whole history's. Position 3 is
    // older and has no environment kept, so binding it throws.
    EXPECT_EQ(event_bindings(kept, 4), event_bindings(whole, 4));
    EXPECT_THROW(event_bindings(kept, 3), base::InternalError);
    // first(n) gives the first n events; asking for 6 of 5 throws.
    EXPECT_EQ(kept.first(2).size(), 2u);
    EXPECT_THROW(kept.first(6), base::InternalError);
}

// A selection keeps each selected path's route through the records and nothing beside it. A
// selected prefix keeps its record whole, and paths sharing a route are merged. "a.b" is split
// into a then b, so the top-level name "a.b" is never reached.
TEST(FieldSelection, KeepsWhatTheSelectedPathsReachAndNothingElse) {
    const ValueMap event_fields = fields({{"input", rec({{"rid", S("r1")}, {"big", rec({{"x", L(1)}, {"y", L(2)}})},
                                                         {"n", L(5)}})},
                                          {"callerPrincipal", Value::of_entity("User", "alice")},
                                          {"a.b", L(3)}});
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        ValueMap expected;
    };
    const std::vector<Case> cases = {
        {"nothing selected keeps nothing", {}, {}},
        {"a top-level field whole", {"callerPrincipal"}, fields({{"callerPrincipal", Value::of_entity("User", "alice")}})},
        {"a nested field keeps only its way", {"input.rid"}, fields({{"input", rec({{"rid", S("r1")}})}})},
        {"a path and its prefix keep the prefix whole", {"input.big.x", "input"},
         fields({{"input", event_fields.at("input")}})},
        {"two nested fields share their way", {"input.big.y", "input.n"},
         fields({{"input", rec({{"big", rec({{"y", L(2)}})}, {"n", L(5)}})}})},
        {"missing fields and paths through non-records keep nothing", {"input.missing", "input.n.x", "absent"}, {}},
        {"a dotted name is never reached", {"a.b"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After the exact comparison, each selected path must read the same from the kept fields
        // as from all fields, including being absent in both.
        const FieldSelection selection(c.paths);
        const ValueMap kept = selection.select(event_fields);
        EXPECT_EQ(kept, c.expected);
        // Every selected path reads the same from the kept fields as from all.
        for (const std::string& path : c.paths) {
            const Value* mine = field_at(kept, path);
            const Value* theirs = field_at(event_fields, path);
            ASSERT_EQ(mine == nullptr, theirs == nullptr) << path;
            if (mine != nullptr) {
                EXPECT_EQ(*mine, *theirs) << path;
            }
        }
    }
}

// append_fields_read collects the argument paths of every predicate, under any operator or
// aggregate. It returns false when the condition holds something whose reads it cannot know, and
// then the paths are not checked. Paths are sorted before comparing because only the set is
// expected.
TEST(FieldsRead, EveryPredicatePathAtAnyDepth) {
    struct Case {
        const char* name;
        C condition;
        std::vector<std::string> expected;  // sorted
        bool known = true;
    };
    const WithinSpec hour = within(1, TimeUnit::h);
    std::vector<Case> cases;
    cases.push_back({"no predicate", cmp(ctx({"n"}), CmpOp::Eq, lng(1)), {}});
    cases.push_back({"each argument of a predicate",
                     pred("read", {NamedArg{"input.rid", ctx({"input", "rid"})}, NamedArg{"user", wild()}}),
                     {"input.rid", "user"}});
    cases.push_back({"under every operator",
                     and_(not_(formerly(hour, pred("a", {NamedArg{"p", var("x")}}))),
                          or_(previous(hour, pred("b", {NamedArg{"q", lng(1)}})),
                              exists("x", since(hour, pred("c", {NamedArg{"r", wild()}}), pred("d", {NamedArg{"s", wild()}}))))),
                     {"p", "q", "r", "s"}});
    cases.push_back({"inside aggregates in comparisons and arrays",
                     cmp(count({binder(slot("t"))}, formerly(hour, and_(pred("a", {NamedArg{"u", wild()}}), tp("t")))),
                         CmpOp::Lt,
                         sum("v", {binder("v")}, formerly(hour, pred("b", {NamedArg{"w", var("v")}})))),
                     {"u", "w"}});
    // An unexpanded Call node; its reads cannot be listed, so the whole answer is false.
    C call = node(C::Call{"count_within", {}, 0, 0});
    cases.push_back({"an unexpanded call reads anything", and_(pred("a", {NamedArg{"p", wild()}}), call), {}, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths;
        EXPECT_EQ(append_fields_read(c.condition, paths), c.known);
        if (!c.known) continue;
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.expected);
    }
}

// Three events keep only input.rid; the environment keeps either the two listed names or none.
// event() leaves the action path empty and the kind "request", which is why is_event with {}
// matches each kept event.
TEST(EventStore, KeptToASelectionReadsTheSelectedFieldsAlike) {
    std::vector<TraceEvent> events;
    for (std::int64_t k = 0; k < 3; ++k) {
        TraceEvent e = event("read", k, fields({{"input", rec({{"rid", L(k)}, {"noise", S("n")}})}, {"other", L(k)}}));
        e.request_context = fields({{"user", S("bob")}, {"input", rec({{"rid", L(k)}, {"noise", S("n")}})}});
        events.push_back(std::move(e));
    }
    // Reference bindings from the unfiltered history at the newest position, 2.
    const Bindings whole_bindings = event_bindings(History(events), 2);
    for (const bool environment : {true, false}) {
        SCOPED_TRACE(environment);
        EventStore store;
        const std::string selected[] = {"input.rid"};
        std::vector<std::string> names;
        if (environment) names = {"context.user", "context.input.rid"};
        store.keep_only(FieldSelection(selected), EnvironmentSelection(names));
        for (const TraceEvent& e : events) store.push_back(e);
        const History whole(events);
        const History kept(store);
        for (std::size_t i = 0; i < events.size(); ++i) {
            ASSERT_NE(kept.field(i, "input.rid"), nullptr);
            EXPECT_EQ(*kept.field(i, "input.rid"), *whole.field(i, "input.rid"));
            EXPECT_EQ(kept.field(i, "input.noise"), nullptr);  // not kept
            EXPECT_EQ(kept.field(i, "other"), nullptr);
            EXPECT_TRUE(kept.is_event(i, {}, "read", "request"));
            EXPECT_EQ(kept.timepoint(i), whole.timepoint(i));
        }
        // The selected names are bound alike, and the rest of the context is not kept.
        const Bindings bound = event_bindings(kept, 2);
        for (const std::string& name : names) {
            ASSERT_TRUE(bound.contains(name)) << name;
            EXPECT_EQ(bound.at(name), whole_bindings.at(name)) << name;
        }
        EXPECT_FALSE(bound.contains("context.input.noise"));
        // "user" stays in the newest event's context only when it is one of the selected names.
        EXPECT_EQ(store.newest().request_context.contains("user"), environment);
    }
}

// Calling keep_count_only a second time throws. Timepoints run 10 down to 6, so the newest event
// (k = 4) reads 10 - 4 = 6. The newest event keeps its identity and timepoint but no args, and
// even its bindings cannot be built.
TEST(EventStore, ACountOnlyStoreKeepsNoOlderEvent) {
    EventStore store;
    store.keep_count_only();
    EXPECT_THROW(store.keep_count_only(), base::InternalError);
    for (std::int64_t k = 0; k < 5; ++k) store.push_back(event("read", 10 - k, fields({{"n", L(k)}})));
    const History kept(store);
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.timepoint(4), 6);
    EXPECT_TRUE(kept.is_event(4, {}, "read", "request"));
    EXPECT_EQ(store.newest().args, ValueMap{});
    // Nothing of an older event is there to read.
    EXPECT_THROW(kept.timepoint(3), base::InternalError);
    EXPECT_THROW(kept.field(0, "n"), base::InternalError);
    EXPECT_THROW(kept.is_event(0, {}, "read", "request"), base::InternalError);
    EXPECT_THROW(event_bindings(kept, 4), base::InternalError);
}

// Random values that often repeat, with the shapes a store must keep apart
// or read through: records (with dotted and empty names), arrays, decimals
// equal only as the evaluator compares them, entities and texts.
Value random_value(std::mt19937& rng, int depth) {
    // Draws uniformly from 0 to n - 1 with the shared generator, so one seed fixes the whole
    // sequence.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // At depth 0 only scalars (cases 0 to 5) can be drawn; above 0, arrays (6) and records (7, the
    // default) can be drawn too, so nesting stops at the given depth.
    switch (depth > 0 ? pick(8) : pick(6)) {
        // Longs from -2 to 3, so equal values repeat often.
        case 0: return L(pick(6) - 2);
        case 1: return S(pick(2) == 0 ? "a" : std::string(20 + pick(3), 'x'));
        // Same number in two texts, which must stay apart in the store.
        case 2: return Value::of_decimal(pick(2) == 0 ? "1.0" : "1.00");
        case 3: return Value::of_entity("User", pick(2) == 0 ? "alice" : "bob");
        case 4: return Value::of_bool(pick(2) == 0);
        case 5: return Value();
        case 6: {
            Value::Array elements;
            for (int k = pick(3); k > 0; --k) elements.push_back(random_value(rng, depth - 1));
            return Value::of_array(std::move(elements));
        }
        default: {
            const char* const names[] = {"a", "b", "a.b", "", "rid"};
            ValueMap record;
            // insert_or_assign lets a repeated name overwrite the earlier one. The names include a
            // dotted one and an empty one.
            for (int k = pick(4); k > 0; --k) record.insert_or_assign(names[pick(5)], random_value(rng, depth - 1));
            return Value::of_record(std::move(record));
        }
    }
}

TEST(EventStore, ReadsEveryPathAsTheWholeEventsDoOverManyEvents) {
    // Enough events that the value table grows several times; every path a
    // selection names, and every path at all for a store that keeps all.
    std::mt19937 rng(3232);
    const char* const top[] = {"input", "n", "a.b", "", "user"};
    const std::vector<std::string> paths = {"input", "input.a", "input.a.b", "input.b", "input.",  "input.a.rid",
                                            "n",     "n.a",     "a.b",       "a",       "",        ".a",
                                            "user",  "user.rid", "input.rid", "missing", "input.b.a"};
    const std::vector<std::vector<std::string>> selections = {
        {}, {"input.rid"}, {"input.a", "n"}, {"input", "input.a.b"}, {"input.a.b", "input.b", "user.rid", "input."}};
    std::vector<TraceEvent> events;
    // 600 events, each with zero to four top-level entries whose values nest at most two levels.
    // Every third event is a read and the rest are writes, so is_event answers vary.
    for (int k = 0; k < 600; ++k) {
        ValueMap args;
        for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
            args.insert_or_assign(top[std::uniform_int_distribution<int>(0, 4)(rng)], random_value(rng, 2));
        }
        events.push_back(event(k % 3 == 0 ? "read" : "write", k, std::move(args)));
    }
    const History whole(events);
    // ASSERT inside the lambda returns only from the lambda, so the first mismatch ends that
    // store's check.
    auto same_reads = [&](const History& kept, std::span<const std::string> read) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            for (const std::string& path : read) {
                const Value* mine = kept.field(i, path);
                const Value* theirs = whole.field(i, path);
                ASSERT_EQ(mine == nullptr, theirs == nullptr) << "event " << i << " path " << path;
                if (mine != nullptr) {
                    ASSERT_EQ(*mine, *theirs) << "event " << i << " path " << path;
                }
            }
            ASSERT_EQ(kept.timepoint(i), whole.timepoint(i));
            ASSERT_EQ(kept.is_event(i, {}, "read", "request"), whole.is_event(i, {}, "read", "request"));
        }
    };
    {
        SCOPED_TRACE("every field kept");
        EventStore store;
        for (const TraceEvent& e : events) store.push_back(e);
        // A store that keeps all fields is checked on the full path list; each selective store
        // below is checked only on the paths it selects.
        same_reads(History(store), paths);
    }
    for (const auto& selected : selections) {
        SCOPED_TRACE(::testing::Message() << selected.size() << " paths selected");
        EventStore store;
        store.keep_only(FieldSelection(selected), EnvironmentSelection({}));
        for (const TraceEvent& e : events) store.push_back(e);
        same_reads(History(store), selected);
    }
}

TEST(EnvironmentSelection, BindsEverySelectedNameAsTheWholeEnvironmentDoes) {
    // Random contexts with dotted names and nested records, scopes with and
    // without entity entries (the same entity as principal and resource
    // too), and selections from the whole environment's names and beyond.
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char* const names[] = {"a", "b", "a.b", "b.c", "c", ""};
    // A recursive lambda: it receives itself as self. depth bounds nesting, and at depth > 0 about
    // half the entries become records. Names repeat and include dotted and empty ones.
    auto random_record = [&](auto& self, int depth) -> ValueMap {
        ValueMap record;
        for (int k = pick(4); k > 0; --k) {
            record.insert_or_assign(names[pick(6)], depth > 0 && pick(2) == 0 ? Value::of_record(self(self, depth - 1))
                                                                            : L(pick(4)));
        }
        return record;
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        TraceEvent e = event("read", 0);
        e.request_context = random_record(random_record, 3);
        const Value alice = Value::of_entity("User", "alice");
        const Value doc = Value::of_entity("Doc", "d");
        // Principal present three times in four. Resource present three times in four, and in one
        // of three of those it is the same entity as the principal. Each entity entry is added
        // half the time.
        if (pick(4) > 0) e.principal = alice;
        if (pick(4) > 0) e.resource = pick(3) == 0 ? alice : doc;
        if (pick(2) == 0) e.entities.emplace(*entity_uid_text(alice), EntityEntry{random_record(random_record, 2), {}});
        if (pick(2) == 0) e.entities.emplace(*entity_uid_text(doc), EntityEntry{random_record(random_record, 1), {}});
        const Bindings whole = bindings_of(e);
        std::vector<std::string> selected;
        // Each whole-environment name is selected with chance 1/4.
        for (const auto& [key, value] : whole) {
            if (pick(4) == 0) selected.push_back(key);
        }
        // Names that are often unbound. "@resource" may be bound in some rounds, so the check only
        // requires the kept and whole bindings to agree.
        const char* const absent[] = {"context.zz", "context.a.zz", "@principal.zz", "@resource", "context"};
        if (pick(2) == 0) selected.push_back(absent[pick(5)]);
        TraceEvent kept;
        // select_into fills the empty kept event with only the selected parts of e.
        EnvironmentSelection(selected).select_into(e, kept);
        const Bindings bound = bindings_of(kept);
        for (const std::string& name : selected) {
            const auto mine = bound.find(name);
            const auto theirs = whole.find(name);
            ASSERT_EQ(mine == bound.end(), theirs == whole.end()) << name;
            if (mine != bound.end()) {
                ASSERT_EQ(mine->second, theirs->second) << name;
            }
        }
    }
}

// Selecting one field out of 1000 keeps just the record route to it. The principal is not
// selected, so it is not copied.
TEST(EnvironmentSelection, LooksOnlyAtTheEntriesOnTheWayToASelectedName) {
    ValueMap input;
    for (int k = 0; k < 1000; ++k) input.emplace("field" + std::to_string(k), L(k));
    TraceEvent e = event("read", 0);
    e.request_context = fields({{"input", Value::of_record(input)}, {"other", L(1)}});
    e.principal = Value::of_entity("User", "alice");
    TraceEvent kept;
    EnvironmentSelection({"context.input.field7"}).select_into(e, kept);
    EXPECT_EQ(kept.request_context, fields({{"input", rec({{"field7", L(7)}})}}));
    EXPECT_FALSE(kept.principal.has_value());
}

// append_environment_read collects the binding names of ctx and scope terms, from predicate
// arguments and comparison operands, inside aggregates too. A wildcard adds nothing.
TEST(EnvironmentRead, EveryContextAndScopeTermAtAnyDepth) {
    const WithinSpec hour = within(1, TimeUnit::h);
    const C condition =
        and_(formerly(hour, pred("a", {NamedArg{"p", ctx({"input", "rid"})}, NamedArg{"q", wild()}})),
             cmp(count({binder(slot("t"))},
                       formerly(hour, and_(pred("b", {NamedArg{"u", scope({"principal", "dept"})}}), tp("t")))),
                 CmpOp::Lt, ctx({"limit"})));
    std::vector<std::string> names;
    ASSERT_TRUE(append_environment_read(condition, names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"@principal.dept", "context.input.rid", "context.limit"}));
    // Adding an unexpanded call makes the answer false. names already holds entries from the first
    // call, so only the return value is checked.
    C call = node(C::Call{"count_within", {}, 0, 0});
    EXPECT_FALSE(append_environment_read(and_(condition, call), names));
}

}  // namespace
}  // namespace kestrum
