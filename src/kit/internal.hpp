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

/// Assign __name__ (qual null) or __qualname__ into *slot: text only, with
/// the TypeError of Python's functions and coroutines. 0, or -1 with an error.
int set_name(PyObject **slot, PyObject *value, void *qual);

/// The markers asyncio and inspect look for on a coroutine function.
PyObject *asyncio_is_coroutine();
PyObject *inspect_coroutine_mark();  // null before 3.12

}  // namespace kit::detail
