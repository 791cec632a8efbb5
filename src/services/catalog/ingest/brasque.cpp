// brasque.cpp: schema mapping and row count of parquet files, on local disk and in S3 buckets.
//
// A file of a partitioned dataset takes its schema from the dataset's shared
// "_common_metadata" file, found beside it or a few directories above it, so
// that every file of the dataset is described alike; the row count always
// comes from the file itself. Only footers are read. Failures are logged and
// answered with an empty result, never raised.
#include "kit/kit.hpp"

#include <climits>
#include <string>

namespace {

constexpr const char *kMetadataName = "_common_metadata";

void info(kit::Args &a, py::handle line) { kit::log(a.global("logger"_id), "info"_id, line); }
void warning(kit::Args &a, py::handle line) { kit::log(a.global("logger"_id), "warning"_id, line); }
void error(kit::Args &a, py::handle line) { kit::log(a.global("logger"_id), "error"_id, line); }

py::object os_path(kit::Args &a) { return a.global("os"_id).attr("path"_id); }
py::object dirname(py::handle path, py::handle p) { return kit::call_method(path, "dirname"_id, p); }
py::object metadata_beside(py::handle path, py::handle dir) {
    return kit::call_method(path, "join"_id, dir, py::str(kMetadataName));
}
/// A dataset's metadata file is a file that exists and is regular (a link to one counts).
bool is_regular_file(py::handle path, py::handle p) {
    return kit::truthy(kit::call_method(path, "exists"_id, p)) &&
           kit::truthy(kit::call_method(path, "isfile"_id, p));
}

/// Where the upward search ends: no directory part left, or the root. A
/// directory part made of "/" alone ("//" included) names the root, and it is
/// its own parent, so stopping there also keeps the search from going round.
bool is_top(py::handle dir) {
    if (!PyUnicode_Check(dir.ptr())) return !kit::truthy(dir);
    const Py_ssize_t n = PyUnicode_GetLength(dir.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_ReadChar(dir.ptr(), i) != '/') return false;
    return true;
}

/// The number of parent levels to try; the search ends at the top long before
/// a count beyond what a machine word holds.
long long level_limit(py::handle levels) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(levels.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : n;
}

/// The arrow schema of a parquet file, from its footer.
py::object arrow_schema(py::handle pq, py::handle file) {
    return pq.attr("ParquetFile"_id)(file).attr("schema"_id).attr("to_arrow_schema"_id)();
}
/// The total row count of a parquet file's footer.
py::object row_count(py::handle pq, py::handle file) {
    return pq.attr("ParquetFile"_id)(file).attr("metadata"_id).attr("num_rows"_id);
}

py::tuple empty_result() { return py::make_tuple(py::dict(), 0); }

/// {name: str(value)}: the same keys in the same order.
py::dict values_as_text(py::handle mapping) {
    py::dict out;
    for (py::handle item : kit::call_method(mapping, "items"_id)) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        out[pair[0]] = py::str(pair[1]);
    }
    return out;
}

bool is_json_error(const py::error_already_set &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError);
}

// ---- local files ----------------------------------------------------------------------

py::object check_for_common_metadata(kit::Args &a) {
    py::handle file_path = a[0], levels = a[1];
    return kit::try_except(
        [&]() -> py::object {
            py::object path = os_path(a);
            py::object dir = dirname(path, file_path);
            py::object candidate = metadata_beside(path, dir);
            if (is_regular_file(path, candidate)) {
                info(a, kit::format("Found _common_metadata file at ", candidate));
                return candidate;
            }
            const long long limit = level_limit(levels);
            py::object current = dir;
            for (long long level = 1; level <= limit; ++level) {
                py::object parent = dirname(path, current);
                if (is_top(parent)) break;
                candidate = metadata_beside(path, parent);
                if (is_regular_file(path, candidate)) {
                    info(a, kit::format("Found parent _common_metadata file at ", candidate, " (level ",
                                        std::to_string(level), ")"));
                    return candidate;
                }
                current = parent;
            }
            info(a,
                 kit::format("No _common_metadata found within ", levels, " parent levels for ", file_path));
            return py::none();
        },
        [&](const py::error_already_set &e) -> py::object {
            error(a, kit::format("Error checking for _common_metadata: ", kit::exc_text(e)));
            return py::none();
        });
}

py::object schema_to_dict(kit::Args &a) {
    py::object types = a.global("pa"_id).attr("types"_id);
    py::object is_struct = types.attr("is_struct"), is_list = types.attr("is_list");
    py::dict mapping;
    for (py::handle field : a[0]) {
        py::object name = field.attr("name"_id);
        py::object type = field.attr("type"_id);
        py::str type_text(type);
        if (kit::truthy(is_struct(type))) {
            py::dict children;
            for (py::handle child : type) children[child.attr("name"_id)] = py::str(child.attr("type"_id));
            py::dict described;
            described["type"] = "struct";
            described["fields"] = children;
            mapping[name] = described;
        } else if (kit::truthy(is_list(type))) {
            py::dict described;
            described["type"] = "list";
            described["value_type"] = py::str(type.attr("value_type"));
            mapping[name] = described;
        } else {
            mapping[name] = type_text;
        }
    }
    // A round trip through JSON hands back plain values only, as the catalog will store them.
    py::object json = a.global("json"_id);
    try {
        return kit::call_method(json, "loads"_id, kit::call_method(json, "dumps"_id, mapping));
    } catch (py::error_already_set &e) {
        if (!is_json_error(e)) throw;
    }
    warning(a, py::str("Schema conversion to JSON failed, converting to string representation"));
    return values_as_text(mapping);
}

/// The mapping as the catalog can store it: checked to encode as JSON, else its values as text.
py::object json_checked(kit::Args &a, py::object mapping) {
    try {
        kit::call_method(a.global("json"_id), "dumps"_id, mapping);
    } catch (py::error_already_set &e) {
        if (!is_json_error(e)) throw;
        warning(a, kit::format("Schema is not JSON serializable: ", kit::exc_text(e),
                               ". Converting to strings."));
        return values_as_text(mapping);
    }
    info(a, kit::format("Schema is JSON serializable: ", mapping));
    return mapping;
}

py::object get_schema_and_row_count_from_file(kit::Args &a) {
    py::handle file_path = a[0];
    return kit::try_except(
        [&]() -> py::object {
            py::object metadata = a.global("check_for_common_metadata"_id)(file_path, a["max_parent_levels"]);
            py::object pq = a.global("pq"_id);
            py::object mapping, rows;
            if (kit::truthy(metadata)) {
                py::object path = os_path(a);
                const bool beside = kit::eq(dirname(path, file_path), dirname(path, metadata));
                info(a, kit::format(
                            beside ? "Using _common_metadata file for schema extraction: "
                                   : "Using parent directory _common_metadata file for schema extraction: ",
                            metadata));
                mapping = a.global("schema_to_dict"_id)(arrow_schema(pq, metadata));
                rows = row_count(pq, file_path);
            } else {
                info(a, kit::format("No _common_metadata found, extracting schema directly from file: ",
                                    file_path));
                py::object file = pq.attr("ParquetFile"_id)(file_path);
                mapping = a.global("schema_to_dict"_id)(file.attr("schema"_id).attr("to_arrow_schema"_id)());
                rows = file.attr("metadata"_id).attr("num_rows"_id);
            }
            mapping = json_checked(a, mapping);
            return py::make_tuple(mapping, rows);
        },
        [&](const py::error_already_set &e) -> py::object {
            error(a, kit::format("Error extracting schema from parquet file ", file_path, ": ",
                                 kit::exc_text(e)));
            return empty_result();
        });
}

py::object is_parquet_file(kit::Args &a) {
    py::object lowered = kit::call_method(a[0], "lower"_id);
    auto ends_with = [&](const char *suffix) {
        const Py_ssize_t r = PyUnicode_Tailmatch(lowered.ptr(), py::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    return py::bool_(ends_with(".parquet") || ends_with(".pq"));
}

// ---- S3 objects -----------------------------------------------------------------------

/// The key of the "_common_metadata" object in the "directory" `dir` of a key.
py::object metadata_key(py::handle path, py::handle dir) {
    return kit::call_method(metadata_beside(path, dir), "replace"_id, py::str("\\"), py::str("/"));
}

/// Whether the object exists, as far as head_object tells: any ordinary error counts as missing.
bool head(py::handle client, py::handle bucket, py::handle key) {
    return kit::try_except(
        [&]() -> bool {
            client.attr("head_object")("Bucket"_a = bucket, "Key"_a = key);
            return true;
        },
        [&](const py::error_already_set &) -> bool { return false; });
}

py::object check_for_s3_common_metadata(kit::Args &a) {
    py::handle client = a[0], bucket = a[1], key = a[2], levels = a[3];
    return kit::try_except(
        [&]() -> py::object {
            py::object path = os_path(a);
            py::object dir = dirname(path, key);
            py::object candidate = metadata_key(path, dir);
            if (head(client, bucket, candidate)) {
                info(a, kit::format("Found _common_metadata file at s3://", bucket, "/", candidate));
                return candidate;
            }
            info(a, kit::format("No _common_metadata file found at s3://", bucket, "/", candidate));
            const long long limit = level_limit(levels);
            py::object current = dir;
            for (long long level = 1; level <= limit; ++level) {
                py::object parent = dirname(path, current);
                if (is_top(parent)) break;  // the bucket root is probed only as a key's own directory
                candidate = metadata_key(path, parent);
                if (head(client, bucket, candidate)) {
                    info(a, kit::format("Found parent _common_metadata file at s3://", bucket, "/", candidate,
                                        " (level ", std::to_string(level), ")"));
                    return candidate;
                }
                info(a, kit::format("No _common_metadata file found at s3://", bucket, "/", candidate));
                current = parent;
            }
            info(a, kit::format("No _common_metadata found within ", levels, " parent levels for s3://",
                                bucket, "/", key));
            return py::none();
        },
        [&](const py::error_already_set &e) -> py::object {
            error(a, kit::format("Error checking for S3 _common_metadata: ", kit::exc_text(e)));
            return py::none();
        });
}

/// body(), then finally() whether body returned or raised; an error of
/// finally() replaces body's, as in a Python finally clause.
template <class Body, class Finally>
py::object run_finally(Body &&body, Finally &&finally) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        // A thread being ended by a forced unwind may not touch Python: no cleanup then.
        if (kit::caught_foreign()) throw;
        finally();
        throw;
    } finally();
    return result;
}

/// An empty file of a unique name ending in `suffix` inside `dir`, closed at once and kept.
py::object temporary_file(kit::Args &a, py::handle dir, const char *suffix) {
    py::object made = a.global("tempfile"_id)
                          .attr("NamedTemporaryFile")("suffix"_a = suffix, "delete"_a = false, "dir"_a = dir);
    py::object name;
    kit::with_context(made, [&](py::handle file) { name = file.attr("name"_id); });
    return name;
}

void remove_if_present(kit::Args &a, py::handle file) {
    if (kit::truthy(kit::call_method(os_path(a), "exists"_id, file))) a.global("os"_id).attr("remove")(file);
}

py::object get_schema_and_row_count_from_s3(kit::Args &a) {
    py::handle client = a[0], bucket = a[1], key = a[2];
    return kit::try_except(
        [&]() -> py::object {
            // What lives across the downloads is let go unreleased by a thread ended in one.
            kit::LocalRef found =
                a.global("check_for_s3_common_metadata"_id)(client, bucket, key, a["max_parent_levels"]);
            const bool has_metadata = kit::truthy(found);
            // The copies live in a directory made for this call alone: no other
            // process's file there can pass for the dataset's metadata, and the
            // directory goes with everything in it.
            kit::LocalRef workdir = a.global("tempfile"_id).attr("mkdtemp")();
            return run_finally(
                [&]() -> py::object {
                    kit::LocalRef data_copy = temporary_file(a, workdir, ".parquet");
                    kit::LocalRef metadata_copy =
                        has_metadata ? temporary_file(a, workdir, kMetadataName) : py::none();
                    return run_finally(
                        [&]() -> py::object {
                            // Called with no temporary of its own to free: a thread ended during the
                            // download unwinds through here without the GIL.
                            kit::call_method(client, "download_file"_id, bucket, key, data_copy);
                            if (!has_metadata) {
                                info(a, kit::format("No _common_metadata found, extracting schema directly "
                                                    "from S3 file: s3://",
                                                    bucket, "/", key));
                                return a.global("get_schema_and_row_count_from_file"_id)(
                                    data_copy, "max_parent_levels"_a = 0);
                            }
                            kit::call_method(client, "download_file"_id, bucket, found, metadata_copy);
                            py::object path = os_path(a);
                            const bool beside = kit::eq(dirname(path, key), dirname(path, found));
                            info(a,
                                 kit::format(
                                     beside
                                         ? "Using _common_metadata file for schema extraction from S3: s3://"
                                         : "Using parent directory _common_metadata file for schema "
                                           "extraction "
                                           "from S3: s3://",
                                     bucket, "/", found));
                            py::object pq = a.global("pq"_id);
                            py::object mapping =
                                a.global("schema_to_dict"_id)(arrow_schema(pq, metadata_copy));
                            return py::make_tuple(mapping, row_count(pq, data_copy));
                        },
                        [&] {
                            remove_if_present(a, data_copy);
                            if (has_metadata) remove_if_present(a, metadata_copy);
                        });
                },
                [&] { a.global("shutil"_id).attr("rmtree")(workdir); });
        },
        [&](const py::error_already_set &e) -> py::object {
            error(a, kit::format("Error extracting schema from S3 parquet file ", bucket, "/", key, ": ",
                                 kit::exc_text(e)));
            return empty_result();
        });
}

}  // namespace

KIT_MODULE(brasque, m) {
    m.attr("json") = kit::import_module("json");
    m.attr("logging") = kit::import_module("logging");
    m.attr("os") = kit::import_module("os");
    m.attr("shutil") = kit::import_module("shutil");
    m.attr("tempfile") = kit::import_module("tempfile");
    m.attr("pa") = kit::import_module("pyarrow");
    m.attr("pq") = kit::import_module("pyarrow.parquet");
    // Loaded with the module although nothing here calls them: the host's
    // ingest code counts on them being importable wherever this module is.
    m.attr("pd") = kit::import_module("pandas");
    m.attr("boto3") = kit::import_module("boto3");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    using P = kit::Param;
    py::object str_ = kit::str_type(), int_ = kit::int_type(), bool_ = kit::bool_type();
    py::object dict_ = kit::dict_type();
    py::object optional_str = kit::Optional(str_);
    py::object mapping = kit::Dict(str_, kit::Any());
    py::object result = kit::typing("Tuple")[py::make_tuple(mapping, int_)];
    auto file_path = [&] { return P("file_path", str_).exact(str_); };
    auto levels = [&] { return P("max_parent_levels", int_, py::int_(1)).exact(int_); };

    kit::def(
        m, "check_for_common_metadata", kit::Signature({file_path(), levels()}, optional_str),
        [str_](kit::Args &a) { return kit::check_result(check_for_common_metadata(a), str_); },
        "Path of the _common_metadata file beside the parquet file or up to max_parent_levels "
        "directories above it, or None.");
    kit::def(m, "get_schema_and_row_count_from_file", kit::Signature({file_path(), levels()}, result),
             get_schema_and_row_count_from_file,
             "(schema mapping, row count) of a local parquet file; ({}, 0) when it cannot be read.");
    kit::def(
        m, "schema_to_dict", kit::Signature({P("schema", m.attr("pa").attr("Schema"))}, mapping),
        [dict_](kit::Args &a) { return kit::check_result(schema_to_dict(a), dict_); },
        "The schema mapping of an arrow schema: column name to type text, or to a description "
        "of a struct or a list.");
    kit::def(
        m, "is_parquet_file", kit::Signature({file_path()}, bool_),
        [bool_](kit::Args &a) { return kit::check_result(is_parquet_file(a), bool_); },
        "Whether the path names a parquet file (.parquet or .pq, in any case).");
    kit::def(
        m, "check_for_s3_common_metadata",
        kit::Signature({P("s3_client"), P("bucket", str_).exact(str_), P("key", str_).exact(str_), levels()},
                       optional_str),
        [str_](kit::Args &a) { return kit::check_result(check_for_s3_common_metadata(a), str_); },
        "Key of the _common_metadata object beside the object key or up to max_parent_levels "
        "levels above it, or None.");
    auto credential = [&](const char *name) { return P(name, optional_str, py::none()).exact(str_, true); };
    kit::def(m, "get_schema_and_row_count_from_s3",
             kit::Signature({P("s3_client"), P("bucket", str_).exact(str_), P("key", str_).exact(str_),
                             credential("access_key_id"), credential("secret_access_key"),
                             credential("endpoint_url"), credential("region"), levels()},
                            result),
             get_schema_and_row_count_from_s3,
             "(schema mapping, row count) of a parquet object in S3, read through the client given; "
             "({}, 0) when it cannot be read.");
}
