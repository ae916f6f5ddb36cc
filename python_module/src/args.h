// Argument matching and conversion shared by every entry point that takes
// arguments: positional and keyword arguments are matched to one parameter
// list (every parameter may come either way), then converted to UTF-8 texts
// read in place from the str objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrum_py {

struct Signature {
    std::string_view full_name;           // "lower_to_cedar()", "NativeAuthorizer.__new__()"
    std::span<const char* const> params;  // in order; the required ones first
    std::size_t required;
};

// Fills `slots` (one per parameter, borrowed references, null when absent).
// On a count or keyword error raises the TypeError and returns false.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> slots);

// A str (or str subclass) argument as its UTF-8 text, valid while the object
// lives. Raises and returns nullopt otherwise.
std::optional<std::string_view> text_argument(const Signature& sig, std::size_t index,
                                              PyObject* value);

// Like text_argument, but absence and None both mean "not given".
// Returns false when the argument is present and not convertible.
bool optional_text_argument(const Signature& sig, std::size_t index, PyObject* value,
                            std::optional<std::string_view>& out);

}  // namespace kestrum_py
