// A request: principal, action and resource uids and the context record.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cedar/names.h"
#include "cedar/value.h"

namespace cedar {

class Context {
public:
    Context() = default;
    // Refuses a name given twice: "duplicate key `{}` in context".
    static std::expected<Context, Error> from_pairs(std::vector<std::pair<std::string, Value>> pairs);
    // From a record value (refused when the value is not a record).
    static std::expected<Context, Error> from_value(Value record);

    const Value& value() const { return value_; }
    const RecordMap& fields() const { return *value_.as_record(); }

private:
    explicit Context(Value v) : value_(std::move(v)) {}
    Value value_ = Value::record({});
};

struct Request {
    EntityUid principal;
    EntityUid action;
    EntityUid resource;
    Context context;

    // Without a schema nothing can be refused; the result type leaves room
    // for checks against one.
    static std::expected<Request, Error> make(EntityUid principal, EntityUid action, EntityUid resource,
                                              Context context);
};

}  // namespace cedar
