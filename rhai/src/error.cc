// Error construction and display.
#include "rhai/error.h"

#include "format.h"

namespace rhai {

// An empty suffix when there is no position; otherwise " (line L, position C)", appended straight
// to a message.
std::string Position::suffix() const {
    if (none()) return "";
    return fmt::format(" (line {}, position {})", line, column);
}

EvalError EvalError::make(ErrorKind kind, std::string message, Position pos) {
    EvalError e;
    e.kind = kind;
    e.message = std::move(message);
    e.position = pos;
    return e;
}

// Bit-field errors have their own wording. Every other kind uses the array wording when it is
// ArrayBounds and the string wording otherwise.
EvalError EvalError::out_of_bounds(ErrorKind kind, std::int64_t index, std::size_t n, Position pos) {
    std::string message;
    if (kind == ErrorKind::BitFieldBounds) {
        message = fmt::format("Bit-field index {} out of bounds: only {} bits in bit-field", index, n);
    } else {
        const bool array = kind == ErrorKind::ArrayBounds;
        const std::string_view what = array ? "Array" : "String";
        const std::string_view unit = array ? "element" : "character";
        const std::string_view container = array ? "array" : "string";
        // The wording depends on `n`: index 5 with 3 elements reads "Array index 5 out of bounds:
        // only 3 elements in array".
        if (n == 0) message = fmt::format("{} index {} out of bounds: {} is empty", what, index, container);
        else if (n == 1) message = fmt::format("{} index {} out of bounds: only 1 {} in {}", what, index, unit, container);
        else message = fmt::format("{} index {} out of bounds: only {} {}s in {}", what, index, n, unit, container);
    }
    // The index and length also go into `details` as integer values, for code that catches the
    // error.
    EvalError e = make(kind, std::move(message), pos);
    e.details.emplace("index", Value(index));
    e.details.emplace("length", Value(static_cast<std::int64_t>(n)));
    return e;
}

// The thrown value is kept in `thrown` as it is; the message falls back to a bare "Runtime error"
// when the value displays as empty text.
EvalError EvalError::thrown_value(Value v, Position pos) {
    EvalError e;
    e.kind = ErrorKind::Runtime;
    std::string text = v.to_display();
    e.message = text.empty() ? "Runtime error" : "Runtime error: " + text;
    e.thrown = std::move(v);
    e.position = pos;
    return e;
}

// Wrapping builds a chain of InFunctionCall errors, one per call level, each holding the error
// below it in `inner`. Its own message stays empty; `display` builds the text.
EvalError EvalError::wrap(EvalError inner, std::string function, Position pos) {
    EvalError e;
    e.kind = ErrorKind::InFunctionCall;
    e.function = std::move(function);
    e.position = pos;
    e.inner = std::make_shared<EvalError>(std::move(inner));
    return e;
}

bool EvalError::catchable() const {
    switch (kind) {
        // Parse errors and limit errors cannot be caught by a script.
        case ErrorKind::Parsing: case ErrorKind::TooManyOperations: case ErrorKind::TooManyModules:
        case ErrorKind::StackOverflow: case ErrorKind::DataTooLarge:
            return false;
        // Recursion runs down the chain, so a limit error stays uncatchable however many calls
        // wrap it.
        case ErrorKind::InFunctionCall:
            // Text given to `eval` that does not parse fails the call of `eval`.
            return inner->kind == ErrorKind::Parsing || inner->catchable();
        default:
            return true;
    }
}

std::string_view EvalError::variant_name() const {
    switch (kind) {
        case ErrorKind::Parsing: return "ErrorParsing";
        case ErrorKind::VariableNotFound: return "ErrorVariableNotFound";
        case ErrorKind::PropertyNotFound: return "ErrorPropertyNotFound";
        case ErrorKind::FunctionNotFound: return "ErrorFunctionNotFound";
        case ErrorKind::ModuleNotFound: return "ErrorModuleNotFound";
        case ErrorKind::InFunctionCall: return "ErrorInFunctionCall";
        case ErrorKind::UnboundThis: return "ErrorUnboundThis";
        case ErrorKind::MismatchDataType: return "ErrorMismatchDataType";
        case ErrorKind::IndexingType: return "ErrorIndexingType";
        case ErrorKind::ArrayBounds: return "ErrorArrayBounds";
        case ErrorKind::StringBounds: return "ErrorStringBounds";
        case ErrorKind::BitFieldBounds: return "ErrorBitFieldBounds";
        case ErrorKind::For: return "ErrorFor";
        case ErrorKind::DataRace: return "ErrorDataRace";
        case ErrorKind::NonPureMethodCallOnConstant: return "ErrorNonPureMethodCallOnConstant";
        case ErrorKind::AssignmentToConstant: return "ErrorAssignmentToConstant";
        case ErrorKind::DotExpr: return "ErrorDotExpr";
        case ErrorKind::Arithmetic: return "ErrorArithmetic";
        case ErrorKind::TooManyOperations: return "ErrorTooManyOperations";
        case ErrorKind::TooManyModules: return "ErrorTooManyModules";
        case ErrorKind::StackOverflow: return "ErrorStackOverflow";
        case ErrorKind::DataTooLarge: return "ErrorDataTooLarge";
        case ErrorKind::Runtime: return "ErrorRuntime";
    }
    return "";
}

// The innermost message comes first, followed by one line per wrapping call with the outermost
// last; a function named with the "anon$" prefix is shown as a closure.
std::string EvalError::display() const {
    if (kind == ErrorKind::InFunctionCall) {
        std::string where = function.starts_with("anon$")
                                ? std::string("in closure call")
                                : fmt::format("in call to function '{}'", function);
        return inner->display() + "\n" + where + position.suffix();
    }
    return message + position.suffix();
}

}  // namespace rhai
