// The strict validator: typechecks every policy of a set against a schema in
// every request environment the schema admits, and reports what could go
// wrong at run time (errors) or looks suspicious (warnings). It only reads
// policies and schema; evaluation never depends on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cedar/policy.h"
#include "cedar/schema.h"

namespace cedar {

// A byte span of the policy text with an optional label.
struct LabeledSpan {
    std::optional<std::string> label;
    std::size_t offset = 0;
    std::size_t length = 0;

    bool operator==(const LabeledSpan&) const = default;
};

enum class ValidationErrorKind {
    UnrecognizedEntityType,
    UnrecognizedActionId,
    InvalidEnumEntity,
    InvalidActionApplication,
    UnexpectedType,
    IncompatibleTypes,
    UnsafeAttributeAccess,
    UnsafeOptionalAttributeAccess,
    UnsafeTagAccess,
    WrongNumberArguments,
    FunctionArgumentValidation,
    EmptySetForbidden,
    NonLitExtConstructor,
    // A tree deeper than MAX_EXPR_DEPTH (built in memory, not parsed).
    TooDeep,
};

struct ValidationError {
    ValidationErrorKind kind;
    std::string policy_id;
    // The display text: "for policy `<id>`, ..." (InvalidEnumEntity: "for policy `<id>`: ...";
    // IncompatibleTypes names the policy in its help instead).
    std::string message;
    std::optional<std::string> help;
    std::vector<LabeledSpan> spans;  // empty when the policy carries no source locations

    const std::string& to_string() const { return message; }
    bool operator==(const ValidationError&) const = default;
};

enum class ValidationWarningKind {
    ImpossiblePolicy,
    BidiCharsInString,
    MixedScriptString,
    BidiCharsInIdentifier,
    ConfusableIdentifier,
    MixedScriptIdentifier,
};

struct ValidationWarning {
    ValidationWarningKind kind;
    std::string policy_id;
    std::string message;  // the display text, "for policy `<id>`, ..."
    std::optional<LabeledSpan> span;

    const std::string& to_string() const { return message; }
    bool operator==(const ValidationWarning&) const = default;
};

struct ValidationResult {
    std::vector<ValidationError> errors;
    std::vector<ValidationWarning> warnings;

    // Warnings never make validation fail.
    bool passed() const { return errors.empty(); }
};

class Validator {
public:
    // Takes its own (shared, immutable) copy of the schema.
    explicit Validator(Schema schema) : schema_(std::move(schema)) {}

    const Schema& schema() const { return schema_; }

    // Strict mode. Errors and warnings come policy by policy, in set order;
    // within a policy: entity literal checks, action application, then
    // typing errors (each once, in the order first met), then warnings.
    ValidationResult validate(const PolicySet& policies) const;
    // One policy or template; a slot takes every entity type its position
    // admits.
    void validate(const Template& policy, ValidationResult& out) const;
    void validate(const Policy& policy, ValidationResult& out) const;

private:
    Schema schema_;
};

}  // namespace cedar
