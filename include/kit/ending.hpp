// ending.hpp: the guard that every entry from Python into native code takes (src/kit/ending.cpp).
//
// Before 3.14 the interpreter ends a daemon thread that wants the GIL back while it finalizes
// with pthread_exit(): on glibc a forced unwind, which would run the destructors of every native
// frame on the way on a thread that no longer owns its state. While a guard lives, the thread's
// list of glibc cleanup handlers starts with one of the kit's: the unwinder calls it at its very
// first frame, before any native frame is reached, and while the interpreter finalizes the thread
// waits there for the process to end, as 3.14 makes its own threads wait.
//
// The guard is checked at every entry, not once per thread: a cleanup region of C code that ends
// (pthread_once, which std::call_once uses) restores the list as it was when the region began,
// and takes off what was pushed meanwhile. An entry made while such a region is open above the
// thread's own handler pushes one for itself, which it takes off as it returns.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "kit/fast.hpp"

#if defined(__GLIBC__) && PY_VERSION_HEX < 0x030E0000
#include <pthread.h>
#define KIT_HOLDS_ENDED_THREADS 1
#endif

namespace kit::detail {

#ifdef KIT_HOLDS_ENDED_THREADS
/// The argument of every cleanup handler the kit pushes, whichever module's copy of the kit pushed
/// it: any of them makes the thread wait.
inline constexpr std::uintptr_t kGuardMark = 0x6b69742e68616e67;

/// Where the thread's list of cleanup handlers starts, from the thread pointer (found once, as the
/// module is loaded); 0 where it was not found or the fast paths are off: the list is then read
/// through glibc's own calls.
extern const std::ptrdiff_t g_cleanup_head_at;
_pthread_cleanup_buffer *read_cleanup_head() noexcept;

inline _pthread_cleanup_buffer *cleanup_head() noexcept {
    if (kFastPaths && g_cleanup_head_at)
        return *reinterpret_cast<_pthread_cleanup_buffer **>(static_cast<char *>(__builtin_thread_pointer()) +
                                                             g_cleanup_head_at);
    return read_cleanup_head();
}

/// The slow half of the guard: the thread's own handler pushed, or one for this entry alone
/// (returned, for end_entry_guard).
_pthread_cleanup_buffer *guard_entry() noexcept;
void end_entry_guard(_pthread_cleanup_buffer *own) noexcept;

/// Native code runs in this thread for as long as it lives (one in every entry from Python).
class ThreadGuard {
public:
    ThreadGuard() noexcept {
        _pthread_cleanup_buffer *head = cleanup_head();
        if (!head || reinterpret_cast<std::uintptr_t>(head->__arg) != kGuardMark) own_ = guard_entry();
    }
    ~ThreadGuard() {
        if (own_) end_entry_guard(own_);
    }
    ThreadGuard(const ThreadGuard &) = delete;
    ThreadGuard &operator=(const ThreadGuard &) = delete;

private:
    _pthread_cleanup_buffer *own_ = nullptr;
};
#else
/// Elsewhere the interpreter does not unwind the threads it ends (3.14 on), or not through glibc's
/// cleanup handlers: the older guards remain (kit::caught_foreign(), kit::LocalRef).
class ThreadGuard {
public:
    ThreadGuard() noexcept {}
    ~ThreadGuard() {}
    ThreadGuard(const ThreadGuard &) = delete;
    ThreadGuard &operator=(const ThreadGuard &) = delete;
};
#endif

}  // namespace kit::detail
