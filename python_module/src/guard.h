// The call guard every entry point runs under. Library code stops with
// base::InternalError only for shapes that cannot happen; such a stop must
// never unwind into the interpreter, so the guard turns it into the module's
// internal-stop exception (a BaseException, so ordinary handlers let it pass).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "base/internal_error.h"

namespace kestrum_py {

// Writes the stop's message to standard error and raises the internal-stop
// exception with it (a generic text when it is empty). Returns null.
PyObject* raise_internal_stop(std::string_view message);

// The internal-stop class, built on first use; null with an error set when
// it cannot be built.
PyObject* internal_stop_type();

[[noreturn]] void abort_at_boundary();

// Runs `body` (returning a new reference, or null with a Python error set)
// and converts any C++ stop that escapes it.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    // The first exception on a thread needs the runtime's thread-local
    // exception state; made here, it is not left to a throw of bad_alloc,
    // which could not allocate it and would abort the process.
    [[maybe_unused]] volatile int pending = std::uncaught_exceptions();  // volatile: the call is pure
    try {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        } catch (const base::InternalError& stop) {
            return raise_internal_stop(stop.message());
        } catch (const std::exception& stop) {
            return raise_internal_stop(stop.what());
        } catch (...) {
            return raise_internal_stop({});
        }
    } catch (...) {
        abort_at_boundary();
    }
}

// The deallocation form: nothing can be raised from a destructor slot, so a
// failure or stop is reported to the interpreter as unraisable.
template <typename Body>
void guarded_dealloc(Body&& body) noexcept {
    try {
        try {
            body();
            return;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const base::InternalError& stop) {
            raise_internal_stop(stop.message());
        } catch (const std::exception& stop) {
            raise_internal_stop(stop.what());
        } catch (...) {
            raise_internal_stop({});
        }
        PyErr_WriteUnraisable(nullptr);
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace kestrum_py
