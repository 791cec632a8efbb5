// ending.cpp: a thread that the interpreter ends while native code is on its stack waits for the
// process to end instead of unwinding.
//
// Before 3.14 the interpreter ends a thread that wants the GIL back while it finalizes (a daemon
// thread waking up in a wait outside the GIL) with PyThread_exit_thread(): pthread_exit() on
// glibc, a forced unwind that runs the C++ destructors of every native frame on the way, on a
// thread that no longer owns its state. Any py::object there (a local, a temporary, a bound
// method cached by an accessor) would be released without a thread state: a crash as soon as one
// is freed. 3.14 hangs such threads instead; so does the kit, for every thread in native code:
// glibc calls a thread's cleanup handlers from the unwinder's stop function, frame by frame before
// each frame's own clean-up runs, and one whose buffer lies outside the thread's stack is due at
// the very first frame, before any native frame is reached.
//
// Every entry from Python into native code (a native function's call, a step of a native
// coroutine or generator, the destruction of one's frame, a module's init, creation and body)
// holds a ThreadGuard (kit/ending.hpp): the list of handlers must start with one of the kit's.
// glibc keeps the list in the thread's descriptor, its head set by each push and restored by each
// pop to what it was at that push. So the thread's own handler, once pushed, stays first until C
// code opens a cleanup region of its own (pthread_once, which std::call_once uses, does): an entry
// made inside one pushes a handler for itself above it, taken off as the entry returns; the
// region's end takes the thread's own handler off if it was pushed inside the region, and the next
// entry pushes it again. The thread's handler is freed with the thread.
#include "internal.hpp"

#ifdef KIT_HOLDS_ENDED_THREADS
#include <unistd.h>

#include <new>
#include <utility>

// glibc's cleanup handlers as pthread_cleanup_push() registers them in C without exceptions
// (the C++ form is a destructor: it would run in its frame's turn, too late).
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *),
                                      void *arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);

namespace kit::detail {
namespace {

bool interpreter_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() || !Py_IsInitialized();
#else
    return _Py_IsFinalizing() || !Py_IsInitialized();
#endif
}

/// The handler: the thread is being ended. When the interpreter ends it, it waits for the
/// process to end (as the interpreter's own threads do from 3.14 on); otherwise it unwinds.
void on_thread_end(void *) noexcept {
    if (!interpreter_ending()) return;
    for (;;) pause();
}

void nothing(void *) noexcept {}

bool is_guard(const _pthread_cleanup_buffer *b) noexcept {
    return reinterpret_cast<std::uintptr_t>(b->__arg) == kGuardMark;
}

/// A handler of the kit's, on the heap: outside the thread's stack, the unwinder calls it at its
/// first frame.
_pthread_cleanup_buffer *push_guard(_pthread_cleanup_buffer *b) noexcept {
    if (b) _pthread_cleanup_push(b, on_thread_end, reinterpret_cast<void *>(kGuardMark));
    return b;
}

/// Where the thread's descriptor keeps the head of its list: the one word of its first 1 KiB that
/// follows two pushes and two pops (an offset from the thread pointer, the same for every thread;
/// 0 when none does).
std::ptrdiff_t find_cleanup_head() noexcept {
    if constexpr (!kFastPaths) return 0;
    char *self = reinterpret_cast<char *>(pthread_self());
    auto word = [self](std::size_t at) { return *reinterpret_cast<void *volatile *>(self + at); };
    _pthread_cleanup_buffer outer, inner;
    _pthread_cleanup_push(&outer, nothing, nullptr);
    _pthread_cleanup_push(&inner, nothing, nullptr);
    std::size_t found = 0;
    for (std::size_t at = sizeof(void *); at < 1024 && !found; at += sizeof(void *))
        if (word(at) == &inner) found = at;
    _pthread_cleanup_pop(&inner, 0);
    bool follows = found && word(found) == &outer;
    _pthread_cleanup_pop(&outer, 0);
    follows = follows && word(found) == outer.__prev;
    if (!follows) return 0;
    return self + found - static_cast<char *>(__builtin_thread_pointer());
}

/// The thread's own handler, pushed at its first entry and again after a region took it off (plain
/// words: nothing to construct on the way in), and whether the thread is past its end (its handler
/// freed: an entry from a later destructor of the thread's pushes one of its own).
thread_local _pthread_cleanup_buffer *t_own = nullptr;
thread_local bool t_ended = false;

/// Takes the thread's handler off its list and frees it, as the thread ends.
struct FreesOwn {
    ~FreesOwn() {
        t_ended = true;
        _pthread_cleanup_buffer *own = std::exchange(t_own, nullptr);
        if (!own) return;
        _pthread_cleanup_buffer *head = cleanup_head();
        if (head == own) {
            _pthread_cleanup_pop(own, 0);
        } else {
            for (_pthread_cleanup_buffer *b = head; b; b = b->__prev)
                if (b->__prev == own) {
                    b->__prev = own->__prev;
                    break;
                }
        }
        delete own;
    }
};

}  // namespace

extern const std::ptrdiff_t g_cleanup_head_at = find_cleanup_head();

_pthread_cleanup_buffer *read_cleanup_head() noexcept {
    _pthread_cleanup_buffer probe;
    _pthread_cleanup_push(&probe, nothing, nullptr);
    _pthread_cleanup_pop(&probe, 0);
    return probe.__prev;
}

_pthread_cleanup_buffer *guard_entry() noexcept {
    _pthread_cleanup_buffer *head = cleanup_head();
    bool below = false;  // one of the kit's, under a region opened since: this entry's own above it
    for (_pthread_cleanup_buffer *b = head; b && !below; b = b->__prev) below = is_guard(b);
    if (below || t_ended) return push_guard(new (std::nothrow) _pthread_cleanup_buffer());
    if (!t_own) {
        thread_local FreesOwn frees;
        t_own = new (std::nothrow) _pthread_cleanup_buffer();
    }
    push_guard(t_own);
    return nullptr;
}

void end_entry_guard(_pthread_cleanup_buffer *own) noexcept {
    _pthread_cleanup_pop(own, 0);
    delete own;
}

}  // namespace kit::detail
#endif
