// Completion: first result wins, blocking waiters are woken before any Python work, and the
// Python work (asyncio waiters, done callbacks, native hooks) runs attached on the completing
// thread; except that the done callbacks of a completion that the runtime makes, when one of
// them runs outside a loop, go to the callback pool (runtime/callback_pool.h): user code of
// any length never runs on a driver of the runtime's contexts.
//
// The order of one Future's callbacks: they are due once the waiters were handed the result
// (`handing_over` holds them until then), and they begin in the order they were added, each
// once, whoever runs them: the pool's job, the thread that completes, or a thread that adds one
// once the Future is done (wait.cpp). Whoever sets `running_due` takes them one at a time under
// the lock until none is left; nobody else runs them meanwhile, and a callback added meanwhile
// joins the end of the line.

#include <new>
#include <utility>

#include "errors/exceptions.h"
#include "future/asyncio_names.h"
#include "future/method_calls.h"
#include "future/shared.h"
#include "pyapi/method.h"
#include "pyapi/once_cell.h"
#include "pyapi/guarded.h"
#include "runtime/exit_gate.h"
#include "runtime/runtime.h"
#include "runtime/runtime_thread.h"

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

// The due callbacks of one completion, as a job of the callback pool, which holds
// `running_due` for them from its queuing on.
class DueCallbacks final : public runtime::CallbackJob {
public:
    explicit DueCallbacks(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void run() noexcept override {
        Attach attach;
        if (attach) {
            run_due_callbacks(*shared_, nullptr, Callbacks::All);
        }
        // Not attached: the interpreter is exiting, and callbacks that have not begun never do.
    }

private:
    std::shared_ptr<Shared> shared_;
};

// Hands the due callbacks, with `running_due`, to the callback pool; when there is no pool to
// take them (no memory for the job, a forked child), runs them here. Call attached.
void queue_due_callbacks(Shared& shared) {
    std::unique_ptr<runtime::CallbackJob> job;
    try {
        if (std::shared_ptr<Shared> held = shared.weak_from_this().lock()) {
            job = std::make_unique<DueCallbacks>(std::move(held));
        }
    } catch (const std::bad_alloc&) {
    }
    if (job) {
        Result<runtime::Owned*> owned = runtime::runtime();
        if (owned && owned.value()->runtime->callback_pool().submit(job)) {
            return;
        }
        job.reset();
    }
    run_due_callbacks(shared, nullptr, Callbacks::All);
}

// Ends the hand-over: the callbacks are due from now on. The completing thread takes
// `running_due` and runs them, all of them or only those on loops (see complete()).
void release_due_callbacks(Shared& shared, Callbacks which) {
    {
        std::lock_guard lock(shared.mutex);
        shared.state.handing_over = false;
        if (shared.state.due.empty() || shared.state.running_due) {
            return;
        }
        shared.state.running_due = true;
    }
    run_due_callbacks(shared, nullptr, which);
}

PyMethodDef settle_def = {
    "_settle",
    py::as_cfunction(py::guarded<settle_call>),
    METH_FASTCALL | METH_KEYWORDS,
    "Settles an asyncio future with the result of a port operation.",
};

// Hands the result to each waiter's loop. Call attached.
void hand_over(Shared& shared, const Result<Outcome>& stored, std::vector<Waiter>& waiters) {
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
}

}  // namespace

void run_due_callbacks(Shared& shared, const Callback* mine, Callbacks which) {
    // A runtime thread begins no callback once the interpreter has begun to exit, and none in a
    // child forked in the last one (it returns to a loop that ends there; the lock may be held
    // by a thread the child lacks). A thread the interpreter owns runs on, in either case.
    const bool runtime_thread = runtime::on_runtime_thread();
    const std::uint32_t generation = runtime::fork_generation();
    for (;;) {
        if (runtime_thread && runtime::fork_generation() != generation) {
            std::unique_lock lock(shared.mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                shared.state.running_due = false;
            }
            return;
        }
        std::shared_ptr<Callback> next;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.state.due.empty() || (runtime_thread && runtime::exit_gate().closed())) {
                shared.state.running_due = false;
                return;
            }
            if (which == Callbacks::OnLoops && !shared.state.due.front().event_loop) {
                which = Callbacks::All;  // for the pool, which takes over `running_due` here
            } else {
                next = shared.state.due.pop_front();
            }
        }
        if (!next) {
            queue_due_callbacks(shared);
            return;
        }
        // Once only: a record added later may take the memory of this thread's own.
        const bool is_mine = next.get() == mine;
        if (is_mine) {
            mine = nullptr;
        }
        next->run_or_report(is_mine ? Callback::LoopCall::CallSoon : Callback::LoopCall::CallSoonThreadsafe);
        next.reset();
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

namespace {

// Stores the result and tells everyone; `abort`, when this completion wins, is aborted right
// after the result is stored, before any Python work.
bool complete_and_abort(Shared& shared, Result<Outcome> offered, const std::optional<runtime::AbortHandle>& abort) {
    // A runtime thread completing outside Python code runs only the callbacks scheduled on a
    // loop (as short as a waiter's hand-over) and leaves the rest to the callback pool; Python
    // code completing a Future (a cancel(), on any thread) and any other thread run them all.
    const Callbacks here = is_attached() || !runtime::on_runtime_thread() ? Callbacks::All : Callbacks::OnLoops;
    std::vector<Waiter> waiters;
    std::vector<std::unique_ptr<NativeHook>> hooks;
    bool holds_callbacks = false;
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
        // Moved, not copied: nothing is due before the completion, and completing allocates nothing.
        shared.state.due.assign(std::move(shared.state.callbacks));
        shared.state.callbacks.clear();
        // Callbacks, and those added from now on, wait until the waiters have the result.
        holds_callbacks = !shared.state.due.empty() || !waiters.empty();
        shared.state.handing_over = holds_callbacks;
        hooks = std::move(shared.state.hooks);
        shared.state.hooks.clear();
    }
    shared.cond.notify_all();
    if (abort) {
        // Before the callbacks: one may use the port whose locks the aborted operation holds.
        abort->abort();
    }
    if (!holds_callbacks && hooks.empty()) {
        return true;
    }
    Attach attach;
    if (!attach) {
        // Nobody can be told; the entries' references are leaked by their HeldRefs, and the
        // callbacks stay held, unrun.
        return true;
    }
    SavedError saved;
    hand_over(shared, *stored, waiters);
    if (holds_callbacks) {
        release_due_callbacks(shared, here);
    }
    for (std::unique_ptr<NativeHook>& hook : hooks) {
        hook->run();
        hook.reset();
    }
    return true;
}

}  // namespace

bool complete(Shared& shared, Result<Outcome> offered) { return complete_and_abort(shared, std::move(offered), {}); }

bool cancel_shared(Shared& shared) {
    std::optional<runtime::AbortHandle> abort;
    {
        std::lock_guard lock(shared.mutex);
        abort = shared.state.abort;
    }
    return complete_and_abort(shared, SerialError::cancelled(), abort);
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
