// ending.cpp: a thread that the interpreter ends while native code is on its stack waits for the
// process to end instead of unwinding.
//
// Before 3.14 the interpreter ends a thread that wants the GIL back while it finalizes (a daemon
// thread waking up in a wait outside the GIL) with PyThread_exit_thread(): pthread_exit() on
// glibc, a forced unwind that runs the C++ destructors of every native frame on the way, on a
// thread that no longer owns its state. Any py::object there (a local, a temporary, a bound
// method cached by an accessor) would be released without a thread state: a crash as soon as one
// is freed. 3.14 hangs such threads instead; so does the kit, for every thread that has run
// native code: glibc calls a thread's cleanup handlers from the unwinder's stop function, frame
// by frame before each frame's own clean-up runs, and one registered outside the thread's stack
// is due at the very first frame, before any native frame is reached.
#include "internal.hpp"

#if defined(__GLIBC__) && PY_VERSION_HEX < 0x030E0000
#include <pthread.h>
#include <unistd.h>

// glibc's cleanup handlers as pthread_cleanup_push() registers them in C without exceptions
// (the C++ form is a destructor: it would run in its frame's turn, too late).
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *),
                                      void *arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
#define KIT_HOLDS_ENDED_THREADS 1
#endif

namespace kit::detail {

thread_local bool g_thread_guarded = false;

#ifdef KIT_HOLDS_ENDED_THREADS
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

/// The thread's handler, registered while the thread lives. Its buffer is on the heap, not in
/// a frame, so that the unwinder finds it left behind at its first frame; the buffer is never
/// freed (a few bytes per thread), since glibc keeps a pointer to it in the thread's
/// descriptor until it is taken off.
struct Registration {
    _pthread_cleanup_buffer *buffer = new _pthread_cleanup_buffer();
    Registration() noexcept { _pthread_cleanup_push(buffer, on_thread_end, nullptr); }
    ~Registration() { _pthread_cleanup_pop(buffer, 0); }
};

}  // namespace
#endif

void guard_thread_slow() noexcept {
#ifdef KIT_HOLDS_ENDED_THREADS
    thread_local Registration registration;
    (void)registration;
#endif
    g_thread_guarded = true;
}

}  // namespace kit::detail
