// fast.hpp: whether the kit's speed-only paths are built in.
#pragma once

// BRINDLEX_FAST_PATHS (the CMake option of that name, on by default) builds in the paths that
// serve speed alone: the free lists of coroutine objects and await wrappers, the cache of module
// globals (before 3.12) and of the messages of missing attributes, the table that finds a
// parameter by name, Python coroutines made without the interpreter's call (3.11, on the
// releases whose layout is known) and the fast bodies of functions (set_fast_body: tirolen's
// record). Off, each gives way to the plain path beside it, which behaves the same: the kit's
// tests pass both ways, and an interpreter that breaks a fast path is served with it off.
#ifndef BRINDLEX_FAST_PATHS
#define BRINDLEX_FAST_PATHS 1
#endif

namespace kit {
inline constexpr bool kFastPaths = BRINDLEX_FAST_PATHS != 0;
}  // namespace kit
