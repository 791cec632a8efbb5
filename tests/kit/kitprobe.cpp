// kitprobe.cpp: native probes that exercise each kit mechanism in tests.
#include "kit/kit.hpp"
#include "kit/unpack.hpp"

#include <unistd.h>

namespace {

/// Appends "destroyed" to a list when the coroutine frame holding it goes away.
/// The log is borrowed from the arguments, which outlive the frame's locals:
/// a reference of its own would be one the collector cannot see. A destructor
/// must not throw: a failing append (at the recursion limit) is unraisable.
struct FrameGuard {
    py::handle log;
    ~FrameGuard() {
        if (log.is_none()) return;
        try {
            log.attr("append")("destroyed");
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("appending to a frame's log");
        }
    }
};

kit::Task echo(kit::Args a) { co_return a[0]; }

kit::Task relay(kit::Args a) {
    py::object r = co_await a[0];
    co_return r;
}

/// `except Exception` around an await: anything else must pass through.
kit::Task guarded(kit::Args a) {
    FrameGuard guard{a[1]};
    py::object r;
    try {
        r = co_await a[0];
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        co_return py::make_tuple("caught", kit::exc_text(e));
    }
    co_return py::make_tuple("ok", r);
}

kit::Task try_relay(kit::Args a) {
    kit::Outcome o = co_await kit::try_await(py::reinterpret_borrow<py::object>(a[0]));
    if (!o.ok()) co_return py::make_tuple("error", o.str());
    co_return py::make_tuple("value", o.value);
}

/// Awaits a chain of awaitables in turn, returning what each gave.
kit::Task chain(kit::Args a) {
    py::list out;
    for (py::handle aw : a[0]) out.append(co_await aw);
    co_return out;
}

kit::Task raise_value_error(kit::Args a) {
    co_await a[0];
    kit::raise(PyExc_ValueError, "native failure");
}

/// Awaits the first awaitable; should it fail, the second.
kit::Task fallback(kit::Args a) {
    FrameGuard guard{a[2]};
    try {
        co_return co_await a[0];
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
    }
    co_return co_await a[1];
}

/// Awaits its awaitable; should that fail with an Exception, tells `seen` what
/// sys.exc_info() holds in the catch block, and raises RuntimeError there.
kit::Task handled(kit::Args a) {
    try {
        co_return co_await a[0];
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        a[1](py::module_::import("sys").attr("exc_info")()[py::int_(1)]);
        kit::raise(PyExc_RuntimeError, "replaced");
    }
}

/// Awaits its awaitable; should that fail with an Exception, finishes after the try block by
/// raising `exc` as the except clause would have (the coroutine form of raise_during).
kit::Task answer_after(kit::Args a) {
    kit::Outcome o = co_await kit::try_await(py::reinterpret_borrow<py::object>(a[0]));
    if (o.ok()) co_return o.value;
    co_return kit::raise_during(a[1], o.error);
}

/// Awaits what a call returns: the awaitable is a temporary of the frame.
kit::Task await_call(kit::Args a) { co_return co_await a[0](a[1]); }

/// A coroutine made by another one and awaited as a kit::Task.
kit::Task add_one(py::object value) { co_return value + py::int_(1); }
kit::Task awaits_task(kit::Args a) { co_return co_await add_one(py::reinterpret_borrow<py::object>(a[0])); }

/// A FastAPI endpoint: the store is a module global looked up per call. The
/// error's text goes back to Python as Python text (exc_text), so that any
/// text survives, a surrogate-escaped file name too.
kit::Task create_item(kit::Args a) {
    py::object stored;
    try {
        stored = co_await a.global("store")(a["item_id"], a["item"], a["user"]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        a.global("logger").attr("error")(kit::concat(py::str("Failed to store item: "), kit::exc_text(e)));
        kit::raise(a.global("HTTPException")(500, kit::exc_text(e)));
    }
    co_return stored;
}

// ---- generators ---------------------------------------------------------------

/// range(n), lazily.
kit::Generator gen_count(kit::GenFrame &f) {
    long n = f.args[0].cast<long>();
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
}

/// Yields back what it is sent, starting with None.
kit::Generator gen_echo(kit::GenFrame &) {
    py::object v = py::none();
    for (;;) v = co_yield v;
}

/// Yields 1; an Exception thrown in is logged and answered with 2; the log
/// hears "destroyed" when the frame goes, and "exit" when GeneratorExit passes.
kit::Generator gen_guarded(kit::GenFrame &f) {
    FrameGuard guard{f.args[0]};
    bool caught = false;
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        f.args[0].attr("append")(kit::concat(py::str("caught: "), kit::exc_text(e)));
        caught = true;
    } catch (kit::BaseExc &e) {
        f.args[0].attr("append")("exit");
        throw;
    }
    if (caught) co_yield py::int_(2);
}

/// Swallows GeneratorExit and yields again.
kit::Generator gen_stubborn(kit::GenFrame &) {
    for (int i = 0; i < 3; ++i) {
        bool exiting = false;
        try {
            co_yield py::int_(i);
        } catch (kit::BaseExc &) {
            exiting = true;
        }
        if (exiting) co_yield py::str("ignored");
    }
}

/// Yields what calling its argument gives, forever.
kit::Generator gen_call(kit::GenFrame &f) {
    for (;;) co_yield f.args[0]();
}

/// Yields once, then lets a StopIteration escape the body.
kit::Generator gen_raise_stop(kit::GenFrame &) {
    co_yield py::none();
    PyErr_SetString(PyExc_StopIteration, "leaked");
    throw py::error_already_set();
}

/// Yields 1; an Exception thrown in is told to `seen` from sys.exc_info() in
/// the catch block, which raises RuntimeError.
kit::Generator gen_handled(kit::GenFrame &f) {
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        f.args[0](py::module_::import("sys").attr("exc_info")()[py::int_(1)]);
        kit::raise(PyExc_RuntimeError, "replaced");
    }
}

/// Yields every element of an iterable, holding the iterator where the collector sees it.
kit::Generator gen_iterate(kit::GenFrame &f) {
    py::object &it = f.keep(py::iter(f.args[0]));
    while (py::object x = kit::next_item(it)) co_yield std::move(x);
}

}  // namespace

static void add_fault_probes(py::module_ &m);  // the deliberate faults, at the end of this file

KIT_MODULE(_kitprobe, m) {
    add_fault_probes(m);
    py::object fastapi = kit::import_module("fastapi");
    m.attr("Optional") = kit::typing("Optional");
    m.attr("HTTPException") = fastapi.attr("HTTPException");
    m.attr("logger") = kit::import_module("logging").attr("getLogger")(m.attr("__name__"));

    // Records: field order, text annotations, forward references, Config.
    kit::RecordBuilder(m, "Item")
        .doc("An item to store.")
        .field("name", kit::str_type())
        .field("tags", kit::List(kit::str_type()), kit::FactoryField(kit::list_type(), "Free tags"))
        .field("child", py::str("Optional['Child']"), py::none())
        .field("count", kit::int_type(), kit::Field(py::int_(0), "How many"))
        .config(py::dict("from_attributes"_a = true))
        .build();
    kit::RecordBuilder(m, "Child").field("value", kit::Optional(kit::int_type()), py::none()).build();
    kit::RecordBuilder(m, "Derived", {m.attr("Item")})
        .field("count", kit::str_type(), py::str("many"))
        .field("extra", kit::Any(), py::none())
        .build();

    m.attr("store") = py::none();
    py::object current_user =
        kit::def(m, "current_user", {}, [](kit::Args &) -> py::object { return py::str("alice"); });
    kit::def_async(
        m, "create_item",
        kit::Signature({kit::Param("item", py::object(m.attr("Item"))),
                        kit::Param("item_id", kit::int_type(),
                                   fastapi.attr("Path")(py::ellipsis(), "description"_a = "The item's id")),
                        kit::Param("user", kit::str_type(), fastapi.attr("Depends")(current_user))},
                       py::object(m.attr("Item"))),
        create_item, "Create an item in the store.");

    kit::def_async(m, "echo", {kit::Param("value")}, echo);
    kit::def_async(m, "relay", {kit::Param("awaitable")}, relay);
    kit::def_async(m, "guarded", {kit::Param("awaitable"), kit::Param("log", {}, py::none())}, guarded);
    kit::def_async(m, "try_relay", {kit::Param("awaitable")}, try_relay);
    kit::def_async(m, "chain", {kit::Param("awaitables")}, chain);
    kit::def_async(m, "raise_value_error", {kit::Param("awaitable")}, raise_value_error);

    // Exact argument and result checks.
    kit::def(m, "typed",
             {kit::Param("path", kit::str_type()).exact(kit::str_type()),
              kit::Param("count", kit::int_type(), py::int_(0)).exact(kit::int_type()),
              kit::Param("items", kit::Optional(kit::list_type()), py::none()).exact(kit::list_type()),
              kit::star_args(), kit::Param("flag", {}, py::bool_(false)).keyword_only(), kit::star_kwargs()},
             [](kit::Args &a) -> py::object { return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5]); });
    // Whether the kit was built with its speed-only paths (BRINDLEX_FAST_PATHS).
    m.def("fast_paths", [] { return kit::kFastPaths; });
    // A fast body beside the ordinary one: answers ("fast", left, right) for a positive left, leaves
    // a negative one to the ordinary body and raises for zero.
    py::object fast_pair = kit::def(
        m, "fast_pair", {kit::Param("left", kit::int_type()).exact(kit::int_type()), kit::Param("right")},
        [](kit::Args &a) -> py::object { return py::make_tuple("ordinary", a[0], a[1]); });
    kit::set_fast_body(
        fast_pair,
        [](void *data, PyObject *const *args) -> PyObject * {
            const long left = PyLong_AsLong(args[0]);
            if (left == -1 && PyErr_Occurred()) return nullptr;
            if (left < 0) return nullptr;
            if (left == 0) kit::raise(PyExc_ValueError, "zero");
            return py::make_tuple(*static_cast<py::str *>(data), py::handle(args[0]), py::handle(args[1]))
                .release()
                .ptr();
        },
        std::make_shared<py::str>("fast"));
    kit::def(m, "as_list", {kit::Param("value")}, [](kit::Args &a) -> py::object {
        return kit::check_result(py::reinterpret_borrow<py::object>(a[0]), kit::list_type());
    });
    kit::def(m, "replace_in", {kit::Param("text"), kit::Param("old"), kit::Param("new")},
             [](kit::Args &a) -> py::object { return kit::call_method(a[0], "replace"_id, a[1], a[2]); });
    kit::def(m, "name_of", {kit::Param("obj")},
             [](kit::Args &a) -> py::object { return a[0].attr("__name__"_id); });
    kit::def(m, "import_from", {kit::Param("module"), kit::Param("name")},
             [](kit::Args &a) -> py::object { return kit::import_from(py::str(a[0]), py::str(a[1])); });

    // ---- kit conformance with CPython: misuse, memory, names ----
    kit::def_async(m, "fallback",
                   {kit::Param("awaitable"), kit::Param("other"), kit::Param("log", {}, py::none())},
                   fallback);
    kit::def_async(m, "await_call", {kit::Param("fn"), kit::Param("arg")}, await_call);
    kit::def_async(m, "handled", {kit::Param("awaitable"), kit::Param("seen")}, handled);
    kit::def_async(m, "answer_after", {kit::Param("awaitable"), kit::Param("exc")}, answer_after);
    // Keyword-only parameters without *args.
    kit::def(m, "options",
             {kit::Param("path"), kit::Param("flag", {}, py::bool_(false)).keyword_only(),
              kit::Param("mode").keyword_only()},
             [](kit::Args &a) -> py::object { return py::make_tuple(a[0], a[1], a[2]); });
    kit::def_async(m, "awaits_task", {kit::Param("value")}, awaits_task);
    kit::def(m, "raise_from", {kit::Param("exc"), kit::Param("cause")},
             [](kit::Args &a) -> py::object { kit::raise_from(a[0], a[1]); });
    // kit::exc_str of what calling fn raises, as bytes.
    kit::def(m, "exc_str_of", {kit::Param("fn")}, [](kit::Args &a) -> py::object {
        try {
            a[0]();
        } catch (py::error_already_set &e) {
            std::string text = kit::exc_str(e);
            return py::bytes(text);
        }
        return py::none();
    });
    // try: fn() except Exception: seen(sys.exc_info()[1]); raise exc - for an
    // error of a plain call (thrown by pybind11) and kit::raise.
    kit::def(m, "raise_in_catch", {kit::Param("fn"), kit::Param("exc"), kit::Param("seen")},
             [](kit::Args &a) -> py::object {
                 try {
                     a[0]();
                 } catch (py::error_already_set &e) {
                     kit::rethrow_unless_exception(e);
                     a[2](py::module_::import("sys").attr("exc_info")()[py::int_(1)]);
                     kit::raise(a[1]);
                 }
                 return py::none();
             });
    // fn(), with a C++ local whose destructor writes "unwound" to stdout (no Python touched) when
    // it runs on a thread that does not hold the interpreter.
    kit::def(m, "witness_unwind", {kit::Param("fn")}, [](kit::Args &a) -> py::object {
        struct Witness {
            ~Witness() {
                if (!kit::holds_interpreter() && ::write(1, "unwound\n", 8) < 0) return;
            }
        } witness;
        return a[0]();
    });
    // Looks a global up through `times` copies of its name, each at an address
    // of its own, `shift` bytes into one buffer.
    kit::def(m, "global_by_buffer",
             {kit::Param("name"), kit::Param("times"), kit::Param("shift", {}, py::int_(0))},
             [](kit::Args &a) -> py::object {
                 std::string name = a[0].cast<std::string>();
                 size_t times = a[1].cast<size_t>(), shift = a[2].cast<size_t>();
                 std::vector<char> buffer(shift + times * (name.size() + 1));
                 py::object found;
                 for (size_t i = 0; i < times; ++i) {
                     char *at = buffer.data() + shift + i * (name.size() + 1);
                     std::copy(name.begin(), name.end(), at);
                     found = a.global(at);
                 }
                 return found;
             });
    // Whether a Python `async def` called by native code is made without the interpreter's
    // call: on an interpreter whose Py_Version is `version`, and on this one.
    m.def("python_coroutine_layout_matches",
          [](unsigned long version) { return kit::detail::python_coroutine_layout_matches(version); });
    m.def("python_coroutines_made_natively", [] { return kit::detail::python_coroutines_made_natively(); });
    // Calls the module global `target` in every form a call of a global takes.
    kit::def(m, "call_global", {kit::Param("value")}, [](kit::Args &a) -> py::object {
        py::handle v = a[0];
        py::tuple pair = py::make_tuple(v, 2);
        py::dict kw;
        kw["k"] = v;
        py::list out;
        out.append(a.global("target")());
        out.append(a.global("target")(v));
        out.append(a.global("target")(v, py::int_(2)));
        out.append(a.global("target")(*pair));
        out.append(a.global("target")(**kw));
        out.append(a.global("target")(v, "k"_a = 3));
        out.append(a.global("target")(1, "text"));
        return out;
    });
    // Calls the module global `target` with up to three positional arguments.
    kit::def(m, "call_target", {kit::star_args()}, [](kit::Args &a) -> py::object {
        PyObject *t = a[0].ptr();
        auto at = [t](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(t, i)); };
        switch (PyTuple_GET_SIZE(t)) {
        case 0: return a.global("target")();
        case 1: return a.global("target")(at(0));
        case 2: return a.global("target")(at(0), at(1));
        case 3: return a.global("target")(at(0), at(1), at(2));
        default: kit::raise(PyExc_ValueError, "at most three arguments");
        }
    });
    // A class over the given bases (Generic[T] among them), built in a call.
    kit::def(m, "make_class", {kit::Param("name"), kit::Param("bases")}, [](kit::Args &a) -> py::object {
        std::vector<py::object> bases;
        for (py::handle b : a[1]) bases.push_back(py::reinterpret_borrow<py::object>(b));
        auto self = py::module_::import(std::string(py::str(a.global("__name__"))).c_str());
        return kit::ClassBuilder(self, a[0].cast<std::string>(), bases)
            .method("get", {kit::Param("self")}, [](kit::Args &) -> py::object { return py::int_(1); })
            .build();
    });

    // The same class made but not bound on the module, its method calling super().
    kit::def(m, "make_unbound_class", {kit::Param("name"), kit::Param("base")},
             [](kit::Args &a) -> py::object {
                 auto self = py::module_::import(std::string(py::str(a.global("__name__"))).c_str());
                 return kit::ClassBuilder(self, a[0].cast<std::string>(),
                                          {py::reinterpret_borrow<py::object>(a[1])})
                     .method("__repr__", {kit::Param("self")},
                             [](kit::Args &a) -> py::object {
                                 return kit::format("made over ", a.super(a[0]).attr("__repr__")());
                             })
                     .make();
             });

    // A class over a Python base class, with every kind of member.
    kit::ClassBuilder(m, "CountingDict", {kit::import_from("collections", "UserDict")})
        .doc("A dict that counts its writes.")
        .attr("writes", py::int_(0))
        .method("__setitem__", {kit::Param("self"), kit::Param("key"), kit::Param("value")},
                [](kit::Args &a) -> py::object {
                    a[0].attr("writes") = py::int_(a[0].attr("writes").cast<long>() + 1);
                    return a.super(a[0]).attr("__setitem__")(a[1], a[2]);
                })
        .async_method("fetch", {kit::Param("self"), kit::Param("key")},
                      [](kit::Args a) -> kit::Task { co_return a[0].attr("__getitem__")(a[1]); })
        .classmethod("with_keys", {kit::Param("cls"), kit::star_args("keys")},
                     [](kit::Args &a) -> py::object {
                         py::object d = a[0]();
                         for (py::handle k : a[1]) d[k] = py::none();
                         return d;
                     })
        .staticmethod("kind", {}, [](kit::Args &) -> py::object { return py::str("counting"); })
        .property(
            "size", [](kit::Args &a) -> py::object { return py::int_(py::len(a[0])); }, {}, "Number of keys.")
        .build();

    // ---- generators ----
    using GP = kit::Param;
    kit::def_generator(m, "gen_count", {GP("n").exact(kit::int_type())}, gen_count);
    kit::def_generator(m, "gen_echo", {}, gen_echo);
    kit::def_generator(m, "gen_guarded", {GP("log")}, gen_guarded);
    kit::def_generator(m, "gen_stubborn", {}, gen_stubborn);
    kit::def_generator(m, "gen_call", {GP("fn")}, gen_call);
    kit::def_generator(m, "gen_raise_stop", {}, gen_raise_stop);
    kit::def_generator(m, "gen_iterate", {GP("iterable")}, gen_iterate);
    kit::def_generator(m, "gen_handled", {GP("seen")}, gen_handled);
    // ---- the with statement ---------------------------------------------------
    // with_context(cm, body): with cm as value: return body(value)
    kit::def(m, "with_context", {kit::Param("cm"), kit::Param("body")}, [](kit::Args &a) -> py::object {
        py::object result = py::none();
        kit::with_context(a[0], [&](py::handle value) { result = a[1](value); });
        return result;
    });
    // hold_across(body): body(), a fresh str held by the body's own local meanwhile (kit::LocalRef)
    kit::def(m, "hold_across", {kit::Param("body")}, [](kit::Args &a) -> py::object {
        kit::LocalRef held = py::str(std::string(40, 'x'));
        a[0]();
        return held;
    });

    // ---- kit::Text: a str's code points in the interpreter's own storage ----
    // (storage width, length, code points by index, their sum by a visit)
    kit::def(m, "text_view", {kit::Param("text")}, [](kit::Args &a) -> py::object {
        const kit::Text t(a[0]);
        py::list by_index;
        for (Py_ssize_t i = 0; i < t.len; ++i) by_index.append(py::int_(t[i]));
        const size_t total = t.visit([](auto s, size_t n) {
            size_t sum = 0;
            for (size_t i = 0; i < n; ++i) sum += s[i];
            return sum;
        });
        return py::make_tuple(t.kind, t.len, by_index, py::int_(total));
    });
    kit::def(m, "text_format_concat", {kit::Param("value"), kit::Param("tail")},
             [](kit::Args &a) -> py::object { return kit::concat(kit::format(a[0]), a[1]); });
    kit::def(m, "text_escape_controls", {kit::Param("text"), kit::Param("max_chars", {}, py::int_(-1))},
             [](kit::Args &a) -> py::object { return kit::escape_controls(a[0], a[1].cast<Py_ssize_t>()); });

    // The Python expressions of kit/py.hpp, one probe each.
    using H = py::handle;
    m.def("py_contains", [](H c, H x) { return kit::contains(c, x); });
    m.def("py_eq", [](H x, H y) { return kit::eq(x, y); });
    m.def("py_ne", [](H x, H y) { return kit::ne(x, y); });
    m.def("py_lt", [](H x, H y) { return kit::compare(x, y, Py_LT); });
    m.def("py_isinstance", [](H v, H t) { return kit::isinstance(v, t); });
    m.def("py_getattr", [](H o, H n, H d) { return kit::getattr(o, n, d); });
    m.def("py_get", [](H o, H k, H d) { return kit::get(o, k, d); });
    m.def("py_get_none", [](H o, H k) { return kit::get(o, k); });
    m.def("py_len", [](H o) { return kit::len(o); });
    m.def("py_any", [](H items) { return kit::any(items); });
    m.def("py_all", [](H items) { return kit::all(items); });
    m.def("py_getitem", [](H o, H k) { return kit::getitem(o, k); });
    m.def("py_setitem", [](H o, H k, H v) { kit::setitem(o, k, v); });
    m.def("py_str", [](H v) { return kit::str(v); });
    m.def("py_dict", [](H v) { return kit::dict(v); });
    m.def("py_add", [](H s, H x) { kit::add(s, x); });
    m.def("py_unpack_pair", [](H x) {
        auto [first, second] = kit::unpack_pair(x);
        return py::make_tuple(first, second);
    });
    m.def("py_unpack3", [](H x) {
        auto [first, second, third] = kit::unpack<3>(x);
        return py::make_tuple(first, second, third);
    });
    m.def("py_join", [](H s, H items) { return kit::join(s, items); });
    m.def("py_log", [](H logger, H level, H message) { kit::log(logger, level, message); });
    m.def("py_format", [](H x, H y) { return kit::format("<", x, "|", y, std::string("|é>")); });
    m.def("py_format_one", [](H x) { return kit::format(x); });
    m.def("py_import_names",
          [](py::module_ target) { kit::import_names(target, "os.path", {"join", "sep"}); });
    kit::def(m, "py_pass", {kit::star_args(), kit::star_kwargs()}, kit::pass);
    kit::def_async(m, "py_pass_async", {kit::star_args(), kit::star_kwargs()}, kit::pass_async);
    kit::RecordBuilder(m, "Attributes")
        .doc(kit::block_doc({"Read from attributes.", "Second line."}))
        .field("name", kit::str_type())
        .from_attributes()
        .build();
}

// ---- Deliberate faults -----------------------------------------------------------------
// A heap overflow and a signed overflow that only the sanitizer build catches. Only
// tests/kit/test_sanitizer_fault.py reaches them, and only when BRINDLEX_SANITIZER_FAULT=1
// asks it to: they show that the sanitizer run fails on a fault.
static void add_fault_probes(py::module_ &m) {
    kit::def(m, "fault_heap_overflow", {kit::Param("size")}, [](kit::Args &a) -> py::object {
        auto size = a[0].cast<std::size_t>();
        std::unique_ptr<char[]> buffer(new char[size]());
        // One byte past the end: a read, so that a normal build survives it.
        return py::int_(static_cast<unsigned char>(buffer[size]));
    });
    kit::def(m, "fault_signed_overflow", {kit::Param("a"), kit::Param("b")}, [](kit::Args &a) -> py::object {
        int x = a[0].cast<int>(), y = a[1].cast<int>();
        return py::int_(x + y);
    });
}
