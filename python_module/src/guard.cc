/*
 * Builds the module's internal-stop exception class on first use, raises it with a message after
 * echoing that message to standard error, and aborts the process when a stop escapes a guard's own
 * handlers. The class pointer is one process-wide global. A failed build leaves it null, so the
 * next stop tries to build it again.
 */
#include "guard.h"

#include <string>

namespace kestrum_py {
namespace {

constexpr const char* INTERNAL_STOP_NAME = "_kestrum_native.InternalStop";
constexpr const char* INTERNAL_STOP_DOC =
    "Raised when the native library stops on an internal error (a state it\n"
    "rules out, i.e. a bug). It derives from BaseException, like SystemExit,\n"
    "so that handlers for ordinary exceptions do not catch it: the interpreter\n"
    "usually ends.";
constexpr std::string_view GENERIC_STOP_TEXT = "internal error in the native library";

PyObject* internal_stop_class = nullptr;

}  // namespace

PyObject* internal_stop_type() {
    if (!internal_stop_class) {
        internal_stop_class = PyErr_NewExceptionWithDoc(INTERNAL_STOP_NAME, INTERNAL_STOP_DOC,
                                                        PyExc_BaseException, nullptr);
    }
    return internal_stop_class;
}

PyObject* raise_internal_stop(std::string_view message) {
    // The guards pass an empty message for an exception of unknown type; it gets the generic text
    // instead.
    if (message.empty()) message = GENERIC_STOP_TEXT;
    std::string text(message);
    std::fprintf(stderr, "kestrum: internal error: %s\n", text.c_str());
    std::fflush(stderr);
    PyObject* type = internal_stop_type();
    // Here the class could not be built; the error from that build stays set, and the stop's own
    // message reached only standard error.
    if (!type) return nullptr;  // the failure to build the class is raised instead
    PyErr_SetString(type, text.c_str());
    return nullptr;
}

void abort_at_boundary() {
    std::fputs("kestrum: fatal: uncaught internal stop at the foreign-call boundary; aborting\n",
               stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrum_py
