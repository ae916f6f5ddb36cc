// The internal-error stop: raised only for shapes that earlier stages rule out
// (a grammar or expansion bug). It is the one exception library code throws;
// the Python boundary turns it into its dedicated exception type.
#pragma once

#include <exception>
#include <string>

namespace base {

class InternalError : public std::exception {
public:
    explicit InternalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] inline void internal_error(std::string message) {
    throw InternalError(std::move(message));
}

}  // namespace base
