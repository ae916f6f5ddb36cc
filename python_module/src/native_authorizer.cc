// NativeAuthorizer: one compiled program and one authorizer kept across
// requests, so temporal conditions see every earlier request. An instance
// belongs to the thread that made it; each call takes exclusive access.
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "args.h"
#include "bindings.h"
#include "docs.h"
#include "guard.h"

namespace kestrum_py {
namespace {

// The module prefix gives the class its `__module__`, so repr, help and
// pickling name it where it can be found; `__name__` stays the bare name.
constexpr const char* CLASS_NAME = "_kestrum_native.NativeAuthorizer";
// Formatted with the owner and caller thread ids in authorize_request and passed to
// base::internal_error, not raised as a Python exception.
constexpr std::string_view SENT_TO_ANOTHER_THREAD =
    "kestrum_py_native::NativeAuthorizer is unsendable, but sent to another thread";
// Used in dealloc, which cannot raise, so it is reported through PyErr_WriteUnraisable instead.
constexpr const char* DROPPED_ON_ANOTHER_THREAD =
    "kestrum_py_native::NativeAuthorizer is unsendable, but is being dropped on another thread";
constexpr const char* ALREADY_BORROWED = "Already borrowed";

// Instance layout: SPEC sizes allocations by it, and PyObject_HEAD must come first so the casts
// from PyObject* reach these fields.
struct NativeAuthorizerObject {
    PyObject_HEAD
    Session* authorizer;
    Py_ssize_t borrow_flag;  // 0 free, -1 while a call holds the instance
    // The current_thread_id() of the creating thread; ids come from a process-wide counter, so two
    // threads never share one.
    std::uint64_t owner_thread;
};

constexpr const char* NEW_PARAMS[] = {"policy_source", "policy_schema_source", "event_schema_source"};
// The first two parameters are read with text_argument and the third with optional_text_argument,
// so event_schema_source may be omitted.
constexpr Signature NEW_SIGNATURE{"NativeAuthorizer.__new__()", NEW_PARAMS, 2};

constexpr const char* AUTHORIZE_PARAMS[] = {"action", "principal", "resource", "input_json"};
constexpr Signature AUTHORIZE_SIGNATURE{"NativeAuthorizer.authorize_request()", AUTHORIZE_PARAMS, 4};

PyObject* native_authorizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* slots[3];
        if (!match_arguments(NEW_SIGNATURE, args, kwargs, slots)) return nullptr;
        auto policy = text_argument(NEW_SIGNATURE, 0, slots[0]);
        if (!policy) return nullptr;
        auto policy_schema = text_argument(NEW_SIGNATURE, 1, slots[1]);
        if (!policy_schema) return nullptr;
        std::optional<std::string_view> event_schema;
        if (!optional_text_argument(NEW_SIGNATURE, 2, slots[2], event_schema)) return nullptr;

        // The session is opened before the object is allocated, so a policy or schema failure
        // raises without creating an instance.
        auto session = open_session({*policy, *policy_schema, event_schema});
        if (!session) return raise_failure(session.error());

        // A type made by PyType_FromSpec may report no tp_alloc slot here, hence the fallback to
        // PyType_GenericAlloc.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        if (!alloc) alloc = PyType_GenericAlloc;
        PyObject* self = alloc(type, 0);
        if (!self) {
            // The session is not yet owned by any object, so it is closed here or it would be
            // lost.
            close_session(*session);
            return nullptr;
        }
        auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
        object->authorizer = *session;
        object->borrow_flag = 0;
        object->owner_thread = current_thread_id();
        return self;
    });
}

// Exclusive access for one call; released on every way out.
class Borrow {
public:
    // Set on construction and cleared in the destructor, so every early return below (a bad
    // argument, a failed decision) and any unwinding through guarded frees the instance again.
    explicit Borrow(NativeAuthorizerObject* object) : object_(object) { object_->borrow_flag = -1; }
    ~Borrow() { object_->borrow_flag = 0; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    NativeAuthorizerObject* object_;
};

PyObject* native_authorizer_authorize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
        PyObject* slots[4];
        if (!match_arguments(AUTHORIZE_SIGNATURE, args, kwargs, slots)) return nullptr;

        // The thread check comes first so a foreign thread never touches the flag.
        const std::uint64_t caller = current_thread_id();
        if (caller != object->owner_thread) {
            base::internal_error(fmt::format("{} (owner thread {}, calling thread {})",
                                             SENT_TO_ANOTHER_THREAD, object->owner_thread, caller));
        }
        // Nonzero means a call on this instance is still in progress on the owning thread;
        // refusing it keeps the session used by one call at a time.
        if (object->borrow_flag != 0) {
            PyErr_SetString(PyExc_RuntimeError, ALREADY_BORROWED);
            return nullptr;
        }
        Borrow borrow(object);

        std::string_view texts[4];
        for (std::size_t i = 0; i < 4; ++i) {
            auto text = text_argument(AUTHORIZE_SIGNATURE, i, slots[i]);
            if (!text) return nullptr;
            texts[i] = *text;
        }
        // Every call goes to the same session, so its history grows with each request this
        // instance decides.
        auto decision = decide(*object->authorizer, {texts[0], texts[1], texts[2], texts[3]});
        if (!decision) return raise_failure(decision.error());
        return new_text(*decision);
    });
}

void native_authorizer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    guarded_dealloc([&] {
        auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
        // Only the owning thread closes the session; on any other thread it is left open and only
        // the warning is written.
        if (current_thread_id() == object->owner_thread) {
            close_session(object->authorizer);
        } else {
            // Its history belongs to another thread: leak it rather than free it here.
            PyErr_SetString(PyExc_RuntimeError, DROPPED_ON_ANOTHER_THREAD);
            PyErr_WriteUnraisable(nullptr);
        }
        // Cleared on both branches so the freed memory holds no pointer to the session.
        object->authorizer = nullptr;
    });
    // Memory is released through the type's tp_free when present, falling back to PyObject_Free.
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free_slot) {
        free_slot(self);
    } else {
        PyObject_Free(self);
    }
    // Instances of a heap type hold a reference to it; it is dropped only after the memory is
    // gone, since the type was needed to find the free slot.
    Py_DECREF(type);
}

PyMethodDef METHODS[] = {
    {"authorize_request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_authorizer_authorize)),
     METH_VARARGS | METH_KEYWORDS, docs::NATIVE_AUTHORIZER_AUTHORIZE_REQUEST},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(native_authorizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_authorizer_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>(docs::NATIVE_AUTHORIZER)},
    {0, nullptr},
};

PyType_Spec SPEC = {
    CLASS_NAME,
    static_cast<int>(sizeof(NativeAuthorizerObject)),
    0,
    // No BASETYPE: the class cannot be subclassed.
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

// Cached after the first successful creation, so every call hands out the same type object.
PyObject* class_object = nullptr;

}  // namespace

// Ids start at 1 and each thread takes the next one on its first call: the first thread to ask
// gets 1, the next 2. Relaxed ordering suffices because only uniqueness matters.
std::uint64_t current_thread_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

PyObject* native_authorizer_type() {
    if (!class_object) {
        class_object = PyType_FromSpec(&SPEC);
        if (!class_object) {
            PyErr_Print();
            base::internal_error(fmt::format("failed to create type object for {}", CLASS_NAME));
        }
    }
    // The caller receives its own reference, while the cache keeps the one from PyType_FromSpec.
    Py_INCREF(class_object);
    return class_object;
}

}  // namespace kestrum_py
