// py.cpp: the Python expressions of py.hpp.
#include "kit/kit.hpp"
#include "kit/py.hpp"
#include "kit/unpack.hpp"

namespace kit {

namespace {
// Takes ownership of a new reference, or throws the Python error pending when the call that made
// it returned null.
py::object checked(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

// PySequence_Contains answers -1 on error and 0 or 1 otherwise, so only a negative result throws.
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    // The rich comparison may answer any object, not only a bool; its truth is then read by
    // truthy.
    return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

bool isinstance(py::handle value, py::handle types) {
    int r = PyObject_IsInstance(value.ptr(), types.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object getattr(py::handle obj, py::handle name, py::handle default_) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    // Only an AttributeError becomes the default. Any other error from a property or __getattr__
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(default_);
}

py::object get(py::handle mapping, py::handle key, py::handle default_) {
    // Calls the object's own get method, so anything with a get(key, default) works, not only
    // dicts.
    return call_method(mapping, "get"_id, key, default_);
}

Py_ssize_t len(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

namespace {
/// Whether some item's truth is `wanted`: any() asks for true, all() for a false one.
bool some_item_is(py::handle items, bool wanted) {
    // Stops at the first item whose truth is `wanted`. An empty iterable answers false, so any([])
    // is false and all([]) is true.
    for (py::handle item : py::iter(items))
        if (truthy(item) == wanted) return true;
    return false;
}
}  // namespace

bool any(py::handle items) { return some_item_is(items, true); }

bool all(py::handle items) { return !some_item_is(items, false); }

py::object getitem(py::handle obj, py::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::str str(py::handle value) {
    return py::reinterpret_steal<py::str>(checked(PyObject_Str(value.ptr())).release());
}

py::dict dict(py::handle value) {
    PyObject *type = reinterpret_cast<PyObject *>(&PyDict_Type);
    // Calls the dict type with one argument, as dict(value) would, so a mapping or an iterable of
    // pairs is accepted.
    return py::reinterpret_steal<py::dict>(checked(PyObject_CallOneArg(type, value.ptr())).release());
}

void add(py::handle set, py::handle item) {
    // Only an exact set goes through PySet_Add; a subclass or another type gets its own add
    // method, so overrides run.
    if (!PySet_CheckExact(set.ptr())) {
        call_method(set, "add"_id, item);
        return;
    }
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    auto [first, second] = unpack<2>(item);
    return {std::move(first), std::move(second)};
}

py::str join(py::handle sep, py::handle items) {
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(sep.ptr(), items.ptr())).release());
}

void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = import_from(module, name);
}

void log(py::handle logger, py::handle level, py::handle message) { call_method(logger, level, message); }

py::object pass(Args &) { return py::none(); }

Task pass_async(Args) { co_return py::none(); }

namespace detail {
py::str join_pieces(PyObject **pieces, std::size_t n, bool complete) {
    PyObject *tuple = complete ? PyTuple_New(Py_ssize_t(n)) : nullptr;
    // When `complete` is false or the tuple cannot be made, every piece (null allowed) is released
    // and the pending error is thrown.
    if (!tuple) {
        for (std::size_t i = 0; i < n; ++i) Py_XDECREF(pieces[i]);
        throw py::error_already_set();
    }
    // The tuple steals each piece, so `owned` frees them all on every return below.
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, Py_ssize_t(i), pieces[i]);
    auto owned = py::reinterpret_steal<py::object>(tuple);
    // One piece is returned as it is, with a new reference taken before the tuple drops its own.
    if (n == 1) return py::reinterpret_borrow<py::str>(pieces[0]);
    // Joining with an empty separator concatenates the pieces; zero pieces give an empty string.
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(interned<"">().ptr(), tuple)).release());
}
}  // namespace detail

}  // namespace kit
