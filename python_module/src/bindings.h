// Pieces the module body and the NativeAuthorizer class share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "backend.h"

namespace kestrum_py {

// Raises the failure as the Python exception it names; returns null.
PyObject* raise_failure(const Failure& failure);

// A string result as a new str object.
PyObject* new_text(std::string_view text);

// An identifier of the calling thread, unique for the life of the process.
std::uint64_t current_thread_id() noexcept;

// The NativeAuthorizer class, built on first use and kept (a new reference).
PyObject* native_authorizer_type();

}  // namespace kestrum_py
