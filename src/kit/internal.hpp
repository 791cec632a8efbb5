// internal.hpp: what the kit's own sources share with each other.
#pragma once

#include "kit/kit.hpp"

namespace kit::detail {

/// The native coroutine type (ready after ensure_types()).
extern PyTypeObject CoroutineType;
void ready_coroutine_type();

/// The current error as a normalised exception instance with its traceback
/// (a new reference; null when none is set). Clears the indicator.
PyObject *fetch_exception();
/// Set the error indicator from an exception instance (steals `exc`).
void restore_exception(PyObject *exc);

/// The markers asyncio and inspect look for on a coroutine function.
PyObject *asyncio_is_coroutine();
PyObject *inspect_coroutine_mark();  // null before 3.12

}  // namespace kit::detail
