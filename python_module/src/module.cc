// The module `_kestrum_native`: import (first interpreter only), the module
// body adding NativeAuthorizer, the six functions and InternalStop, and the functions
// themselves. Nothing is cached between calls: each compiles afresh.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "bindings.h"
#include "docs.h"
#include "guard.h"

namespace kestrum_py {
namespace {

constexpr const char* MODULE_NAME = "_kestrum_native";
constexpr const char* SUBINTERPRETER_MESSAGE =
    "_kestrum_native does not support sub-interpreters: it can only be imported into the "
    "interpreter that imported it first";

// Id of the first interpreter to import the module, or -1 until then; -1 is also the value the id
// call returns on error. It is atomic so that two imports racing on first use agree on a single
// winner.
std::atomic<std::int64_t> first_interpreter{-1};
// The module built by the first import, with one reference held here. A later call of the init
// function in that interpreter returns this same object.
PyObject* module_object = nullptr;

// ---- Argument lists ----

constexpr const char* SOURCE_PARAMS[] = {"policy_source", "policy_schema_source", "event_schema_source"};
constexpr const char* REPLAY_PARAMS[] = {"policy_source", "policy_schema_source", "trace_source",
                                         "event_schema_source"};
// With six required names, only event_schema_source may be left out. input_json is the last text
// that must be given.
constexpr const char* AUTHORIZE_PARAMS[] = {"policy_source", "policy_schema_source", "action",
                                            "principal",     "resource",             "input_json",
                                            "event_schema_source"};

// required counts the leading names that must be given. Here 2 means policy_source and
// policy_schema_source; event_schema_source may be omitted or passed as None.
constexpr Signature LOWER_SIGNATURE{"lower_to_cedar()", SOURCE_PARAMS, 2};
constexpr Signature SCHEMA_SIGNATURE{"cedar_schema()", SOURCE_PARAMS, 2};
constexpr Signature VALIDATE_SIGNATURE{"validate_policy()", SOURCE_PARAMS, 2};
constexpr Signature REPLAY_SIGNATURE{"replay()", REPLAY_PARAMS, 3};
constexpr Signature AUTHORIZE_SIGNATURE{"authorize_request()", AUTHORIZE_PARAMS, 6};

// Matches and converts every argument: the required texts in order, then the
// optional event schema (last in every list here).
template <std::size_t N>
bool read_texts(const Signature& sig, PyObject* args, PyObject* kwargs,
                std::array<std::string_view, N - 1>& texts,
                std::optional<std::string_view>& event_schema) {
    // One borrowed slot per parameter. N must equal the length of sig.params, which each call here
    // keeps (3, 4 and 7).
    PyObject* slots[N];
    if (!match_arguments(sig, args, kwargs, slots)) return false;
    // i + 1 < N walks only the required texts. For replay (N = 4) it reads slots 0 to 2 and leaves
    // slot 3, the event schema, to the optional reader.
    for (std::size_t i = 0; i + 1 < N; ++i) {
        auto text = text_argument(sig, i, slots[i]);
        if (!text) return false;
        texts[i] = *text;
    }
    return optional_text_argument(sig, N - 1, slots[N - 1], event_schema);
}

// ---- The functions ----

PyObject* native_available(PyObject*, PyObject*) {
    // Run under the guard like every entry point, though its body cannot throw.
    return guarded([]() -> PyObject* { Py_RETURN_TRUE; });
}

// Operation is a backend function taking Sources and returning Outcome<std::string>. Fixing it at
// compile time lets lower_to_cedar and cedar_schema share one body.
template <auto Operation>
PyObject* text_of_program(const Signature& sig, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<std::string_view, 2> texts;
        std::optional<std::string_view> event_schema;
        if (!read_texts<3>(sig, args, kwargs, texts, event_schema)) return nullptr;
        // The views point into the argument str objects, which args and kwargs keep alive until
        // this call returns.
        auto result = Operation(Sources{texts[0], texts[1], event_schema});
        if (!result) return raise_failure(result.error());
        return new_text(*result);
    });
}

PyObject* lower_to_cedar_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return text_of_program<lower_to_cedar>(LOWER_SIGNATURE, args, kwargs);
}

PyObject* cedar_schema_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return text_of_program<cedar_schema>(SCHEMA_SIGNATURE, args, kwargs);
}

// Returns a new list of str, one per text, in order. On any failure it drops the item and the
// partial list and returns null with the error left set.
PyObject* new_text_list(const std::vector<std::string>& texts) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const std::string& text : texts) {
        PyObject* item = new_text(text);
        if (!item || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// Consumes value whether the insert succeeds or not, because the dict takes its own reference. A
// null value means building it failed and its error is already set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

PyObject* validate_policy_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<std::string_view, 2> texts;
        std::optional<std::string_view> event_schema;
        if (!read_texts<3>(VALIDATE_SIGNATURE, args, kwargs, texts, event_schema)) return nullptr;
        auto report = validate_policy(Sources{texts[0], texts[1], event_schema});
        if (!report) return raise_failure(report.error());
        PyObject* dict = PyDict_New();
        if (!dict) return nullptr;
        // The chain stops at the first failure, so later values are never built.
        if (!set_item(dict, "passed", PyBool_FromLong(report->errors.empty())) ||
            !set_item(dict, "errors", new_text_list(report->errors)) ||
            !set_item(dict, "warnings", new_text_list(report->warnings))) {
            Py_DECREF(dict);
            return nullptr;
        }
        return dict;
    });
}

PyObject* replay_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<std::string_view, 3> texts;
        std::optional<std::string_view> event_schema;
        if (!read_texts<4>(REPLAY_SIGNATURE, args, kwargs, texts, event_schema)) return nullptr;
        auto report = replay(Sources{texts[0], texts[1], event_schema}, texts[2]);
        if (!report) return raise_failure(report.error());
        return new_text(*report);
    });
}

PyObject* authorize_request_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<std::string_view, 6> texts;
        std::optional<std::string_view> event_schema;
        if (!read_texts<7>(AUTHORIZE_SIGNATURE, args, kwargs, texts, event_schema)) return nullptr;
        auto decision = authorize_request(Sources{texts[0], texts[1], event_schema},
                                          Request{texts[2], texts[3], texts[4], texts[5]});
        if (!decision) return raise_failure(decision.error());
        return new_text(*decision);
    });
}

template <typename F>
PyCFunction as_cfunction(F* function) {
    // Goes through a plain function-pointer type so that functions of any C shape fit the table.
    // The flags in FUNCTIONS tell the interpreter each function's real shape.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The order here is the order in which the functions join __all__, after NativeAuthorizer and
// before InternalStop. The null entry ends the loop in module_init.
PyMethodDef FUNCTIONS[] = {
    {"native_available", as_cfunction(native_available), METH_NOARGS, docs::NATIVE_AVAILABLE},
    {"lower_to_cedar", as_cfunction(lower_to_cedar_fn), METH_VARARGS | METH_KEYWORDS, docs::LOWER_TO_CEDAR},
    {"cedar_schema", as_cfunction(cedar_schema_fn), METH_VARARGS | METH_KEYWORDS, docs::CEDAR_SCHEMA},
    {"validate_policy", as_cfunction(validate_policy_fn), METH_VARARGS | METH_KEYWORDS, docs::VALIDATE_POLICY},
    {"replay", as_cfunction(replay_fn), METH_VARARGS | METH_KEYWORDS, docs::REPLAY},
    {"authorize_request", as_cfunction(authorize_request_fn), METH_VARARGS | METH_KEYWORDS,
     docs::AUTHORIZE_REQUEST},
    {nullptr, nullptr, 0, nullptr},
};

// Size 0 and no slots: single-phase init with no per-module state. That is why the module is kept
// in a global and tied to one interpreter.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, MODULE_NAME, docs::MODULE, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds `value` (a new reference, consumed) and appends its name to __all__.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    // A null value means the object could not be built and its error is set. PyModule_AddObjectRef
    // takes its own reference, so ours is dropped on either path.
    if (!value) return false;
    int status = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    if (status < 0) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // __all__ is created on the first export. Any lookup error other than a missing attribute
        // is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return false;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    status = text ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    return status == 0;
}

bool module_init(PyObject* module) {
    if (!add_exported(module, "NativeAuthorizer", native_authorizer_type())) return false;
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return false;
    bool ok = true;
    for (PyMethodDef* def = FUNCTIONS; ok && def->ml_name; ++def) {
        // Each function gets the module as self and the module's name for __module__. The loop
        // stops at the first failure with its error still set.
        ok = add_exported(module, def->ml_name, PyCFunction_NewEx(def, module, module_name));
    }
    Py_DECREF(module_name);
    // Exported so that callers can catch it by name; last, so the names
    // before it keep their places in __all__.
    return ok && add_exported(module, "InternalStop", Py_XNewRef(internal_stop_type()));
}

PyObject* init_module() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    // The exchange succeeds only for the first import. After that it fails and loads the stored id
    // into expected. For example, after a first import in interpreter 0, an import in interpreter
    // 1 sees expected 0, which is not 1, and gets ImportError.
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, SUBINTERPRETER_MESSAGE);
        return nullptr;
    }
    // A repeated import in the first interpreter gets the kept module, with a new reference for
    // the caller.
    if (module_object) {
        Py_INCREF(module_object);
        return module_object;
    }
    PyObject* module = PyModule_Create(&MODULE_DEF);
    if (!module) return nullptr;
    if (!module_init(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    // One reference goes to the caller and one stays in module_object. A failed module_init leaves
    // module_object null, so the next import builds the module again.
    Py_INCREF(module);
    module_object = module;
    return module;
}

}  // namespace

PyObject* raise_failure(const Failure& failure) {
    // Value failures become ValueError and Runtime failures become RuntimeError. If building the
    // message str fails, that error is left set instead.
    PyObject* type = failure.kind == FailureKind::Value ? PyExc_ValueError : PyExc_RuntimeError;
    PyObject* text = new_text(failure.message);
    if (!text) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* new_text(std::string_view text) {
    // The bytes are decoded as UTF-8. Invalid bytes make this return null with the decoding error
    // set.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace kestrum_py

// The name after PyInit_ must match MODULE_NAME for the import system to find this function. The
// guard keeps any C++ exception from crossing into the interpreter.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestrum_native() {
    return kestrum_py::guarded(kestrum_py::init_module);
}
