// The Python class Future: queries, blocking wait, done-callbacks and the await slot, all over
// the OpFuture it wraps.

#include <cmath>
#include <new>

#include "errors/exceptions.h"
#include "future/asyncio_names.h"
#include "future/await.h"
#include "future/python_future.h"
#include "pyapi/args.h"
#include "pyapi/method.h"
#include "pyapi/once_cell.h"
#include "pyapi/guarded.h"

namespace quorvelin::future {
namespace {

// The cast holds only for objects of this type; every slot and method here receives one, since the
// type cannot be subclassed or created from Python.
const OpFuture& op(PyObject* self) { return reinterpret_cast<FutureObject*>(self)->future; }

PyObject* done(PyObject* self, PyObject*) { return PyBool_FromLong(op(self).done()); }

PyObject* cancelled(PyObject* self, PyObject*) { return PyBool_FromLong(op(self).cancelled()); }

PyObject* cancel(PyObject* self, PyObject*) { return PyBool_FromLong(op(self).cancel()); }

PyObject* result(PyObject* self, PyObject*) { return op(self).result(); }

// Mirrors the asyncio Future: while pending it raises InvalidStateError, on success it returns
// None, on cancellation it raises CancelledError, and otherwise it returns the error's exception
// object.
PyObject* exception(PyObject* self, PyObject*) {
    // Read without the lock: once `finished` is set, the stored result never changes.
    const Result<Outcome>* stored = op(self).stored();
    if (stored == nullptr) {
        PyObject* invalid_state = asyncio_name(AsyncioName::InvalidStateError);
        if (invalid_state != nullptr) {
            PyErr_SetString(invalid_state, "Exception is not set.");
        }
        return nullptr;
    }
    if (stored->ok()) {
        Py_RETURN_NONE;
    }
    // A cancelled operation raises instead of returning its error, as asyncio's Future.exception
    // does.
    if (stored->error().kind() == SerialError::Kind::Cancelled) {
        return exceptions::raise(SerialError::cancelled());
    }
    // exception_object hands back the one cached object for this error, so repeated calls return
    // the same exception; release passes the new reference to Python.
    return exception_object(*op(self).shared(), stored->error()).release();
}

PyObject* wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"timeout"};
    static const py::Signature signature{"wait", names, 0};
    PyObject* given = nullptr;
    if (!py::parse_fastcall(signature, args, nargs, kwnames, std::span(&given, 1))) return nullptr;
    std::optional<double> timeout;
    // An absent timeout or None means no deadline; wait() then blocks until completion, a signal
    // handler's exception or a runtime error.
    if (given != nullptr && given != Py_None) {
        double seconds = PyFloat_AsDouble(given);
        // PyFloat_AsDouble reports failure as -1.0 with an exception set. A genuine timeout of
        // -1.0 has no exception, passes through and becomes a zero timeout in wait_deadline.
        if (seconds == -1.0 && PyErr_Occurred()) {
            // Only a TypeError is reworded (timeout="5" reports "not str"); other errors, such as
            // OverflowError for a huge int, are left as raised.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "wait() argument 'timeout' must be None or a real number, not %T",
                             given);
            }
            return nullptr;
        }
        timeout = seconds;
    }
    return op(self).wait(timeout);
}

// add_done_callback(fn, /, *, context=None)
PyObject* add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Strips the vectorcall offset flag, so nargs is the real positional count.
    nargs = PyVectorcall_NARGS(nargs);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "add_done_callback() takes exactly 1 positional argument (%zd given)", nargs);
        return nullptr;
    }
    PyObject* fn = args[0];
    PyObject* context = nullptr;
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (!PyUnicode_EqualToUTF8(key, "context")) {
                PyErr_Format(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument '%U'", key);
                return nullptr;
            }
            // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
            context = args[nargs + i];
        }
    }
    // An explicit context is borrowed; otherwise the current context is copied now, so the
    // callback later sees the registering thread's context variables.
    py::Ref ctx = context != nullptr && context != Py_None ? py::Ref::borrow(context)
                                                           : py::Ref::steal(PyContext_CopyCurrent());
    if (!ctx) return nullptr;
    // A failed lookup returns null with an exception set; a None result means no loop is running.
    py::Ref loop = peek_running_loop();
    if (!loop) return nullptr;
    if (loop.get() == Py_None) {
        // An empty loop makes the callback run without a loop, through context.run.
        loop.reset();
    }
    // The Future object itself is kept as the single argument the callback will receive.
    op(self).register_callback(py::Ref::borrow(fn), py::Ref::borrow(self), std::move(ctx), std::move(loop));
    Py_RETURN_NONE;
}

// remove_done_callback(fn, /): the comparisons run on a snapshot, outside the lock; records
// added meanwhile are left alone.
PyObject* remove_done_callback(PyObject* self, PyObject* fn) {
    // The snapshot holds shared references, so each record stays alive while `__eq__` runs Python
    // code that may add or remove callbacks.
    std::vector<std::shared_ptr<Callback>> snapshot = op(self).callbacks();
    std::vector<std::shared_ptr<Callback>> matching;
    for (const std::shared_ptr<Callback>& record : snapshot) {
        // Matches by equality, so equal but distinct callables also match; an error from `__eq__`
        // returns at once and removes nothing.
        py::Ref equal = py::Ref::steal(PyObject_RichCompare(record->func.get(), fn, Py_EQ));
        if (!equal) return nullptr;
        int is_equal = PyObject_IsTrue(equal.get());
        if (is_equal < 0) return nullptr;
        if (is_equal == 1) {
            matching.push_back(record);
        }
    }
    // Removal is by record identity under the lock, so a record already removed meanwhile is not
    // counted. With fn registered twice, the result is 2.
    std::size_t removed = matching.empty() ? 0 : op(self).remove_callbacks(matching);
    return PyLong_FromSize_t(removed);
}

int future_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances own a reference to their heap type, which future_dealloc drops.
    Py_VISIT(Py_TYPE(self));
    return traverse_sole(op(self).shared(), visit, arg);
}

int future_clear(PyObject* self) {
    clear_sole(op(self).shared());
    return 0;
}

// Untracked first, so the collector never traverses a half-destroyed object.
void future_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Explicit destructor call, matching the placement new in wrap.
    reinterpret_cast<FutureObject*>(self)->future.~OpFuture();
    type->tp_free(self);
    // The type is released last, after tp_free no longer needs it.
    Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"done", py::guarded<done>, METH_NOARGS, "done($self)\n--\n\n"},
    {"cancelled", py::guarded<cancelled>, METH_NOARGS, "cancelled($self)\n--\n\n"},
    {"cancel", py::guarded<cancel>, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"result", py::guarded<result>, METH_NOARGS, "result($self)\n--\n\n"},
    {"exception", py::guarded<exception>, METH_NOARGS, "exception($self)\n--\n\n"},
    {"wait", py::as_cfunction(py::guarded<wait>), METH_FASTCALL | METH_KEYWORDS, "wait($self, timeout=None)\n--\n\n"},
    {"add_done_callback", py::as_cfunction(py::guarded<add_done_callback>), METH_FASTCALL | METH_KEYWORDS,
     "add_done_callback($self, fn, /, *, context=None)\n--\n\n"},
    {"remove_done_callback", py::guarded<remove_done_callback>, METH_O, "remove_done_callback($self, fn, /)\n--\n\n"},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "__class_getitem__($type, item, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A port operation running on the runtime.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::guarded<future_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(future_clear)},
    {Py_tp_methods, methods},
    {Py_am_await, reinterpret_cast<void*>(py::guarded<await_future>)},
    {0, nullptr},
};

// Not subclassable, not creatable from Python, no __dict__ and no weak references. It is a
// garbage-collected container: a failed Future's exception holds, through its traceback, the
// frames that hold the Future.
PyType_Spec spec = {
    "quorvelin.aio.Future",
    static_cast<int>(sizeof(FutureObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* future_type() {
    static py::OnceCell cell;
    // Built once per process; on failure the cell yields nullptr with the exception set.
    return reinterpret_cast<PyTypeObject*>(cell.get([] { return PyType_FromSpec(&spec); }));
}

PyObject* wrap(OpFuture future) {
    PyTypeObject* type = future_type();
    if (type == nullptr) return nullptr;
    FutureObject* self = PyObject_GC_New(FutureObject, type);
    if (self == nullptr) return nullptr;
    // OpFuture is placement-constructed into the raw allocation, and tracking starts only
    // afterwards, so traversal never sees an unbuilt member.
    new (&self->future) OpFuture(std::move(future));
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

const OpFuture* unwrap(PyObject* object) {
    PyTypeObject* type = future_type();
    if (type == nullptr) {
        // The type-creation error is cleared, keeping the promise that unwrap sets no exception.
        PyErr_Clear();
        return nullptr;
    }
    // An exact type check is enough because no subclass can exist.
    if (!Py_IS_TYPE(object, type)) return nullptr;
    return &reinterpret_cast<FutureObject*>(object)->future;
}

}  // namespace quorvelin::future
