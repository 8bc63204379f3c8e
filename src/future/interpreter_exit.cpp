#include "future/interpreter_exit.h"

#include <Python.h>

#include "pyapi/method.h"
#include "pyapi/ref.h"
#include "runtime/exit_gate.h"

namespace quorvelin::future {
namespace {

PyObject* at_exit(PyObject* /*self*/, PyObject* /*unused*/) {
    // Released: a callback under way may need a pause of every thread (a collection) to end.
    py::Unattached released;
    runtime::exit_gate().close_and_wait(exit_waits_for_callbacks);
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {
    "_quorvelin_at_exit",
    py::as_cfunction(at_exit),
    METH_NOARGS,
    "Stops the runtime's threads from running Python before the interpreter's teardown.",
};

}  // namespace

bool register_exit_hook() {
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return false;
    }
    py::Ref hook = py::Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    if (!hook) {
        return false;
    }
    py::Ref registered = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(registered);
}

}  // namespace quorvelin::future
