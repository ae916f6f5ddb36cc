/*
 * Binds a Python call's arguments to a fixed parameter list and turns text arguments into UTF-8
 * views, raising TypeError messages worded like the interpreter's own. match_arguments fills one
 * slot per parameter, first from the positional tuple and then from keyword names, and rejects
 * surplus, unknown, duplicate or missing arguments. The slots hold borrowed references.
 * text_argument and optional_text_argument then convert a filled slot. An empty slot or None
 * counts as absent for the optional form. Each failure returns false or nullopt with a Python
 * exception set.
 */
#include "args.h"

#include <fmt/format.h>

#include <string>

namespace kestrum_py {
namespace {

std::string_view were(Py_ssize_t count) { return count == 1 ? "was" : "were"; }

// Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else if (i + 1 == names.size()) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// Always returns false, so callers can return its result directly after setting the exception.
bool type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// Falls back to "?" when the type's __name__ is missing or not a string. PyErr_Clear drops any
// error from that lookup so only the caller's TypeError remains.
std::string type_name(PyObject* value) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
    std::string text = "?";
    if (name) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr) {
            text.assign(utf8, static_cast<std::size_t>(size));
        }
        Py_DECREF(name);
    }
    PyErr_Clear();
    return text;
}

}  // namespace

bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> slots) {
    const std::size_t count = sig.params.size();
    // Clearing every slot first means a null slot later stands for "not given". The
    // duplicate-keyword and missing-argument checks rely on this.
    for (PyObject*& slot : slots) slot = nullptr;

    // PyTuple_Size reports failure as -1 with an error already set.
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    if (static_cast<std::size_t>(given) > count) {
        // Example: with 3 parameters, 1 required and 4 given, the message reads "takes from 1 to 3
        // positional arguments but 4 were given".
        if (sig.required == count) {
            return type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                          sig.full_name, count, given, were(given)));
        }
        return type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                      sig.full_name, sig.required, count, given, were(given)));
    }
    for (Py_ssize_t i = 0; i < given; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
            if (!utf8) {
                // A failed UTF-8 conversion keeps its own error; a non-string key gets a TypeError
                // instead.
                if (PyErr_Occurred()) return false;
                return type_error(fmt::format("{} keywords must be strings", sig.full_name));
            }
            std::string_view name(utf8, static_cast<std::size_t>(size));
            std::size_t index = 0;
            while (index < count && name != sig.params[index]) ++index;
            if (index == count) {
                return type_error(
                    fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name, name));
            }
            // A slot already filled, positionally or by an earlier keyword, makes this name a
            // second value.
            if (slots[index]) {
                return type_error(
                    fmt::format("{} got multiple values for argument '{}'", sig.full_name, name));
            }
            slots[index] = value;
        }
    }

    // Only the first sig.required parameters are checked. At most 16 names are gathered, and the
    // count in the message stops at 16 too.
    std::array<std::string_view, 16> missing{};
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (!slots[i] && missing_count < missing.size()) missing[missing_count++] = sig.params[i];
    }
    if (missing_count > 0) {
        return type_error(fmt::format("{} missing {} required positional {}: {}", sig.full_name,
                                      missing_count, missing_count == 1 ? "argument" : "arguments",
                                      quoted_list({missing.data(), missing_count})));
    }
    return true;
}

std::optional<std::string_view> text_argument(const Signature& sig, std::size_t index,
                                              PyObject* value) {
    if (!PyUnicode_Check(value)) {
        type_error(fmt::format("argument '{}': an object of type '{}' cannot be converted to a string",
                               sig.params[index], type_name(value)));
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // Lone surrogates raise the interpreter's own encoding error, left as it is.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) return std::nullopt;
    // The view points into the string object's cached UTF-8 buffer and lives only as long as that
    // object.
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

bool optional_text_argument(const Signature& sig, std::size_t index, PyObject* value,
                            std::optional<std::string_view>& out) {
    // Resetting first leaves out empty on every failure. The return value is true for absent or
    // None; otherwise it shows whether the conversion succeeded.
    out.reset();
    if (!value || value == Py_None) return true;
    out = text_argument(sig, index, value);
    return out.has_value();
}

}  // namespace kestrum_py
