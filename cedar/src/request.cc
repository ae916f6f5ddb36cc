// Requests and contexts.
#include "cedar/request.h"

#include <fmt/format.h>

namespace cedar {

// Keys are checked against the fields gathered so far, so pairs ("a", 1) and ("a", 2) fail at the
// second pair and neither value is kept.
std::expected<Context, Error> Context::from_pairs(std::vector<std::pair<std::string, Value>> pairs) {
    RecordMap fields;
    for (auto& [k, v] : pairs) {
        if (fields.contains(k)) return std::unexpected(Error{fmt::format("duplicate key `{}` in context", k)});
        fields.emplace(std::move(k), std::move(v));
    }
    return Context(Value::record(std::move(fields)));
}

// Any non-record value is refused, and its type name goes into the message; a record is taken as
// it stands.
std::expected<Context, Error> Context::from_value(Value record) {
    if (!record.as_record())
        return std::unexpected(Error{fmt::format("the context must be a record, got {}", type_name(record))});
    return Context(std::move(record));
}

// Returns no error as written: the four parts are moved into the Request, which is wrapped as the
// expected value.
std::expected<Request, Error> Request::make(EntityUid principal, EntityUid action, EntityUid resource,
                                            Context context) {
    return Request{std::move(principal), std::move(action), std::move(resource), std::move(context)};
}

}  // namespace cedar
