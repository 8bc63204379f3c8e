// Completion: first result wins, blocking waiters are woken before any Python work, and the
// Python work (asyncio waiters, done callbacks, native hooks) runs attached on the completing
// thread; except that the done callbacks of a completion that the runtime makes in a handler
// wait as idle work, behind the ready work of the completing context (runtime/idle_work.h).

#include <new>
#include <utility>

#include "errors/exceptions.h"
#include "future/asyncio_names.h"
#include "future/method_calls.h"
#include "future/shared.h"
#include "pyapi/method.h"
#include "pyapi/once_cell.h"
#include "pyapi/guarded.h"
#include "runtime/idle_work.h"

namespace quorvelin::future {
namespace {

// Keeps an exception that is already set out of the way of the Python calls made meanwhile.
class SavedError {
public:
    SavedError() : error_(PyErr_GetRaisedException()) {}
    ~SavedError() {
        if (error_) {
            PyErr_SetRaisedException(error_);
        }
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* error_;
};

// The current exception, taken; null when the interpreter reported none.
py::Ref take_error() { return py::Ref::steal(PyErr_GetRaisedException()); }

PyOutcome raised_outcome() {
    py::Ref error = take_error();
    if (!error) {
        py::Ref text = py::Ref::steal(PyUnicode_FromString("no exception"));
        if (text) {
            error = py::Ref::steal(PyObject_CallOneArg(PyExc_SystemError, text.get()));
        }
        if (!error) {
            // Making the SystemError failed: that failure stands in for it. The outcome is
            // never empty; PyErr_NoMemory has a spare MemoryError when nothing else is left.
            error = take_error();
            if (!error) {
                PyErr_NoMemory();
                error = take_error();
            }
        }
    }
    return PyOutcome{std::move(error), true};
}

bool is_cancelled_error(PyObject* exception) {
    PyObject* cls = asyncio_name(AsyncioName::CancelledError);
    if (cls == nullptr) {
        PyErr_Clear();
        return false;
    }
    return PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(cls)) != 0;
}

// The keyword names of `loop.call_soon*(func, future, context=context)`, made once.
PyObject* context_keyword() {
    static py::OnceCell cell;
    return cell.get([] {
        PyObject* name = interned<names::context>();
        return name != nullptr ? PyTuple_Pack(1, name) : nullptr;
    });
}

// The callable that future::schedule hands to the loop; its self is (future, value, flag).
// It ignores whatever arguments it is given.
PyObject* settle_call(PyObject* self, PyObject* const* /*args*/, Py_ssize_t /*nargs*/, PyObject* /*kwnames*/) {
    PyOutcome value{py::Ref::borrow(PyTuple_GET_ITEM(self, 1)), PyTuple_GET_ITEM(self, 2) == Py_True};
    if (settle(PyTuple_GET_ITEM(self, 0), value) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Whether some callback runs on the completing thread itself, not on a loop.
bool runs_here(const std::vector<std::shared_ptr<Callback>>& callbacks) {
    for (const std::shared_ptr<Callback>& callback : callbacks) {
        if (!callback->event_loop) {
            return true;
        }
    }
    return false;
}

// Runs the callbacks that wait in `shared.state.due`, unless someone has taken them already.
void run_due_callbacks(Shared& shared) {
    std::vector<std::shared_ptr<Callback>> due;
    {
        std::lock_guard lock(shared.mutex);
        due = std::move(shared.state.due);
        shared.state.due.clear();
    }
    if (due.empty()) {
        return;
    }
    Attach attach;
    if (attach) {
        run_callbacks(due);
    }
    // Otherwise nobody can be told; the references are leaked by their HeldRefs.
}

// The done callbacks of one completion, run on a driver of the completing context once that
// context has nothing else ready: they are user code of any length, and another port's
// readiness, timers and tasks must not wait for them.
class DueCallbacks final : public runtime::IdleJob {
public:
    explicit DueCallbacks(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void run() noexcept override { run_due_callbacks(*shared_); }

private:
    std::shared_ptr<Shared> shared_;
};

// Queues the callbacks left in `shared.state.due` as idle work; runs them here and now when
// there is no memory for the job.
void queue_due_callbacks(Shared& shared) {
    std::unique_ptr<runtime::IdleJob> job;
    try {
        if (std::shared_ptr<Shared> held = shared.weak_from_this().lock()) {
            job = std::make_unique<DueCallbacks>(std::move(held));
        }
    } catch (const std::bad_alloc&) {
    }
    if (!job || !runtime::run_when_idle(job)) {
        run_due_callbacks(shared);
    }
}

PyMethodDef settle_def = {
    "_settle",
    py::as_cfunction(py::guarded<settle_call>),
    METH_FASTCALL | METH_KEYWORDS,
    "Settles an asyncio future with the result of a port operation.",
};

// Hands the result to the waiters' loops and runs the callbacks and hooks, attached.
void tell(Shared& shared, const Result<Outcome>& stored, std::vector<Waiter>& waiters,
          std::vector<std::shared_ptr<Callback>>& callbacks, std::vector<std::unique_ptr<NativeHook>>& hooks) {
    if (waiters.empty() && callbacks.empty() && hooks.empty()) {
        return;
    }
    Attach attach;
    if (!attach) {
        return;  // nobody can be told; the entries' references are leaked by their HeldRefs
    }
    SavedError saved;
    for (Waiter& waiter : waiters) {
        py::Ref closed = call_method<names::is_closed>(waiter.event_loop.get());
        int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
        if (is_closed < 0) {
            PyErr_WriteUnraisable(nullptr);
        } else if (is_closed == 0) {
            schedule(waiter.event_loop.get(), waiter.future.get(), to_python(shared, stored));
        }
        waiter = Waiter{};
    }
    run_callbacks(callbacks);
    for (std::unique_ptr<NativeHook>& hook : hooks) {
        hook->run();
        hook.reset();
    }
}

}  // namespace

void run_callbacks(std::vector<std::shared_ptr<Callback>>& callbacks) {
    for (std::shared_ptr<Callback>& callback : callbacks) {
        callback->run_or_report(Callback::LoopCall::CallSoonThreadsafe);
        callback.reset();
    }
}

Shared::~Shared() {
    bool holds_python = state.exception || !state.waiters.empty() || !state.callbacks.empty() ||
                        !state.due.empty() || !state.hooks.empty();
    if (!holds_python || is_attached()) {
        return;
    }
    // One attach for all of them rather than one per reference.
    Attach attach;
    state.exception.reset();
    state.waiters.clear();
    state.callbacks.clear();
    state.due.clear();
    state.hooks.clear();
}

PyObject* PyOutcome::release_or_raise() {
    if (is_exception) {
        PyErr_SetRaisedException(object.release());
        return nullptr;
    }
    return object.release();
}

bool complete(Shared& shared, Result<Outcome> offered) {
    // A completion the runtime makes in a handler leaves the callbacks that run on this thread
    // to idle work; Python code completing a Future (a cancel()) runs them itself, at once.
    const bool may_leave_callbacks = runtime::idle_work_queues_here();
    bool left_callbacks = false;
    std::vector<Waiter> waiters;
    std::vector<std::shared_ptr<Callback>> callbacks;
    std::vector<std::unique_ptr<NativeHook>> hooks;
    const Result<Outcome>* stored = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.state.result) {
            return false;
        }
        shared.state.abort.reset();
        // Moved in, not copied, so completing allocates nothing. Once stored the result never
        // changes, so the Python work below reads it after the unlock.
        shared.state.result.emplace(std::move(offered));
        shared.finished.store(true, std::memory_order_release);
        stored = &*shared.state.result;
        waiters = std::move(shared.state.waiters);
        shared.state.waiters.clear();
        if (may_leave_callbacks && runs_here(shared.state.callbacks)) {
            // Due from now on: run by the idle job, or by a thread that adds a callback first.
            shared.state.due = std::move(shared.state.callbacks);
            left_callbacks = true;
        } else {
            callbacks = std::move(shared.state.callbacks);
        }
        shared.state.callbacks.clear();
        hooks = std::move(shared.state.hooks);
        shared.state.hooks.clear();
    }
    shared.cond.notify_all();
    tell(shared, *stored, waiters, callbacks, hooks);
    if (left_callbacks) {
        // After its waiters were handed over, as for callbacks run here.
        queue_due_callbacks(shared);
    }
    return true;
}

bool cancel_shared(Shared& shared) {
    std::optional<runtime::AbortHandle> abort;
    {
        std::lock_guard lock(shared.mutex);
        abort = shared.state.abort;
    }
    bool won = complete(shared, SerialError::cancelled());
    if (won && abort) {
        abort->abort();
    }
    return won;
}

py::Ref exception_object(Shared& shared, const SerialError& error) {
    {
        std::lock_guard lock(shared.mutex);
        if (shared.state.exception) {
            return shared.state.exception.ref();
        }
    }
    py::Ref made;
    {
        SavedError saved;
        try {
            exceptions::raise(error);
        } catch (const std::bad_alloc&) {
            // The message could not be copied: this consumer gets a MemoryError, and the
            // error's own exception is tried again at the next demand rather than cached.
            PyErr_NoMemory();
            return take_error();
        }
        made = take_error();
    }
    std::lock_guard lock(shared.mutex);
    if (!shared.state.exception) {
        shared.state.exception = HeldRef(std::move(made));
        return shared.state.exception.ref();
    }
    // Another thread stored one first; ours is dropped after the lock (declared earlier).
    return shared.state.exception.ref();
}

PyOutcome to_python(Shared& shared, const Result<Outcome>& result) {
    if (result.ok()) {
        py::Ref value = py::Ref::steal(result.value().to_py());
        if (!value) {
            return raised_outcome();
        }
        return PyOutcome{std::move(value), false};
    }
    if (result.error().kind() == SerialError::Kind::Cancelled) {
        exceptions::raise(SerialError::cancelled());
        return raised_outcome();
    }
    py::Ref exception = exception_object(shared, result.error());
    if (!exception) {
        return raised_outcome();
    }
    py::Ref cleared = call_method<names::with_traceback>(exception.get(), Py_None);
    if (!cleared) {
        return raised_outcome();
    }
    return PyOutcome{std::move(cleared), true};
}

int settle(PyObject* asyncio_future, const PyOutcome& value) {
    py::Ref done = call_method<names::done>(asyncio_future);
    if (!done) {
        return -1;
    }
    int is_done = PyObject_IsTrue(done.get());
    if (is_done != 0) {
        return is_done < 0 ? -1 : 0;
    }
    py::Ref answer;
    if (value.is_exception && is_cancelled_error(value.object.get())) {
        answer = call_method<names::cancel>(asyncio_future);
    } else if (value.is_exception) {
        answer = call_method<names::set_exception>(asyncio_future, value.object.get());
    } else {
        answer = call_method<names::set_result>(asyncio_future, value.object.get());
    }
    return answer ? 0 : -1;
}

void schedule(PyObject* event_loop, PyObject* asyncio_future, PyOutcome value) {
    py::Ref self = py::Ref::steal(
        PyTuple_Pack(3, asyncio_future, value.object.get(), value.is_exception ? Py_True : Py_False));
    py::Ref callable;
    if (self) {
        callable = py::Ref::steal(PyCFunction_New(&settle_def, self.get()));
    }
    py::Ref handle;
    if (callable) {
        handle = call_method<names::call_soon_threadsafe>(event_loop, callable.get());
    }
    if (!handle) {
        PyErr_WriteUnraisable(nullptr);
    }
}

void Callback::run_or_report(LoopCall call) const {
    py::Ref answer;
    if (event_loop) {
        PyObject* keywords = context_keyword();
        if (keywords != nullptr) {
            answer = call == LoopCall::CallSoonThreadsafe
                         ? call_method_kw<names::call_soon_threadsafe>(keywords, event_loop.get(), func.get(),
                                                                       future.get(), context.get())
                         : call_method_kw<names::call_soon>(keywords, event_loop.get(), func.get(), future.get(),
                                                            context.get());
        }
    } else {
        answer = call_method<names::run>(context.get(), func.get(), future.get());
    }
    if (!answer) {
        PyErr_WriteUnraisable(func.get());
    }
}

CompleteOnDrop::~CompleteOnDrop() {
    // After a normal completion the attempt below would only lose; making its message costs
    // an allocation on every task's end.
    if (!shared_ || shared_->finished.load(std::memory_order_acquire)) {
        return;
    }
    // A destructor must not throw: when even the message cannot be allocated, the Future
    // still completes, as out of memory (which allocates nothing).
    try {
        complete(*shared_, runtime::operation_panicked());
    } catch (...) {
        complete(*shared_, SerialError::out_of_memory());
    }
}

}  // namespace quorvelin::future
