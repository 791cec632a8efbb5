// data_ombrine.cpp: the DataHub catalog plugin: datasets, containers, custom properties and secrets.
#include "kit/kit.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using P = kit::Param;

/// A text parameter checked exactly, None refused even where the default is None
/// (a catalog default that was None at load leaves the caller to pass the value).
P text(const char *name, py::object default_ = {}) {
    // Exact str check with no None allowance, then allow_none is cleared outright below, so a None
    // default from the settings is not read as consent to take None.
    P p = P(name, kit::str_type(), std::move(default_)).exact(kit::str_type());
    p.allow_none = false;
    return p;
}

// Optional[str] defaulting to None; the second argument to exact lets None through beside exact
// str, which is what separates it from text().
P optional_text(const char *name) {
    return P(name, kit::Optional(kit::str_type()), py::none()).exact(kit::str_type(), true);
}

// The logger that init() stores on the instance; every method logs through it, so __init__ must
// have run before any of them.
py::object logger(const kit::Args &a) { return a["self"].attr("logger"_id); }

/// The client's GCS bucket-name helper. Newer client releases dropped it from gcs_utils in favour
/// of the GCS object store's classmethod, which answers the same for a gs:// path.
py::object gcs_bucket_name() {
    // The gcs_utils helper is tried first, and the object-store classmethod only when that import
    // fails.
    try {
        return kit::import_from("datahub.ingestion.source.gcs.gcs_utils", "get_gcs_bucket_name");
    } catch (py::error_already_set &missing) {
        // Only an import failure moves on to the second place; any other error from the first
        // import propagates as it is.
        if (!missing.matches(PyExc_ImportError)) throw;
        try {
            return kit::import_from("datahub.ingestion.source.data_lake_common.object_store",
                                    "GCSObjectStore")
                .attr("get_bucket_name");
        } catch (py::error_already_set &e) {
            // The module may import yet lack the class or its attribute, so AttributeError counts
            // as missing too; other errors propagate.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            // restore() makes the first ImportError the pending Python error again, and the bare
            // error_already_set fetches it, so the caller sees the gcs_utils failure and not the
            // fallback's.
            missing.restore();  // neither place has it: the original import error stands
            throw py::error_already_set();
        }
    }
}

// Reads the length straight from the str object, so it is only called with values already checked
// to be exact str.
bool is_empty_text(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }

/// json.dumps(value), or str(value) when the writer refuses it with TypeError or
/// ValueError; `refusal` then holds the writer's error text.
py::object json_or_text(py::handle value, py::object *refusal = nullptr) {
    // json is imported on each call; Python serves repeat imports from its module cache.
    try {
        return kit::import_module("json").attr("dumps"_id)(value);
    } catch (py::error_already_set &e) {
        // Only the two refusals fall back to text; any other error from dumps propagates.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        // refusal stays a null object on success, so the caller tells the two outcomes apart by
        // its truthiness.
        if (refusal) *refusal = kit::exc_text(e);
        return py::str(value);
    }
}

/// The text a custom property is stored as: the server's schema maps text to text.
py::object property_text(py::handle value) {
    // bool is tested before int because bool is a subclass of int: True gives "true" here rather
    // than "True"; 3 gives "3", 2.5 gives "2.5", and {"a": 1} goes through JSON as '{"a": 1}'.
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (PyBool_Check(value.ptr())) return py::str(value.ptr() == Py_True ? "true" : "false");
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return py::str(value);
    // A value JSON refuses, such as a set, falls back to str(), so every input ends up as text.
    return json_or_text(value);
}

/// MetadataChangeProposalWrapper(entityType="dataset", ..., changeType="UPSERT", aspect=...).
py::object dataset_upsert(const kit::Args &a, py::handle urn, const char *aspect_name, py::handle aspect) {
    // Shared by the three whole-aspect writes of create_dataset: datasetProperties, ownership and
    // status.
    return a.global("MetadataChangeProposalWrapper")("entityType"_a = "dataset", "entityUrn"_a = urn,
                                                     "aspectName"_a = aspect_name, "changeType"_a = "UPSERT",
                                                     "aspect"_a = aspect);
}

/// One custom-property patch, sent proposal by proposal through the emitter.
void send_property_patch(const kit::Args &a, py::handle urn, py::handle key, py::handle value) {
    // The builder may yield several proposals for one key, and each is sent on its own with emit,
    // not emit_mcp as the whole-aspect writes are.
    py::object builder = a.global("DatasetPatchBuilder")("urn"_a = urn);
    kit::call_method(builder, "add_custom_property"_id, key, value);
    py::object emitter = a["self"].attr("emitter"_id);
    for (py::handle proposal : kit::call_method(builder, "build"_id))
        kit::call_method(emitter, "emit"_id, proposal);
}

// Group 1 is non-greedy and stops at the first comma, and group 2 is greedy: for
// "urn:li:dataset:(urn:li:dataPlatform:s3,bucket/a,b.parquet,PROD)" the groups are "s3",
// "bucket/a,b.parquet" and "PROD".
const char *const kUrnPattern = "urn:li:dataset:\\(urn:li:dataPlatform:(.*?),(.*),(.*)\\)";
// The environment is fixed to PROD, so a URN of any other environment fails to match and
// dataset_names raises ValueError on it.
const char *const kProdUrnPattern = "urn:li:dataset:\\(urn:li:dataPlatform:(.*?),(.*),PROD\\)";

/// fn(*args, **named, **extra), refusing a key of `extra` that `named` already holds the
/// way the interpreter refuses a keyword given twice.
py::object call_keywords(py::handle fn, py::tuple args,
                         std::initializer_list<std::pair<const char *, py::object>> named, py::handle extra) {
    // Named keys go in first, so the duplicate check below sees every one of them.
    py::dict kwargs;
    for (auto &[key, value] : named) kwargs[key] = value;
    // extra is read as a dict without a check; callers pass the **kwargs dict of their own
    // signature.
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        // A repeated key, for example entity_types given in kwargs to get_datasets, raises
        // TypeError naming fn by its __qualname__, or "function" when it has none.
        if (PyDict_Contains(kwargs.ptr(), item.first.ptr()))
            kit::raise(py::handle(PyExc_TypeError)(
                kit::format(kit::str(kit::getattr(fn, "__qualname__"_id, py::str("function"))),
                            "() got multiple values for keyword argument '", kit::str(item.first), "'")));
        kwargs[item.first] = item.second;
    }
    // Called with the raw dict as keyword arguments; a null result means a Python error is
    // pending, and it becomes a C++ exception.
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    // Stolen, since PyObject_Call returns a new reference.
    return py::reinterpret_steal<py::object>(r);
}

/// re.search(pattern, text), through the module's own `re`.
py::object search(const kit::Args &a, const char *pattern, py::handle text) {
    // Goes through the re bound on this module at import.
    return a.global("re").attr("search"_id)(pattern, text);
}

/// int(value): what the listing and the mapper count rows with.
py::object as_int(py::handle value) {
    // Follows int(): "12" gives 12 and 3.9 gives 3, while "n/a" raises ValueError and None raises
    // TypeError, the two that list_datasets catches.
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---- construction ----------------------------------------------------------------------------

py::object init(kit::Args &a) {
    py::handle self = a["self"], token = a["token"], ca_certificate_path = a["ca_certificate_path"],
               client_certificate_path = a["client_certificate_path"];
    // Kept as an owned object because a falsy server is replaced by the derived address below.
    py::object server = py::reinterpret_borrow<py::object>(a["server"]);
    py::object disable_ssl = py::reinterpret_borrow<py::object>(a["disable_ssl_verification"]);
    // Named after the module, so every instance shares one logger and the level set here applies
    // to all of them.
    py::object log_ = a.global("logging").attr("getLogger"_id)(a.global("__name__"));
    self.attr("logger"_id) = log_;
    // Any non-empty value of the variable, "0" and "false" included, is truthy and selects DEBUG;
    // only an unset or empty variable gives WARNING.
    py::object debug = a.global("os").attr("getenv"_id)("BRINDLEX_DEBUG_MODE", false);
    log_.attr("setLevel"_id)(a.global("logging").attr(kit::truthy(debug) ? "DEBUG"_id : "WARNING"_id));
    py::object settings = a.global("settings");
    // The signature default is False, so None arrives only when passed explicitly; the settings
    // value is used then, or False when the settings lack the attribute.
    if (disable_ssl.is_none())
        disable_ssl = kit::getattr(settings, "disable_ssl_verification"_id, py::bool_(false));
    py::object store = a.global("RuntimeConfig")().attr("settings"_id);
    // The host comes from the runtime store's datahub_rest_host when it holds one, else from the
    // catalog settings.
    py::object host = kit::get(store, py::str("datahub_rest_host"), settings.attr("datahub_rest_host"_id));
    if (!kit::truthy(server)) server = kit::format("http://", host, ":", settings.attr("rest_port"_id));
    // Every argument is handed on as given, None values included.
    py::object config = a.global("DatahubClientConfig")(
        "server"_a = server, "token"_a = token, "timeout_sec"_a = a["timeout_sec"],
        "retry_status_codes"_a = a["retry_status_codes"], "retry_max_times"_a = a["retry_max_times"],
        "extra_headers"_a = a["extra_headers"], "ca_certificate_path"_a = ca_certificate_path,
        "client_certificate_path"_a = client_certificate_path, "disable_ssl_verification"_a = disable_ssl);
    self.attr("datahub_config"_id) = config;
    // The same address a falsy server is replaced with, computed in both cases for the emitter's
    // default branch.
    py::object default_address = kit::format("http://", host, ":", settings.attr("rest_port"_id));
    py::object emitter;
    // Writes go where the reads go: a caller's address or token must not send the
    // metadata, unauthenticated, to the default server instead.
    if (kit::truthy(a["server"]) || kit::truthy(token))
        emitter = a.global("DataHubRestEmitter")("gms_server"_a = server, "token"_a = token,
                                                 "ca_certificate_path"_a = ca_certificate_path,
                                                 "client_certificate_path"_a = client_certificate_path,
                                                 "disable_ssl_verification"_a = disable_ssl);
    else
        emitter = a.global("DataHubRestEmitter")("gms_server"_a = default_address);
    // Writes go through the emitter; the graph client below serves searches, entity reads and
    // deletes.
    self.attr("emitter"_id) = emitter;
    self.attr("client"_id) = a.global("DataHubGraph")(config);
    return py::none();
}

// ---- secrets over GraphQL --------------------------------------------------------------------

const char *const kGetSecretValues = "\n"
                                     "        query GetSecretValues($input: GetSecretValuesInput!) {\n"
                                     "        getSecretValues(input: $input) {\n"
                                     "            ... on SecretValue {\n"
                                     "            name\n"
                                     "            value\n"
                                     "            }\n"
                                     "        }\n"
                                     "        }\n"
                                     "        ";
// Its answer is read from data.createSecret; a falsy value there counts as failure in
// create_secret.
const char *const kCreateSecret = "\n"
                                  "        mutation CreateSecret($input: CreateSecretInput!) {\n"
                                  "            createSecret(input: $input)\n"
                                  "        }\n"
                                  "        ";

/// One GraphQL POST to the catalog host named by the settings. The answer never
/// reaches a log line from here with the token or the value in it.
py::object graphql(const kit::Args &a, const char *document, py::dict variables, py::handle token) {
    // The endpoint is built from the settings alone, not from the server given to __init__, and it
    // always uses plain http.
    py::object settings = a.global("settings");
    py::object endpoint = kit::format("http://", settings.attr("datahub_rest_host"_id), ":",
                                      settings.attr("rest_port"_id), "/api/graphql");
    py::dict headers;
    headers["Content-Type"] = "application/json";
    // Without a token an empty Authorization header is still sent.
    headers["Authorization"] =
        kit::truthy(token) ? py::object(kit::format("Bearer ", token)) : py::object(py::str(""));
    py::dict body;
    body["query"] = document;
    body["variables"] = variables;
    // A catalog host that stops answering must not hang the caller for ever.
    py::object timeout = kit::getattr(settings, "datahub_request_timeout"_id, py::float_(30.0));
    return a.global("requests")
        .attr("post"_id)(endpoint, "json"_a = body, "headers"_a = headers, "timeout"_a = timeout);
}

// Only status 200 counts as success; any other code, 201 included, is treated as failure.
bool ok(py::handle response) { return kit::eq(response.attr("status_code"_id), py::int_(200)); }

// Carries the status and the body text; it goes to a debug log in secret_exists and into the
// raised exception in get_secret_value.
py::str query_failure(py::handle response) {
    return kit::format("Query failed to run by returning code of ", response.attr("status_code"_id), ". ",
                       response.attr("text"_id));
}

/// response.json()["data"]["getSecretValues"], missing members counting as empty.
py::object secret_list(py::handle response) {
    // json() raises when the body is not JSON, and that error propagates to the caller.
    py::object data = kit::get(response.attr("json"_id)(), py::str("data"), py::dict());
    return kit::get(data, py::str("getSecretValues"), py::list());
}

// Asks for one name in a list; callers still match each returned entry against the name.
py::object query_secret(const kit::Args &a) {
    py::dict input, variables;
    py::list names;
    names.append(a["secret_name"]);
    input["secrets"] = names;
    variables["input"] = input;
    return graphql(a, kGetSecretValues, variables, a["bearer_token"]);
}

// A failed request answers False just as a missing secret does, with the reason logged only at
// debug level.
py::object secret_exists(kit::Args &a) {
    py::object response = query_secret(a);
    if (!ok(response)) {
        kit::log(logger(a), "debug"_id, query_failure(response));
        return py::bool_(false);
    }
    // Each entry is indexed by "name", so an entry without that key raises KeyError.
    for (py::handle secret : secret_list(response))
        if (kit::eq(secret[py::str("name")], a["secret_name"])) return py::bool_(true);
    return py::bool_(false);
}

// Unlike secret_exists, a failed request raises here; None is returned both when no entry matches
// and when the matching entry has no "value".
py::object get_secret_value(kit::Args &a) {
    py::object response = query_secret(a);
    if (!ok(response)) kit::raise(py::handle(PyExc_Exception)(query_failure(response)));
    // The first entry whose name matches wins.
    for (py::handle secret : secret_list(response))
        if (kit::eq(secret[py::str("name")], a["secret_name"])) return kit::get(secret, py::str("value"));
    return py::none();
}

// With clobber falsy the current value is read first; with clobber true the write goes straight to
// the server.
py::object create_secret(kit::Args &a) {
    py::handle self = a["self"], name = a["secret_name"], value = a["secret_value"],
               token = a["bearer_token"];
    if (!kit::truthy(a["clobber"])) {
        // Called through self, so an override of get_secret_value on a subclass is used.
        py::object existing = self.attr("get_secret_value"_id)(name, token);
        if (!existing.is_none()) {
            // An identical value makes the call a no-op with no write; a different one raises
            // SecretExistsError, which add_path_to_dataset catches and logs.
            if (kit::eq(existing, value)) return py::none();
            kit::raise(a.global("SecretExistsError")(kit::format("Secret ", name, " already exists!")));
        }
    }
    py::dict input, variables;
    input["name"] = name;
    input["value"] = value;
    variables["input"] = input;
    py::object response = graphql(a, kCreateSecret, variables, token);
    py::str failed = kit::format("Failed to create secret ", name, ".");
    // A non-200 status raises the same message as an empty answer does.
    if (!ok(response)) kit::raise(py::handle(PyExc_Exception)(failed));
    py::object answer = response.attr("json"_id)();
    kit::log(logger(a), "debug"_id, kit::format("json response from create secret was ", answer));
    py::object data = kit::get(answer, py::str("data"), py::dict());
    // A missing, null or empty createSecret answer raises; any truthy answer is returned to the
    // caller.
    py::object created = kit::get(data, py::str("createSecret"), py::str(""));
    if (kit::truthy(created)) return created;
    kit::raise(py::handle(PyExc_Exception)(failed));
}

// ---- dataset writes --------------------------------------------------------------------------

py::object dataset_urn(kit::Args &a) {
    // Note the argument order of make_dataset_urn: platform, then name, then environment.
    return kit::check_result(a.global("make_dataset_urn")(a["platform"], a["dataset_name"], a["environment"]),
                             kit::str_type());
}

// The properties may be an object or a dict, and both shapes are handled below.
py::object custom_properties(kit::Args &a) {
    py::handle details = a["dataset_details"];
    py::str key("datasetProperties");
    if (!kit::contains(details, key)) {
        kit::log(logger(a), "warning"_id, py::str("No datasetProperties found in dataset details."));
        return py::dict();
    }
    py::object props = details[key];
    py::str custom("customProperties");
    // A null default: the attribute's absence is told apart from any value it may hold.
    if (py::object found = kit::getattr(props, custom, py::handle()))
        return kit::check_result(found, kit::dict_type());
    // Reached when the attribute lookup finds nothing, as with a plain dict, which is then read by
    // key.
    if (PyDict_Check(props.ptr()) && kit::contains(props, custom))
        return kit::check_result(props[custom], kit::dict_type());
    kit::log(logger(a), "warning"_id, py::str("No customProperties found in datasetProperties."));
    return py::dict();
}

py::object create_dataset(kit::Args &a) {
    py::handle self = a["self"], description = a["description"], owners = a["owners"], status = a["status"],
               location = a["location"];
    py::object extra = py::reinterpret_borrow<py::object>(a["additional_properties"]);
    // None or an empty mapping becomes a fresh dict; a non-empty dict given by the caller is used
    // itself, so the pops below remove file_schema and row_count from the caller's dict.
    if (!kit::truthy(extra)) extra = py::dict();
    // Built through self.dataset_urn, so an override there shapes the URN used by every write
    // below.
    py::object urn = kit::check_result(self.attr("dataset_urn"_id)("dataset_name"_a = a["dataset_name"],
                                                                   "platform"_a = a["platform"],
                                                                   "environment"_a = a["environment"]),
                                       kit::str_type());
    kit::log(logger(a), "debug"_id, kit::format("create_dataset called with additional_properties: ", extra));

    py::dict custom;
    // An empty description leaves no key, both here and in the aspect fields.
    if (!is_empty_text(description)) custom["description"] = description;
    py::str file_schema("file_schema"), row_count("row_count");
    // Text is kept as it is, None is dropped, and anything else becomes JSON text or str(): {"id":
    // "int64"} is stored as '{"id": "int64"}'.
    if (kit::contains(extra, file_schema)) {
        py::object value = kit::call_method(extra, "pop"_id, file_schema);
        if (PyUnicode_Check(value.ptr())) {
            custom[file_schema] = value;
        } else if (!value.is_none()) {
            py::object refusal;
            py::object stored = json_or_text(value, &refusal);
            custom[file_schema] = stored;
            if (refusal)
                kit::log(logger(a), "warning"_id,
                         kit::format("Could not JSON serialize file_schema, using str(): ", refusal));
            else
                kit::log(logger(a), "info"_id, kit::format("Converted file_schema to JSON string: ", stored));
        }
    }
    // Any non-None count is stored through str(): 42 becomes "42", and list_datasets turns it back
    // into an int.
    if (kit::contains(extra, row_count)) {
        py::object value = kit::call_method(extra, "pop"_id, row_count);
        if (!value.is_none()) {
            py::str stored(value);
            custom[row_count] = stored;
            kit::log(logger(a), "info"_id, kit::format("Stored row_count as string: ", stored));
        }
    }
    // Every value is stored as text, the same in the aspect and in the patches.
    std::vector<std::pair<py::object, py::object>> patches;
    // What remains in extra is applied after description, file_schema and row_count, so an extra
    // key of the same name overrides them.
    for (py::handle item : kit::call_method(extra, "items"_id)) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        // None values are left out of both the aspect and the patches.
        if (value.is_none()) continue;
        py::object stored = property_text(value);
        custom[key] = stored;
        patches.emplace_back(key, stored);
    }
    kit::log(logger(a), "debug"_id, kit::format("Final custom_properties for DataHub: ", custom));

    py::dict fields;
    if (!is_empty_text(description)) fields["description"] = description;
    // With no custom properties the field is left out, and the class's own default applies.
    if (kit::len(custom)) fields["customProperties"] = custom;
    py::object properties = a.global("DatasetPropertiesClass")(**fields);
    kit::log(logger(a), "debug"_id, kit::format("Emitting dataset properties: ", properties));
    py::object emitter = self.attr("emitter"_id);
    // The whole properties aspect is sent first; the patches at the end follow it, so they apply
    // on top of it.
    kit::call_method(emitter, "emit_mcp"_id, dataset_upsert(a, urn, "datasetProperties", properties));

    py::object technical = a.global("OwnershipTypeClass").attr("TECHNICAL_OWNER");
    // With an empty owner list no ownership aspect is sent at all.
    if (kit::truthy(owners)) {
        py::list entries;
        // Each owner name becomes a user URN and is recorded as a technical owner.
        for (py::handle owner : owners)
            entries.append(a.global("OwnerClass")(a.global("make_user_urn")(owner), "type"_a = technical));
        py::object ownership = a.global("OwnershipClass")("owners"_a = entries);
        kit::call_method(emitter, "emit_mcp"_id, dataset_upsert(a, urn, "ownership", ownership));
    }
    // Only the exact text "CONFORMING" keeps the dataset unremoved; any other status, "DRAFT" for
    // example, sends removed=True.
    bool conforming = kit::eq(status, py::str("CONFORMING"));
    py::object removed = a.global("StatusClass")("removed"_a = !conforming);
    kit::call_method(emitter, "emit_mcp"_id, dataset_upsert(a, urn, "status", removed));

    // A None or empty location sends no patch.
    if (!location.is_none() && !is_empty_text(location))
        send_property_patch(a, urn, py::str("location"), location);
    // Sent after the location patch, in the order of extra's keys.
    for (auto &[key, value] : patches) send_property_patch(a, urn, key, value);
    return urn;
}

py::object delete_dataset(kit::Args &a) {
    // hard is passed through, so the default False leaves a soft delete.
    a["self"].attr("client"_id).attr("delete_entity"_id)(a["dataset_urn"], "hard"_a = a["hard"]);
    return py::none();
}

// ---- search and details ----------------------------------------------------------------------

kit::Generator get_datasets(kit::GenFrame &f) {
    kit::Args &a = f.args;
    py::handle self = a["self"], query = a["query"], platform = a["platform"], environment = a["environment"],
               owners = a["owners"], container = a["container"], kwargs = a["kwargs"];
    // Popped so it never reaches the search call; it is only logged as ignored.
    py::object location = kit::call_method(kwargs, "pop"_id, py::str("location"), py::none());
    if (kit::truthy(location))
        kit::log(
            logger(a), "warning"_id,
            kit::format(a.global("__name__"), " location: (", location,
                        ") passed to data_ombrine get_dataset but location Not Yet Implemented -- ignoring"));
    // Released before the first yield, so that across suspensions only what f.keep holds stays
    // alive.
    location = py::object();
    // With no owners the search gets an empty dict; with owners ["a", "b"] it gets a list holding
    // one rule whose values are both user URNs.
    py::object extra_filters = py::dict();
    if (kit::truthy(owners)) {
        // The search takes filter rules: one rule matching any of the owners' user URNs.
        py::list urns;
        for (py::handle owner : owners) urns.append(a.global("make_user_urn")(owner));
        py::dict rule("field"_a = "owners", "condition"_a = "EQUAL", "values"_a = urns);
        extra_filters = py::list();
        extra_filters.attr("append")(rule);
    }
    kit::log(logger(a), "debug"_id,
             kit::format("query: ", query, ", platform: ", platform, ", environment: ", environment,
                         ", owners: ", owners, ", container: ", container, ", extraFilters: ", extra_filters,
                         ", kwargs: ", kwargs));
    py::list types;
    types.append(py::str("Dataset"));
    py::object search_fn = self.attr("client"_id).attr("get_urns_by_filter"_id);
    // Kept in the frame so the iterator outlives each suspension; a kwargs key that repeats one of
    // the named keys raises TypeError here.
    py::object &found =
        f.keep(py::iter(call_keywords(search_fn, py::tuple(),
                                      {{"query", py::reinterpret_borrow<py::object>(query)},
                                       {"entity_types", types},
                                       {"env", py::reinterpret_borrow<py::object>(environment)},
                                       {"platform", py::reinterpret_borrow<py::object>(platform)},
                                       {"container", py::reinterpret_borrow<py::object>(container)},
                                       {"extraFilters", extra_filters}},
                                      kwargs)));
    // Dropped for the same reason as location, before the loop starts yielding.
    extra_filters = py::object();
    search_fn = py::object();
    types = py::list();
    while (py::object urn = kit::next_item(found)) co_yield std::move(urn);
}

// Unlike dataset_names, this accepts any environment.
py::object platform_from_urn(kit::Args &a) {
    py::handle urn = a["urn"];
    // Using the example URN of kUrnPattern, group 1 gives "s3"; a text that does not match raises
    // ValueError.
    py::object m = a.global("re").attr("compile"_id)(kUrnPattern).attr("search"_id)(urn);
    if (m.is_none()) kit::raise(py::handle(PyExc_ValueError)(kit::format("Invalid URN format: ", urn)));
    return kit::check_result(m.attr("group"_id)(1), kit::str_type());
}

// The compiled pattern and the input iterator are kept in the frame because both are used again
// after each yield.
kit::Generator dataset_names(kit::GenFrame &f) {
    kit::Args &a = f.args;
    py::object &pattern = f.keep(a.global("re").attr("compile"_id)(kProdUrnPattern));
    py::object &urns = f.keep(py::iter(a["datasets"]));
    // Names already yielded stay delivered even when a later URN is not a PROD URN and raises
    // ValueError mid-iteration.
    while (py::object urn = kit::next_item(urns)) {
        py::object m = pattern.attr("search"_id)(urn);
        if (m.is_none()) kit::raise(py::handle(PyExc_ValueError)(kit::format("Invalid URN format: ", urn)));
        py::object name = m.attr("group"_id)(2);
        // Both are released before the suspension, leaving only the name to hand out.
        urn = m = py::object();
        co_yield std::move(name);
    }
}

// Per-URN failures are logged and skipped, so the result can be shorter than the input.
py::object get_dataset_details(kit::Args &a) {
    py::handle self = a["self"];
    py::object datasets = py::reinterpret_borrow<py::object>(a["datasets"]);
    kit::log(logger(a), "debug"_id,
             kit::format("datasets is of type ", py::type::handle_of(datasets), " and has value ", datasets));
    // A single URN text is wrapped into a list; any other value is iterated as given.
    if (PyUnicode_Check(datasets.ptr())) {
        py::list one;
        one.append(datasets);
        datasets = one;
    }
    py::list result;
    for (py::handle urn : datasets) {
        kit::try_except(
            [&] {
                py::object entity = kit::call_method(self.attr("client"_id), "get_entity_semityped"_id, urn);
                // dict(entity): a copy of our own, whatever mapping the client answers with.
                py::object details = kit::dict(entity);
                py::object m = search(a, kUrnPattern, urn);
                // A URN that the pattern does not fit is dropped silently, with no log line.
                if (m.is_none()) return;
                py::tuple parts = m.attr("groups"_id)();
                // Rebuilt through dataset_urn(name, platform, environment): for the example URN of
                // kUrnPattern the call is dataset_urn("bucket/a,b.parquet", "s3", "PROD").
                details["urn"] = self.attr("dataset_urn"_id)(parts[1], parts[0], parts[2]);
                result.append(details);
            },
            [&](const py::error_already_set &e) {
                kit::log(logger(a), "error"_id,
                         kit::format("Could not retrieve dataset details for ", urn, ": ", kit::exc_text(e)));
            });
    }
    kit::log(logger(a), "debug"_id, kit::format("Retrieved dataset details: ", result));
    return result;
}

// ---- listings, container contents and flush ------------------------------------------------

py::object list_datasets(kit::Args &a) {
    py::handle self = a["self"], platform = a["platform"], environment = a["environment"];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
    py::object search_fn = self.attr("get_datasets"_id);
    // A None environment is not passed at all, so the default of get_datasets, the settings'
    // datahub_default_env, applies; any duplicate key in kwargs raises TypeError.
    py::object urns = environment.is_none()
                          ? call_keywords(search_fn, py::tuple(),
                                          {{"query", py::str("")},
                                           {"platform", py::reinterpret_borrow<py::object>(platform)}},
                                          kwargs)
                          : call_keywords(search_fn, py::tuple(),
                                          {{"query", py::str("")},
                                           {"platform", py::reinterpret_borrow<py::object>(platform)},
                                           {"environment", py::reinterpret_borrow<py::object>(environment)}},
                                          kwargs);
    py::list records;
    py::str row_count("row_count"), label("brindlex_label");
    // A URN that does not match raises ValueError outside the guarded block and ends the whole
    // listing.
    for (py::handle urn : urns) {
        py::object m = search(a, kUrnPattern, urn);
        if (m.is_none()) kit::raise(py::handle(PyExc_ValueError)(kit::format("Invalid URN format: ", urn)));
        py::dict record;
        record["urn"] = urn;
        // The id is group 2 of the pattern, the dataset name, and group 3 is the environment.
        record["id"] = m.attr("group"_id)(2);
        record["platform"] = m.attr("group"_id)(1);
        record["environment"] = m.attr("group"_id)(3);
        // A failure here is logged, and the record is still appended with its four basic keys.
        kit::try_except(
            [&] {
                py::object details = self.attr("get_dataset_details"_id)(urn);
                py::object custom = py::dict();
                // Only the first entry is read, since details are requested for a single URN.
                if (PyList_Check(details.ptr()) && kit::len(details)) {
                    py::object properties =
                        kit::get(details[py::int_(0)], py::str("datasetProperties"), py::dict());
                    custom = kit::get(properties, py::str("customProperties"), py::dict());
                }
                // "12" becomes 12; a count like "n/a" fails conversion, so the record holds None
                // under row_count and a warning is logged.
                if (kit::contains(custom, row_count)) {
                    py::object count;
                    try {
                        count = as_int(custom[row_count]);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                    }
                    record[row_count] = count ? count : py::none();
                    if (count)
                        kit::log(logger(a), "debug"_id,
                                 kit::format("Added row_count ", count, " to dataset ", urn));
                    else
                        kit::log(logger(a), "warning"_id,
                                 kit::format("Could not convert row_count to int for dataset ", urn));
                }
                // brindlex_label is reported under the shorter key "label".
                if (kit::contains(custom, label)) record["label"] = custom[label];
            },
            [&](const py::error_already_set &e) {
                kit::log(logger(a), "error"_id,
                         kit::format("Error retrieving details for dataset ", urn, ": ", kit::exc_text(e)));
            });
        records.append(record);
    }
    return records;
}

// Positional extras are forwarded ahead of the named filters; a kwargs key that repeats one of the
// named keys raises TypeError.
py::object get_containers(kit::Args &a) {
    py::list types;
    types.append(py::str("Container"));
    return call_keywords(a["self"].attr("client"_id).attr("get_urns_by_filter"_id),
                         py::reinterpret_borrow<py::tuple>(a["args"]),
                         {{"query", py::reinterpret_borrow<py::object>(a["query"])},
                          {"entity_types", types},
                          {"env", py::reinterpret_borrow<py::object>(a["environment"])},
                          {"platform", py::reinterpret_borrow<py::object>(a["platform"])}},
                         a["kwargs"]);
}

// For example, a dataset URN passed as a folder raises ValueError("Invalid folder URN. It should
// start with 'urn:li:container:'").
void require_container_urn(py::handle urn, const char *what) {
    if (!kit::truthy(kit::call_method(urn, "startswith"_id, py::str("urn:li:container:"))))
        kit::raise(PyExc_ValueError,
                   std::string("Invalid ") + what + " URN. It should start with 'urn:li:container:'");
}

// The search filters by container alone, with no entity type, and its result is returned as the
// client gives it.
py::object get_container_contents(kit::Args &a) {
    py::handle container = a["container"];
    require_container_urn(container, "container");
    return a["self"].attr("client"_id).attr("get_urns_by_filter"_id)("container"_a = container);
}

// Delegates through self after its own prefix check, so an override of get_container_contents
// applies.
py::object get_folder_contents(kit::Args &a) {
    py::handle folder = a["folder"];
    require_container_urn(folder, "folder");
    return a["self"].attr("get_container_contents"_id)("container"_a = folder);
}

// ---- container keys and path association ----------------------------------------------------

py::object get_bucket_name(kit::Args &a) {
    py::handle path = a["path"];
    // get_bucket_name here is the module global imported from s3_util, not this static method.
    if (kit::truthy(a.global("is_s3_uri")(path)))
        return kit::check_result(a.global("get_bucket_name")(path), kit::str_type());
    // The helper resolved by gcs_bucket_name at import.
    if (kit::truthy(a.global("is_gcs_uri")(path)))
        return kit::check_result(a.global("get_gcs_bucket_name")(path), kit::str_type());
    kit::raise(py::handle(PyExc_ValueError)(kit::format("Unable to get get bucket name form path: ", path)));
}

py::object gen_container_key(kit::Args &a) {
    return kit::join(py::str(":"), py::make_tuple(a["platform"], a["location"], a["uri_or_path"], a["env"],
                                                  a["bucket_name"]));
}

// For the same values the key is "s3:us:b:PROD".
py::object gen_bucket_key(kit::Args &a) {
    return kit::join(py::str(":"), py::make_tuple(a["platform"], a["location"], a["bucket_name"], a["env"]));
}

// Unlike the two text keys, this is a FolderKey object that gen_containers and add_path_to_dataset
// consume.
py::object gen_folder_key(kit::Args &a) {
    return a.global("FolderKey")("platform"_a = a["platform"], "env"_a = a["env"],
                                 "folder_abs_path"_a = a["abs_path"]);
}

/// The bucket's container key object: what its container and the folders under it hang on.
py::object bucket_key(const kit::Args &a, py::handle bucket, py::handle platform, py::handle env) {
    // Built from the same three fields in create_containers and in add_path_to_dataset, so the
    // parent link of the first folder names the bucket's own container.
    return a.global("BucketKey")("platform"_a = platform, "env"_a = env, "bucket_name"_a = bucket);
}

py::object create_containers(kit::Args &a) {
    // The library identifies a container by a key object; a text key has none of its fields.
    py::handle name = a["name"];
    // The key is rebuilt from name, platform and env; the text container_key argument is not read.
    py::object key = bucket_key(a, name, a["platform"], a["env"]);
    return a.global("gen_containers")("container_key"_a = key, "name"_a = name, "sub_types"_a = py::list(),
                                      "parent_container_key"_a = a["parent_container_key"]);
}

/// The platform a path's scheme names; None for a scheme of no known platform.
py::object platform_of(const kit::Args &a, py::handle path) {
    // The path is used as str without a check; callers pass a value already checked to be exact
    // str.
    py::str text = py::reinterpret_borrow<py::str>(path);
    for (const char *scheme : {"s3://", "s3a://", "s3n://"})
        if (kit::truthy(kit::call_method(text, "startswith"_id, py::str(scheme))))
            return a.global("PLATFORM_S3");
    if (kit::truthy(kit::call_method(text, "startswith"_id, py::str("gs://"))))
        return a.global("PLATFORM_GCS");
    if (!kit::contains(text, py::str("://"))) return py::str("file");
    return py::none();
}

kit::Generator add_path_to_dataset(kit::GenFrame &f) {
    kit::Args &a = f.args;
    py::handle self = a["self"], path = a["path"], urn = a["dataset_urn"], env = a["env"],
               location = a["location"], secrets = a["secrets"], kwargs = a["kwargs"];
    // Formatting is left to the logger through "%s".
    logger(a).attr("debug"_id)("Creating containers for %s", urn);
    // Both keys are popped from kwargs, so neither is forwarded with it.
    py::object file_schema = kit::call_method(kwargs, "pop"_id, py::str("file_schema"), py::none());
    py::object row_count = kit::call_method(kwargs, "pop"_id, py::str("row_count"), py::none());
    // Nothing is sent unless at least one of the two is given.
    if (!file_schema.is_none() || !row_count.is_none()) {
        py::dict custom;
        // Text is stored as it is; any other non-None schema becomes JSON text or str().
        if (PyUnicode_Check(file_schema.ptr())) {
            custom["file_schema"] = file_schema;
        } else if (!file_schema.is_none()) {
            py::object refusal;
            custom["file_schema"] = json_or_text(file_schema, &refusal);
            if (refusal)
                kit::log(
                    logger(a), "warning"_id,
                    kit::format("Could not JSON serialize file_schema in add_path_to_dataset: ", refusal));
            else
                kit::log(logger(a), "info"_id,
                         py::str("Serialized file_schema to JSON string in add_path_to_dataset"));
        }
        if (!row_count.is_none()) {
            py::str text(row_count);
            custom["row_count"] = text;
            kit::log(logger(a), "info"_id, kit::format("Added row_count in add_path_to_dataset: ", text));
        }
        kit::log(logger(a), "info"_id, kit::format("Emitting updated schema properties for dataset ", urn));
        // Patches add these two keys and keep every other custom property of the dataset.
        for (auto item : custom) send_property_patch(a, urn, item.first, item.second);
    }
    // Released before any yield, like the other locals not held by f.keep.
    file_schema = row_count = py::object();

    // A file path keeps its full text here; for a bucket path it is later replaced by the path
    // inside the bucket.
    py::object base = py::reinterpret_borrow<py::object>(path);
    // None until a bucket container exists; it then moves down one folder at a time, so each
    // folder is created under the previous one.
    py::object &parent = f.keep(py::none());
    py::object &platform = f.keep(py::reinterpret_borrow<py::object>(a["platform"]));
    // A None or empty platform is derived from the path's scheme, and a path of no known scheme
    // raises ValueError.
    if (platform.is_none() || !kit::truthy(platform)) {
        platform = platform_of(a, path);
        if (platform.is_none())
            kit::raise(
                py::handle(PyExc_ValueError)(kit::format("Unable to determine platform from path: ", path)));
    }
    bool bucket_platform =
        kit::eq(platform, a.global("PLATFORM_S3")) || kit::eq(platform, a.global("PLATFORM_GCS"));
    // Only s3, gcs and file are accepted; a caller-given platform such as "hdfs" raises
    // ValueError.
    if (!bucket_platform && !kit::eq(platform, py::str("file")))
        kit::raise(py::handle(PyExc_ValueError)(kit::format("Invalid platform: ", platform)));

    if (bucket_platform) {
        // Resolved by the path's scheme, whatever platform was given.
        py::object bucket = self.attr("get_bucket_name"_id)(path);
        py::object key = self.attr("gen_container_key"_id)(
            bucket, "platform"_a = platform, "location"_a = location, "uri_or_path"_a = path, "env"_a = env);
        // The bucket's container work units are yielded before any folder's.
        py::object &units = f.keep(py::iter(self.attr("create_containers"_id)(
            "dataset_urn"_a = urn, "container_key"_a = key, "name"_a = bucket, "platform"_a = platform,
            "location"_a = location, "env"_a = env, "parent_container_key"_a = py::none())));
        key = py::object();
        while (py::object unit = kit::next_item(units)) co_yield std::move(unit);
        // The key object that the first folder hangs on.
        parent = bucket_key(a, bucket, platform, env);
        // The path inside the bucket, by the helper of the path's own scheme.
        base = kit::truthy(a.global("is_gcs_uri")(path)) ? a.global("get_gcs_bucket_relative_path")(path)
                                                         : a.global("get_bucket_relative_path")(path);
        // Secrets are handled only for bucket platforms and only when they come as a non-empty
        // dict.
        if (PyDict_Check(secrets.ptr()) && kit::len(secrets)) {
            // The items are copied into a list before any create_secret call runs.
            for (py::handle item : py::list(kit::call_method(secrets, "items"_id))) {
                py::object name = item[py::int_(0)];
                try {
                    // Called without a token and without clobber, so an existing secret of the
                    // same value is a no-op.
                    self.attr("create_secret"_id)(name, item[py::int_(1)]);
                } catch (py::error_already_set &e) {
                    // A secret already holding another value is logged and kept; any other error
                    // propagates and ends the generator.
                    if (!e.matches(a.global("SecretExistsError"))) throw;
                    kit::log(logger(a), "warning"_id,
                             kit::format("Passed secret that already exists: ", name, "; not clobbering"));
                }
            }
        }
    }

    py::str base_text(base);
    // A direction of -1 searches from the end, so this finds the last "/".
    Py_ssize_t cut = PyUnicode_FindChar(base_text.ptr(), '/', 0, PyUnicode_GET_LENGTH(base_text.ptr()), -1);
    // -2 is the value FindChar reports on error, with a Python error pending.
    if (cut == -2) throw py::error_already_set();
    // The folders part drops the file name: "raw/sales/f.parquet" gives "raw/sales", and a text
    // with no "/" gives "".
    py::object folders = cut < 0 ? py::str("") : py::str(base_text[py::slice(0, cut, 1)]);
    base = base_text = py::str();
    // With no folder part and no bucket container there is nothing to link the dataset to, so a
    // warning is logged and no work unit is produced.
    if (is_empty_text(folders) && parent.is_none()) {
        logger(a).attr("warning"_id)("Failed to associate Dataset (%s) with container", urn);
        co_return;
    }
    py::object &names = f.keep(py::iter(kit::call_method(folders, "split"_id, py::str("/"))));
    folders = py::object();
    while (py::object name = kit::next_item(names)) {
        py::object abs_path = name;
        // Paths accumulate from the parent: in bucket "b", "raw" becomes "b/raw", then "sales"
        // becomes "b/raw/sales".
        if (!parent.is_none()) {
            py::object prefix = kit::isinstance(parent, a.global("FolderKey"))
                                    ? parent.attr("folder_abs_path")
                                    : parent.attr("bucket_name");
            abs_path = prefix + py::str("/") + name;
        }
        // Called positionally in the order platform, abs_path, env.
        py::object key = self.attr("gen_folder_key"_id)(platform, abs_path, env);
        // The folder's own container, linked to its parent, before anything points at it.
        py::object &units = f.keep(py::iter(
            a.global("gen_containers")("container_key"_a = key, "name"_a = name, "sub_types"_a = py::list(),
                                       "parent_container_key"_a = parent)));
        // Updated before this folder's units are yielded, so the next folder links to it.
        parent = key;
        key = abs_path = name = py::object();
        while (py::object unit = kit::next_item(units)) co_yield std::move(unit);
    }
    // The dataset is linked to the deepest container only after every container above it has been
    // yielded.
    py::object &links = f.keep(py::iter(a.global("add_dataset_to_container")(parent, urn)));
    while (py::object unit = kit::next_item(links)) co_yield std::move(unit);
}

// Removes datasets first, then containers, and logs each failure without stopping.
py::object flush_catalog(kit::Args &a) {
    py::handle self = a["self"];
    kit::log(logger(a), "warning"_id,
             py::str("Flushing entire catalog - this will delete all datasets and containers"));
    // list_datasets() with no arguments uses the default environment of get_datasets, so only that
    // environment's datasets are removed, or every environment's when that default is None.
    for (py::handle record : self.attr("list_datasets"_id)()) {
        py::object urn = record[py::str("urn")];
        kit::try_except(
            [&] {
                // Always a hard delete.
                self.attr("delete_dataset"_id)(urn, "hard"_a = true);
                kit::log(logger(a), "debug"_id, kit::format("Deleted dataset: ", urn));
            },
            [&](const py::error_already_set &e) {
                kit::log(logger(a), "error"_id,
                         kit::format("Failed to delete dataset ", urn, ": ", kit::exc_text(e)));
            });
    }
    // Searches with an empty query and no platform or environment filter, then deletes through the
    // client directly.
    for (py::handle urn : self.attr("get_containers"_id)(py::str(""))) {
        kit::try_except(
            [&] {
                self.attr("client"_id).attr("delete_entity"_id)(urn, "hard"_a = true);
                kit::log(logger(a), "debug"_id, kit::format("Deleted container: ", urn));
            },
            [&](const py::error_already_set &e) {
                kit::log(logger(a), "error"_id,
                         kit::format("Failed to delete container ", urn, ": ", kit::exc_text(e)));
            });
    }
    return py::none();
}

}  // namespace

KIT_MODULE(data_ombrine, m) {
    m.attr("os"_id) = kit::import_module("os");
    m.attr("re"_id) = kit::import_module("re");
    m.attr("logging"_id) = kit::import_module("logging");
    m.attr("requests"_id) = kit::import_module("requests");
    // Names bound as module globals, read later through a.global.
    kit::import_names(m, "brindlex.services.catalog.exceptions", {"SecretExistsError"});
    kit::import_names(m, "brindlex.util.config", {"RuntimeConfig"});
    kit::import_names(m, "brindlex.services.catalog.config", {"settings"});
    kit::import_names(m, "datahub.ingestion.graph.client", {"DataHubGraph", "DatahubClientConfig"});
    kit::import_names(m, "datahub.emitter.mce_builder",
                      {"make_dataset_urn", "make_user_urn", "make_container_urn"});
    kit::import_names(m, "datahub.emitter.mcp", {"MetadataChangeProposalWrapper"});
    kit::import_names(m, "datahub.emitter.rest_emitter", {"DataHubRestEmitter"});
    kit::import_names(m, "datahub.specific.dataset", {"DatasetPatchBuilder"});
    kit::import_names(m, "datahub.ingestion.api.workunit", {"MetadataWorkUnit"});
    kit::import_names(
        m, "datahub.emitter.mcp_builder",
        {"BucketKey", "ContainerKey", "FolderKey", "KeyType", "add_dataset_to_container", "gen_containers"});
    kit::import_names(
        m, "datahub.metadata.schema_classes",
        {"DatasetPropertiesClass", "OwnerClass", "OwnershipClass", "OwnershipTypeClass", "StatusClass"});
    kit::import_names(m, "datahub.ingestion.source.aws.s3_util",
                      {"get_bucket_name", "get_bucket_relative_path", "get_s3_prefix", "is_s3_uri"});
    kit::import_names(m, "datahub.ingestion.source.common.subtypes", {"DatasetContainerSubTypes"});
    kit::import_names(m, "datahub.ingestion.source.gcs.gcs_utils",
                      {"get_gcs_prefix", "is_gcs_uri", "get_gcs_bucket_relative_path"});
    // Resolved once at import; when neither place has the helper, importing this module fails with
    // the gcs_utils ImportError.
    m.attr("get_gcs_bucket_name") = gcs_bucket_name();
    kit::import_names(m, "datahub.ingestion.source.data_lake_common.data_lake_utils", {"ContainerWUCreator"});
    kit::import_names(m, "brindlex.services.catalog.exceptions", {"CatalogException"});

    // add_path_to_dataset compares platforms against these two values.
    m.attr("PLATFORM_S3") = py::str("s3");
    m.attr("PLATFORM_GCS") = py::str("gcs");

    py::object settings = m.attr("settings");
    py::object str_ = kit::str_type(), none = py::none();
    py::object Optional = kit::typing("Optional"), List = kit::typing("List"), Dict = kit::typing("Dict"),
               Any = kit::typing("Any");
    py::object opt_str = Optional[str_], opt_int = Optional[kit::int_type()];
    py::object mapping = Dict[py::make_tuple(str_, Any)];

    // Defaults from the catalog settings, read once now, as a def statement reads them.
    auto text_default = [&](const char *name) { return kit::check_result(settings.attr(name), str_); };
    // Settings are read once at import, so a later change to them does not move these defaults.
    py::object create_env = text_default("datahub_default_env");
    // One list built here serves as the default for every call; create_dataset only iterates it.
    py::object default_owners = py::list();
    default_owners.attr("append")(settings.attr("datahub_default_owner"));
    py::object create_status = text_default("datahub_default_status");

    // Methods and attributes are gathered on the builder and become the class only at the final
    // build().
    kit::ClassBuilder plugin(m, "DataPlugin");
    plugin.doc(kit::block_doc({"Data plugin for interacting with DataHub service."}))
        .method("__init__",
                {P("self"), P("server", opt_str, none), P("token", opt_str, none),
                 P("timeout_sec", opt_int, none),
                 P("retry_status_codes", Optional[List[kit::int_type()]], none),
                 P("retry_max_times", opt_int, none),
                 P("extra_headers", Optional[Dict[py::make_tuple(str_, str_)]], none),
                 P("ca_certificate_path", opt_str, none), P("client_certificate_path", opt_str, none),
                 P("disable_ssl_verification", Optional[kit::bool_type()], py::bool_(false))},
                init)
        .method("secret_exists",
                kit::Signature({P("self"), text("secret_name"), P("bearer_token", opt_str, none)},
                               kit::bool_type()),
                secret_exists)
        .method("get_secret_value",
                kit::Signature({P("self"), text("secret_name"), P("bearer_token", opt_str, none)}, opt_str),
                get_secret_value,
                "Read a secret's value. Not part of the platform's API: for the catalog's own use.")
        .method("create_secret",
                kit::Signature({P("self"), text("secret_name"), text("secret_value"),
                                P("bearer_token", opt_str, none),
                                P("clobber", Optional[kit::bool_type()], py::bool_(false))},
                               none),
                create_secret)
        .method(
            "dataset_urn",
            kit::Signature({P("self"), text("dataset_name"), text("platform"), text("environment")}, str_),
            dataset_urn)
        .method("custom_properties", kit::Signature({P("self"), P("dataset_details", Any)}, mapping),
                custom_properties)
        .method(
            "create_dataset",
            kit::Signature({P("self"), text("dataset_name"), text("platform"),
                            text("environment", create_env), text("description", py::str("")),
                            P("owners", List[str_], default_owners), text("status", create_status),
                            optional_text("location"), P("additional_properties", Optional[mapping], none)},
                           str_),
            create_dataset)
        .method("delete_dataset",
                kit::Signature(
                    {P("self"), text("dataset_urn"), P("hard", kit::bool_type(), py::bool_(false))}, none),
                delete_dataset);
    // The search's environment default is taken as it is: None means every environment.
    py::object search_env = settings.attr("datahub_default_env");
    // Generator methods are attached as attributes, each carrying its own name and DataPlugin
    // qualified name.
    plugin
        .attr("get_datasets",
              kit::generator_function({"get_datasets", "DataPlugin.get_datasets", "", m},
                                      kit::Signature({P("self"), text("query"), P("platform", opt_str, none),
                                                      P("environment", opt_str, search_env),
                                                      P("owners", Optional[List[str_]], none),
                                                      P("container", opt_str, none), kit::star_kwargs()},
                                                     kit::typing("Iterator")[str_]),
                                      get_datasets))
        .method("platform_from_urn", kit::Signature({P("self"), text("urn")}, str_), platform_from_urn)
        .attr("dataset_names", kit::generator_function(
                                   {"dataset_names", "DataPlugin.dataset_names", "", m},
                                   kit::Signature({P("self"), P("datasets", kit::typing("Iterator")[str_])},
                                                  kit::typing("Iterator")[str_]),
                                   dataset_names))
        .method(
            "get_dataset_details",
            kit::Signature({P("self"), P("datasets", kit::typing("Union")[py::make_tuple(str_, List[str_])])},
                           List[mapping]),
            get_dataset_details)
        .method("list_datasets",
                kit::Signature({P("self"), P("platform", opt_str, none), P("environment", opt_str, none),
                                kit::star_args(), kit::star_kwargs()},
                               List[mapping]),
                list_datasets)
        .method("get_containers",
                kit::Signature({P("self"), text("query"), P("platform", opt_str, none),
                                P("environment", opt_str, none), kit::star_args(), kit::star_kwargs()},
                               kit::typing("Iterable")[str_]),
                get_containers)
        .method("get_container_contents", kit::Signature({P("self"), text("container")}, List[str_]),
                get_container_contents)
        .method("get_folder_contents", kit::Signature({P("self"), text("folder")}, List[str_]),
                get_folder_contents);
    // Read apart from create_env, and also fixed from the moment of import.
    py::object add_env = text_default("datahub_default_env");
    py::object add_location = text_default("datahub_default_location");
    // get_bucket_name, gen_container_key and gen_bucket_key are static and take no self, while
    // gen_folder_key is an ordinary method; their env defaults are the literal "PROD", not the
    // setting.
    plugin.staticmethod("get_bucket_name", kit::Signature({text("path")}, str_), get_bucket_name)
        .staticmethod("gen_container_key",
                      kit::Signature({text("bucket_name"), text("platform"), text("location"),
                                      text("uri_or_path"), text("env", py::str("PROD"))},
                                     str_),
                      gen_container_key)
        .method("gen_folder_key",
                kit::Signature({P("self"), text("platform"), text("abs_path"), text("env", py::str("PROD"))},
                               m.attr("FolderKey")),
                gen_folder_key)
        .staticmethod("gen_bucket_key",
                      kit::Signature({text("bucket_name"), text("platform"), text("location"),
                                      text("env", py::str("PROD"))},
                                     str_),
                      gen_bucket_key)
        .attr("add_path_to_dataset",
              kit::generator_function(
                  {"add_path_to_dataset", "DataPlugin.add_path_to_dataset", "", m},
                  kit::Signature({P("self"), text("path"), text("dataset_urn"), optional_text("platform"),
                                  text("env", add_env), text("location", add_location),
                                  P("recursive", kit::bool_type(), py::bool_(false)),
                                  P("secrets", Optional[Dict[py::make_tuple(str_, str_)]], none),
                                  P("extract_parquet_metadata", kit::bool_type(), py::bool_(true)),
                                  kit::star_kwargs()},
                                 kit::typing("Iterator")[m.attr("MetadataWorkUnit")]),
                  add_path_to_dataset))
        .method("create_containers",
                kit::Signature({P("self"), text("container_key"), text("name"), text("platform"),
                                text("location"), text("env"), text("dataset_urn"),
                                P("parent_container_key", Optional[m.attr("ContainerKey")], none)},
                               kit::typing("Iterable")[m.attr("MetadataWorkUnit")]),
                create_containers);
    // The final method is added and build() turns every registration above into the class.
    plugin.method("flush_catalog", kit::Signature({P("self")}, none), flush_catalog).build();
}
