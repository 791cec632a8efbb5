// fennick.cpp: the dataset mapper: a catalog entity's details to the platform's Dataset record.
#include "kit/kit.hpp"

#include <string>

namespace {

// Declared ahead so convert_pairs and convert can call each other while walking nested values.
py::object convert(py::handle obj);

/// {key: convert(value) for key, value in pairs}
py::dict convert_pairs(py::handle pairs) {
    // Later pairs overwrite earlier ones with an equal key, as a dict literal would.
    py::dict out;
    for (py::handle pair : pairs) {
        auto [key, value] = kit::unpack_pair(pair);
        out[key] = convert(value);
    }
    return out;
}

// Exact dicts, dict subclasses and lists are rebuilt recursively, and strings are returned as they
// are. Objects with __dict__ or __slots__ are rebuilt from their items(); any other value passes
// through unchanged.
py::object convert(py::handle obj) {
    // Nested input recurses in C++: count it as the interpreter counts calls, so a
    // structure that contains itself ends in RecursionError rather than a crash.
    if (Py_EnterRecursiveCall(" while converting to plain mappings")) throw py::error_already_set();
    // The guard's destructor releases the recursion count on every exit, including a thrown
    // conversion error.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyDict_CheckExact(obj.ptr())) {
        py::dict out;
        // A snapshot of the pairs: converting a value may run code that changes the mapping.
        for (py::handle item : py::list(kit::call_method(obj, "items"_id)))
            out[item[py::int_(0)]] = convert(item[py::int_(1)]);
        return out;
    }
    // A dict subclass is read through its own items(), so an overridden items() decides the pairs.
    // The result is a plain dict.
    if (PyDict_Check(obj.ptr())) return convert_pairs(kit::call_method(obj, "items"_id));
    // Checked before lists so that a str subclass is returned untouched.
    if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    if (PyList_Check(obj.ptr())) {
        py::list out;
        // PySequence_List gives a new list; reinterpret_steal below takes over that reference.
        PyObject *items = PySequence_List(obj.ptr());  // a snapshot, as iterating would see it
        if (!items) throw py::error_already_set();
        for (py::handle item : py::reinterpret_steal<py::list>(items)) out.append(convert(item));
        return out;
    }
    if (kit::has_attr(obj, "__dict__"_id) || kit::has_attr(obj, "__slots__"_id))
        return convert_pairs(kit::call_method(obj, "items"_id));
    return py::reinterpret_borrow<py::object>(obj);
}

py::object to_dict(kit::Args &a) { return convert(a[0]); }

/// The text after the last ":" of `value` (value.split(":")[-1]).
py::object last_part(py::handle value) {
    // The string is split on ":" and the last part is kept. For example, "urn:li:corpuser:jdoe"
    // gives "jdoe", and text with no colon comes back whole.
    py::list parts = kit::call_method(value, "split"_id, py::str(":"));
    return parts[parts.size() - 1];
}

// The argument is first turned into plain dicts and lists, so the subscripts below see ordinary
// mappings. A missing key raises the lookup's own error.
py::object to_dataset(kit::Args &a) {
    py::object logger = a.global("logger");
    py::object d = convert(a[0]);
    kit::log(logger, "debug"_id, kit::format("Raw DataHub dataset data: ", d));
    py::list paths;
    // Each browse-path entry contributes only its "id", in path order.
    for (py::handle entry : d["browsePathsV2"]["path"]) paths.append(entry["id"]);
    py::object platform = last_part(d["datasetKey"]["platform"]);
    py::object name = d["datasetKey"]["name"];
    py::object id = d["datasetKey"]["name"];
    py::object actor = last_part(d["ownership"]["lastModified"]["actor"]);
    py::object custom = d["datasetProperties"]["customProperties"];
    py::object removed = d["status"]["removed"];
    py::object tags = d["datasetProperties"]["tags"];
    kit::log(logger, "debug"_id, kit::format("Custom properties: ", custom));

    // Both stay None unless customProperties holds the key and its value converts.
    py::object file_schema = py::none(), row_count = py::none();
    py::str schema_key("file_schema"), rows_key("row_count");
    if (kit::contains(custom, schema_key)) {
        py::object raw = custom[schema_key];
        py::object json = a.global("json");
        try {
            file_schema = json.attr("loads"_id)(raw);
            kit::log(logger, "debug"_id, kit::format("Successfully parsed file_schema: ", file_schema));
        } catch (py::error_already_set &e) {
            // Only JSON syntax errors and non-text values fall back. For example, '{"a":1}' parses
            // to a dict, while 'abc' logs a warning and keeps the raw string.
            if (!e.matches(json.attr("JSONDecodeError"_id)) && !e.matches(PyExc_TypeError)) throw;
            kit::log(
                logger, "warning"_id,
                kit::format("Failed to parse file_schema as JSON: ", kit::exc_text(e), ", using raw value"));
            file_schema = raw;
        }
    }
    if (kit::contains(custom, rows_key)) {
        try {
            // PyNumber_Long accepts ints, floats (4.7 becomes 4) and integer strings ("42" becomes
            // 42). A string such as "4.5" raises ValueError and leaves row_count as None.
            PyObject *n = PyNumber_Long(custom[rows_key].ptr());
            if (!n) throw py::error_already_set();
            row_count = py::reinterpret_steal<py::object>(n);
            kit::log(logger, "debug"_id, kit::format("Successfully converted row_count to int: ", row_count));
        } catch (py::error_already_set &e) {
            // Any other error raised by the conversion propagates to the caller.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            kit::log(logger, "warning"_id,
                     kit::format("Failed to convert row_count to int: ", kit::exc_text(e), ", using None"));
        }
    }
    // Every field is passed by keyword, so the Dataset model validates the whole record.
    py::object dataset =
        a.global("Dataset")("paths"_a = paths, "platform"_a = platform, "name"_a = name, "id"_a = id,
                            "actor"_a = actor, "customProperties"_a = custom, "removed"_a = removed,
                            "tags"_a = tags, "file_schema"_a = file_schema, "row_count"_a = row_count);
    kit::log(logger, "debug"_id,
             kit::format("Created dataset model with file_schema: ", dataset.attr("file_schema"_id),
                         ", row_count: ", dataset.attr("row_count"_id)));
    return dataset;
}

}  // namespace

KIT_MODULE(fennick, m) {
    m.attr("json"_id) = kit::import_module("json");
    m.attr("logging"_id) = kit::import_module("logging");
    kit::import_names(m, "pydantic", {"BaseModel"});
    kit::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    kit::import_names(m, "brindlex.services.catalog.schemas.catalog", {"Dataset"});
    // The logger is named after the module's __name__, which to_dataset reads as the global
    // "logger".
    m.attr("logger"_id) = m.attr("logging"_id).attr("getLogger"_id)(m.attr("__name__"_id));

    py::object Any = m.attr("Any"), Dict = m.attr("Dict");
    kit::def(m, "to_dict", {kit::Param("obj", Any)}, to_dict);
    // to_dataset is exposed as a static method whose parameter is annotated Dict[str, Any] and
    // also required to be an exact dict.
    kit::ClassBuilder(m, "DatasetMapper")
        .staticmethod(
            "to_dataset",
            kit::Signature({kit::Param("datahub_dataset", Dict[py::make_tuple(kit::str_type(), Any)])
                                .exact(kit::dict_type())},
                           m.attr("Dataset")),
            to_dataset)
        .build();
}
