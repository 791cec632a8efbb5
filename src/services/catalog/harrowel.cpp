// harrowel.cpp: the catalog plugin loader: a plugin name to its class, from the plugins folder.
#include "kit/kit.hpp"

#include <string>

namespace {

/// Letters, digits and "_", starting with a letter: a name that can only mean a
/// module file in the plugins folder, never a path, a package or a relative name.
/// Read as code points: any text, lone surrogates included, gets an answer.
bool acceptable_name(py::handle name) {
    auto letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0 || !letter(PyUnicode_READ_CHAR(name.ptr(), 0))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

/// Whether the module file `origin` lies in `folder` (directly, or as a package there).
bool lies_in(const kit::Args &a, py::handle spec, py::handle folder) {
    py::object os_path = a.global("os").attr("path");
    py::object origin = kit::getattr(spec, "origin"_id, py::none());
    if (origin.is_none() || !PyUnicode_Check(origin.ptr())) return false;
    py::object dir = os_path.attr("dirname")(os_path.attr("realpath")(origin));
    if (kit::eq(dir, folder)) return true;
    return !kit::getattr(spec, "submodule_search_locations"_id, py::none()).is_none() &&
           kit::eq(os_path.attr("dirname")(dir), folder);
}

py::object load_plugin(kit::Args &a) {
    py::str plugin_name = py::reinterpret_borrow<py::str>(a[0]);
    py::object class_name, folder;
    try {
        py::list words = kit::call_method(plugin_name, "split"_id, py::str("_"));
        py::list capitalized;
        for (Py_ssize_t i = 0; i + 1 < Py_ssize_t(words.size()); ++i)
            capitalized.append(kit::call_method(words[size_t(i)], "capitalize"_id));
        class_name = kit::format(kit::join(py::str(""), capitalized), "Plugin");
        py::object os_path = a.global("os").attr("path");
        py::object script_dir = os_path.attr("dirname")(os_path.attr("realpath")(a.global("__file__")));
        folder = os_path.attr("join")(script_dir, "plugins");
        a.global("sys").attr("path").attr("insert")(0, folder);
        py::object module_name = kit::call_method(plugin_name, "lower"_id);
        if (!acceptable_name(plugin_name))
            kit::raise(PyExc_ImportError, "plugin names are letters, digits and '_', starting with a letter");
        // Only a module of the plugins folder itself: the name must not reach a module
        // elsewhere on the search path, nor one already imported from elsewhere.
        py::object real_folder = os_path.attr("realpath")(folder);
        py::object spec;
        try {
            spec = a.global("importlib").attr("util").attr("find_spec")(module_name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            spec = py::none();
        }
        if (spec.is_none())  // what the import statement itself would raise
            kit::raise(py::handle(PyExc_ModuleNotFoundError)(
                kit::format("No module named '", module_name, "'"), "name"_a = module_name));
        if (!lies_in(a, spec, real_folder))
            kit::raise(py::handle(PyExc_ImportError)(
                kit::format("module ", module_name, " lies outside the plugins directory ", folder)));
        py::object module = a.global("importlib").attr("import_module")(module_name);
        return module.attr(class_name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) {
            py::object err = py::handle(PyExc_ImportError)(
                kit::format("Plugin '", plugin_name, "' not found in the plugins directory."));
            PyException_SetCause(err.ptr(), py::object(e.value()).release().ptr());
            kit::raise_during(err, e);
        }
        if (e.matches(PyExc_AttributeError)) {
            py::object err = py::handle(PyExc_AttributeError)(
                kit::format("Plugin '", plugin_name, "' does not define a '",
                            class_name ? class_name : py::str(""), "' class in the plugins directory."));
            PyException_SetCause(err.ptr(), py::object(e.value()).release().ptr());
            kit::raise_during(err, e);
        }
        throw;
    }
}

}  // namespace

KIT_MODULE(harrowel, m) {
    m.attr("importlib"_id) = kit::import_module("importlib");
    kit::import_module("importlib.util");
    m.attr("os"_id) = kit::import_module("os");
    m.attr("sys"_id) = kit::import_module("sys");
    kit::def(m, "load_plugin", {kit::Param("plugin_name", kit::str_type()).exact(kit::str_type())},
             load_plugin);
}
