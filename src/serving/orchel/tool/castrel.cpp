// castrel.cpp: tool server deployment, discovery, health and tool template routes under "/tool".
#include "kit/kit.hpp"
#include "kit/offload.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- texts, answers and failures --------------------------------------------------

/// f"{value}": the text itself, else format(value, "").
py::str text_form(py::handle value) {
    PyObject *r = PyObject_Format(value.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

/// "".join(parts), every part a text.
py::str concat(std::initializer_list<py::handle> parts) {
    py::tuple items(parts.size());
    size_t i = 0;
    for (py::handle p : parts) items[i++] = p;
    PyObject *r = PyUnicode_Join(""_id.ptr(), items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str text(const char *s) { return py::str(s); }

void log(const kit::Args &a, py::handle level, py::handle message) {
    kit::call_method(a.global("logger"_id), level, message);
}

/// HTTPException(status_code=..., detail=...), found among the module's globals per call.
py::object http_error(const kit::Args &a, int status, py::handle detail) {
    return a.global("HTTPException"_id)("status_code"_a = status, "detail"_a = detail);
}

/// The catch-all: log `log_prefix` + str(e) at error level and answer 500 with
/// `detail_prefix` + str(e), or str(e) alone when there is no detail prefix.
[[noreturn]] void fail_500(const kit::Args &a, const char *log_prefix, const char *detail_prefix,
                           const py::error_already_set &e) {
    py::str error = kit::exc_text(e);
    log(a, "error"_id, concat({text(log_prefix), error}));
    py::object detail = detail_prefix ? py::object(concat({text(detail_prefix), error})) : error;
    kit::raise_during(http_error(a, 500, detail), e);
}

/// The plain catch-all of the template and catalogue routes: the log text, then str(e) as detail.
[[noreturn]] void fail_500(const kit::Args &a, const char *log_prefix, const py::error_already_set &e) {
    fail_500(a, log_prefix, nullptr, e);
}

/// body() under a catch-all that does not await: fail_500 with the route's texts.
template <class Body>
py::object guarded(const kit::Args &a, const char *log_prefix, const char *detail_prefix, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, log_prefix, detail_prefix, e);
    }
}

/// The deployment 404: str() of a UUID is its canonical lower-case text.
py::object deployment_not_found(const kit::Args &a, py::handle id) {
    return http_error(a, 404, concat({text("Tool deployment "), text_form(id), text(" not found")}));
}

/// set.add(value), raising as the interpreter does for an unhashable value.
void add(py::set &set, py::handle value) {
    if (PySet_Add(set.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

/// `key, value = item`, with the interpreter's messages for the wrong number of values.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kit::raise(PyExc_TypeError,
                       "cannot unpack non-iterable " + kit::type_name(py::type::handle_of(item)) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (int i = 0; i < 3; ++i) {
        py::object next = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()));
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!next) {
            if (i == 2) return {std::move(values[0]), std::move(values[1])};
            kit::raise(PyExc_ValueError,
                       "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        if (i == 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        values[i] = std::move(next);
    }
    return {};  // not reached
}

/// `bool(x == y)` or `bool(x != y)` as the operators give them, errors included.
bool compare(py::handle x, py::handle y, int op) {
    PyObject *r = PyObject_RichCompare(x.ptr(), y.ptr(), op);
    if (!r) throw py::error_already_set();
    return kit::truthy(py::reinterpret_steal<py::object>(r));
}

bool starts_with(py::handle s, py::handle prefix) {
    return kit::truthy(kit::call_method(s, "startswith"_id, prefix));
}

/// name.startswith("tool-") or name.startswith("mcp-")
bool is_tool_or_mcp(py::handle name) {
    return starts_with(name, "tool-"_id) || starts_with(name, "mcp-"_id);
}

/// The answer a failed status look-up gives: nothing available, nothing imported.
py::dict empty_status() {
    py::dict d;
    d["tool_servers_available"] = py::bool_(false);
    d["total_tool_servers"] = py::int_(0);
    d["imported_tool_servers"] = py::int_(0);
    d["missing_tool_servers"] = py::list();
    return d;
}

/// <root>/orchel/default/tools.json with the platform's path join.
py::object tools_file(py::handle os, py::handle get_root) {
    return os.attr("path"_id).attr("join"_id)(get_root(), "orchel", "default", "tools.json");
}

bool exists(py::handle os, py::handle path) {
    return kit::truthy(kit::call_method(os.attr("path"_id), "exists"_id, path));
}

/// `key in container` with the interpreter's errors.
bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

// ---- dependencies ------------------------------------------------------------------

py::object new_tool_service(kit::Args &a) { return a.global("ToolService"_id)(); }
py::object new_tool_template_library(kit::Args &a) { return a.global("ToolTemplateLibrary"_id)(); }
py::object new_template_service(kit::Args &a) { return a.global("TemplateService"_id)(); }

// ---- deployments ---------------------------------------------------------------------

// (request, current_user, tool_service)
kit::Task deploy_tool_server(kit::Args a) {
    py::object deployment;
    try {
        deployment = co_await kit::call_method(a[2], "create_tool_deployment"_id, a[0]);
        log(a, "info"_id, concat({text("User "), text_form(a[1].attr("username"_id)),
                                  text(" deployed Tool server "), text_form(deployment.attr("name"_id))}));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to deploy Tool server: ", "Failed to deploy Tool server: ", e);
    }
    co_return deployment;
}

/// ", ".join(names)
py::str joined(py::handle names) { return py::str(", ").attr("join"_id)(names); }

// (template_name, request, current_user, tool_service, tool_template_library)
kit::Task deploy_from_template(kit::Args a) {
    py::handle template_name = a[0], request = a[1];
    py::object templates = kit::call_method(a[4], "get_prebuilt_templates"_id);
    py::object chosen = py::none();
    for (py::handle t : py::iter(templates)) {
        if (compare(t["name"_id], template_name, Py_EQ)) {
            chosen = py::reinterpret_borrow<py::object>(t);
            break;
        }
    }
    if (!kit::truthy(chosen))
        co_return kit::Raise{http_error(a, 404, concat({text("Template "), template_name, text(" not found")}))};

    py::object required = kit::call_method(chosen, "get"_id, "required_env_vars"_id, py::list());
    if (kit::truthy(required)) {
        py::object env = request.attr("env_vars"_id);
        py::str missing_text("Missing required environment variables: ");
        if (!kit::truthy(env))
            co_return kit::Raise{http_error(a, 400, concat({missing_text, joined(required)}))};
        py::list missing;
        for (py::handle var : py::iter(required))
            if (!contains(env, var) || !kit::truthy(env[var])) missing.append(var);
        if (!missing.empty())
            co_return kit::Raise{http_error(a, 400, concat({missing_text, joined(missing)}))};
    }

    // The body's variables replace the template's defaults whole; they are never merged.
    py::object env_vars = request.attr("env_vars"_id);
    if (!kit::truthy(env_vars)) env_vars = kit::call_method(chosen, "get"_id, "env_defaults"_id, py::dict());
    py::object deploy_request = a.global("CreateToolDeployment"_id)(
        "name"_a = request.attr("name"_id), "template_name"_a = template_name, "env_vars"_a = env_vars);

    py::object deployment;
    try {
        deployment = co_await kit::call_method(a[3], "create_tool_deployment"_id, deploy_request);
        log(a, "info"_id, concat({text("User "), text_form(a[2].attr("username"_id)), text(" deployed "),
                                  template_name, text(" as "), text_form(request.attr("name"_id))}));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to deploy from template: ", "Failed to deploy from template: ", e);
    }
    co_return deployment;
}

// (current_user, tool_service)
kit::Task list_tool_deployments(kit::Args a) {
    co_return guarded(a, "Failed to list Tool deployments: ", "Failed to list deployments: ", [&] {
        return kit::check_result(kit::call_method(a[1], "list_tool_deployments"_id), kit::list_type());
    });
}

// (deployment_id, current_user, tool_service)
kit::Task get_tool_deployment(kit::Args a) {
    py::object deployment = kit::call_method(a[2], "get_tool_deployment"_id, a[0]);
    if (!kit::truthy(deployment)) co_return kit::Raise{deployment_not_found(a, a[0])};
    co_return deployment;
}

// (deployment_id, current_user, tool_service)
kit::Task stop_tool_deployment(kit::Args a) {
    bool stopped = false;
    try {
        stopped = kit::truthy(co_await kit::call_method(a[2], "stop_tool_deployment"_id, a[0]));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to stop tool deployment: ", "Failed to stop deployment: ", e);
    }
    // Its own 404 leaves the handler as it is: neither logged nor turned into a 500.
    if (!stopped) co_return kit::Raise{deployment_not_found(a, a[0])};
    py::dict answer;
    try {
        py::str id = text_form(a[0]);
        log(a, "info"_id, concat({text("User "), text_form(a[1].attr("username"_id)),
                                  text(" stopped tool deployment "), id}));
        answer["message"] = concat({text("Tool deployment "), id, text(" stopped successfully")});
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to stop tool deployment: ", "Failed to stop deployment: ", e);
    }
    co_return answer;
}

// (current_user, tool_service)
kit::Task discover_tool_servers(kit::Args a) {
    co_return guarded(a, "Failed to discover tool servers: ", "Failed to discover servers: ",
                      [&] { return kit::call_method(a[1], "discover_tool_servers"_id); });
}

// (deployment_id, current_user, tool_service)
kit::Task check_tool_health(kit::Args a) {
    py::object health;
    try {
        health = co_await kit::call_method(a[2], "check_tool_health"_id, a[0]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to check tool health: ", "Failed to check health: ", e);
    }
    co_return health;
}

// ---- tool templates --------------------------------------------------------------------

// (current_user, tool_template_library)
kit::Task list_available_templates(kit::Args a) {
    co_return kit::check_result(kit::call_method(a[1], "get_prebuilt_templates"_id), kit::list_type());
}

// (template_service)
kit::Task list_tool_templates(kit::Args a) {
    py::list tool_templates;
    for (py::handle t : py::iter(kit::call_method(a[0], "list_templates"_id)))
        if (starts_with(t.attr("name"_id), "tool-"_id)) tool_templates.append(t);
    py::list listed;
    for (py::handle t : tool_templates) {
        py::object mapping = kit::call_method(t, "dict"_id);
        py::object env = t.attr("env_defaults"_id);
        if (!kit::truthy(env)) env = py::dict();
        // The tool metadata stays in the store; only the listing leaves it out.
        py::dict cleaned;
        for (py::handle item : py::iter(kit::call_method(env, "items"_id))) {
            auto [key, value] = unpack_pair(item);
            if (!starts_with(key, "_tool_"_id)) cleaned[key] = value;
        }
        mapping["env_defaults"_id] = cleaned;
        listed.append(mapping);
    }
    co_return listed;
}

// ---- the orchel tool catalogue -----------------------------------------------------------

// (tool_service)
kit::Task get_tool_orchel_status(kit::Args a) {
    try {
        py::object load_tool_servers = kit::import_from("brindlex.util.orchel", "load_tool_servers");
        py::object TemplateService = kit::import_from("brindlex.serving.orchel.apps.templates", "TemplateService");
        py::object os = kit::import_module("os");

        py::list names;
        try {
            py::object get_root = kit::import_from("brindlex.lib.util", "get_brindlex_root");
            py::object path = tools_file(os, get_root);
            if (!exists(os, path)) co_return empty_status();
            for (py::handle entry : py::iter(load_tool_servers(path)))
                if (contains(entry, "name"_id)) names.append(entry["name"_id]);
        } catch (py::error_already_set &e) {
            kit::rethrow_unless_exception(e);
            log(a, "warning"_id, concat({text("Could not load Tool servers from file: "), kit::exc_text(e)}));
            names = py::list();
        }

        py::set stored;
        for (py::handle t : py::iter(kit::call_method(TemplateService(), "list_templates"_id))) {
            py::object name = t.attr("name"_id);
            if (is_tool_or_mcp(name)) add(stored, name);
        }
        py::list missing;
        for (py::handle name : names)
            if (!contains(stored, name)) missing.append(name);
        py::dict answer;
        answer["tool_servers_available"] = py::bool_(names.size() > 0);
        answer["total_tool_servers"] = py::int_(names.size());
        answer["imported_tool_servers"] = py::int_(stored.size());
        answer["missing_tool_servers"] = missing;
        co_return answer;
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        log(a, "error"_id, concat({text("Error getting Tool orchel status: "), kit::exc_text(e)}));
    }
    co_return empty_status();
}

/// json.dumps(value) with the encoder's default settings.
py::object dumps(py::handle json, py::handle value) { return kit::call_method(json, "dumps"_id, value); }

/// entry.get(key, default)
py::object get(py::handle entry, py::handle key, py::handle default_) {
    return kit::call_method(entry, "get"_id, key, default_);
}

// (current_user, tool_service)
kit::Task import_tool_orchel_servers(kit::Args a) {
    py::dict answer;
    try {
        py::object load_tool_servers = kit::import_from("brindlex.util.orchel", "load_tool_servers");
        const char *records = "brindlex.serving.schemas.templates";
        py::object CreateAppTemplate = kit::import_from(records, "CreateAppTemplate");
        py::object TemplateSource = kit::import_from(records, "TemplateSource");
        py::object TemplateVisibility = kit::import_from(records, "TemplateVisibility");
        py::object RiskTier = kit::import_from(records, "RiskTier");
        py::object TemplateService = kit::import_from("brindlex.serving.orchel.apps.templates", "TemplateService");
        py::object get_root = kit::import_from("brindlex.lib.util", "get_brindlex_root");
        py::object os = kit::import_module("os");
        py::object json = kit::import_module("json");

        py::object path = tools_file(os, get_root);
        if (!exists(os, path)) kit::raise(http_error(a, 404, text("Tool servers file not found")));
        py::object servers = load_tool_servers(path);
        py::object service = TemplateService();
        // Built once: what this import creates is not added, so a repeated name is tried again.
        py::set existing;
        for (py::handle t : py::iter(kit::call_method(service, "list_templates"_id)))
            add(existing, t.attr("name"_id));

        py::list created, errors;
        for (py::handle entry : py::iter(servers)) {
            py::object name = entry["name"_id];
            if (contains(existing, name)) continue;
            try {
                py::object env = get(entry, "env_defaults"_id, py::dict());
                env["_tool_image"_id] = get(entry, "image"_id, ""_id);
                env["_tool_capabilities"_id] = dumps(json, get(entry, "capabilities"_id, py::list()));
                env["_tool_required_env_vars"_id] = dumps(json, get(entry, "required_env_vars"_id, py::list()));
                env["_tool_category"_id] = get(entry, "category"_id, ""_id);
                env["_tool_tags"_id] = dumps(json, get(entry, "tags"_id, py::list()));

                py::dict kw;
                kw["name"_id] = name;
                kw["compose_yml"_id] = entry["compose_yml"_id];
                kw["env_defaults"_id] = env;
                kw["source_type"_id] = TemplateSource(get(entry, "source_type"_id, "brindlex"_id));
                kw["visibility"_id] = TemplateVisibility(get(entry, "visibility"_id, "public"_id));
                kw["risk_tier"_id] = RiskTier(get(entry, "risk_tier"_id, py::int_(1)));
                kw["version"_id] = get(entry, "version"_id, "1.0.0"_id);
                kw["description"_id] = get(entry, "description"_id, ""_id);
                kw["verified"_id] = get(entry, "verified"_id, py::bool_(false));
                kw["validate_containers"_id] = py::bool_(false);
                kw["owner_id"_id] = a[0].attr("id"_id);
                kw["preview_image"_id] = get(entry, "preview_image"_id, py::none());

                created.append(kit::call_method(service, "create_template"_id, CreateAppTemplate(**kw)));
                log(a, "info"_id, concat({text("Imported Tool server: "), text_form(name)}));
            } catch (py::error_already_set &e) {
                kit::rethrow_unless_exception(e);
                py::str error = concat({text("Failed to import "), text_form(name), text(": "), kit::exc_text(e)});
                errors.append(error);
                log(a, "error"_id, error);
            }
        }

        // Built in its key order: the entries are counted before the created records are dumped.
        answer["imported_count"] = py::int_(created.size());
        answer["total_servers"] = py::int_(py::len(servers));
        py::list dumped;
        for (py::handle t : created) dumped.append(kit::call_method(t, "model_dump"_id));
        answer["imported_templates"] = dumped;
        answer["errors"] = errors;
        answer["success"] = py::bool_(errors.empty());
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        if (e.matches(a.global("HTTPException"_id))) throw;
        fail_500(a, "Error importing Tool servers: ", e);
    }
    co_return answer;
}

// ---- remote tool templates ------------------------------------------------------------------

// The remote routes fetch the remote index: their work runs off the request loop.

// (template_service)
py::object remote_tool_status(kit::Args &a) {
    return guarded(a, "Error getting remote tool template status: ", nullptr, [&] {
        py::object remote = a.global("get_remote_template_service"_id)();
        py::object remote_tools = kit::call_method(remote, "get_remote_tools"_id);
        py::object templates = kit::call_method(a[0], "list_templates"_id);
        py::dict local;
        for (py::handle t : py::iter(templates)) {
            if (!kit::has_attr(t, "source_type"_id)) continue;
            if (!compare(t.attr("source_type"_id).attr("name"_id), "BRINDLEX"_id, Py_EQ)) continue;
            py::object name = t.attr("name"_id);
            if (is_tool_or_mcp(name)) local[name] = t;
        }

        py::list new_names, updates;
        for (py::handle entry : py::iter(remote_tools)) {
            py::object name = kit::call_method(entry, "get"_id, "name"_id);
            if (!kit::truthy(name)) continue;
            if (!contains(local, name)) {
                new_names.append(name);
                continue;
            }
            py::object version = get(entry, "version"_id, "1.0.0"_id);
            py::object mine = local[name];
            py::object local_version = mine.attr("version"_id);
            if (compare(version, local_version, Py_NE)) {
                py::dict update;
                update["id"] = py::str(mine.attr("id"_id));
                update["name"] = name;
                update["local_version"] = local_version;
                update["remote_version"] = version;
                updates.append(update);
            }
        }
        py::dict answer;
        answer["new_templates_available"] = py::int_(new_names.size());
        answer["updates_available"] = py::int_(updates.size());
        answer["new_template_names"] = new_names;
        answer["updateable_templates"] = updates;
        answer["cache_status"] = kit::call_method(remote, "get_cache_status"_id);
        return answer;
    });
}

kit::Task get_tool_remote_status(kit::Args a) {
    co_return co_await kit::to_thread(a, "get_tool_remote_status", remote_tool_status);
}

// (current_user, template_service)
py::object import_remote_tools(kit::Args &a) {
    py::object result;
    try {
        result = a[1].attr("import_new_remote_templates"_id)("template_type"_a = "tools",
                                                             "owner_id"_a = a[0].attr("id"_id));
        if (!kit::truthy(result["success"_id]))
            kit::raise(http_error(a, 500, get(result, "error"_id, "Import failed"_id)));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        if (e.matches(a.global("HTTPException"_id))) throw;
        fail_500(a, "Error importing remote tools: ", e);
    }
    return result;
}

kit::Task import_new_remote_tools(kit::Args a) {
    co_return co_await kit::to_thread(a, "import_new_remote_tools", import_remote_tools);
}

// (force_refresh)
kit::Task list_remote_tools(kit::Args a) {
    co_return co_await kit::to_thread(a, "list_remote_tools", [](kit::Args &w) {
        return guarded(w, "Error fetching remote tools: ", nullptr, [&] {
            py::object remote = w.global("get_remote_template_service"_id)();
            if (kit::truthy(w[0])) kit::call_method(remote, "clear_cache"_id, "tools"_id);
            return kit::call_method(remote, "get_remote_tools"_id);
        });
    });
}

// ---- the route table ----------------------------------------------------------------------

struct Route {
    const char *method;  // the router's decorator: "get", "post", "delete"
    const char *path;
    const char *name;
    kit::Signature sig;
    py::object response_model;  // null: registered with the path alone
    kit::AsyncBody body;
    const char *doc;
};

/// Every route in registration order.
std::vector<Route> route_table(py::module_ m) {
    py::object List = m.attr("List"_id), Dict = m.attr("Dict"_id), Any = m.attr("Any"_id);
    py::object Depends = m.attr("Depends"_id), Path = m.attr("Path"_id);
    py::object ToolDeployment = m.attr("ToolDeployment"_id), ToolDiscovery = m.attr("ToolDiscovery"_id),
               ToolHealthCheck = m.attr("ToolHealthCheck"_id);
    py::object str_ = kit::str_type(), bool_ = kit::bool_type();
    py::object deployments = List[ToolDeployment];
    py::object mapping = Dict[py::make_tuple(str_, Any)], mappings = List[mapping];
    using P = kit::Param;

    auto U = [&] { return P("current_user", m.attr("User"_id), Depends(m.attr("get_current_user_dependency"_id))); };
    auto S = [&] { return P("tool_service", m.attr("ToolService"_id), Depends(m.attr("get_tool_service"_id))); };
    auto L = [&] {
        return P("tool_template_library", m.attr("ToolTemplateLibrary"_id),
                 Depends(m.attr("get_tool_template_library"_id)));
    };
    auto T = [&] {
        return P("template_service", m.attr("TemplateService"_id), Depends(m.attr("get_template_service"_id)));
    };
    auto D = [&](const char *description) {
        return P("deployment_id", m.attr("UUID"_id), Path(py::ellipsis(), "description"_a = description));
    };

    std::vector<Route> t;
    t.push_back({"post", "/deploy", "deploy_tool_server",
                 {{P("request", m.attr("CreateToolDeployment"_id)), U(), S()}, ToolDeployment},
                 ToolDeployment, deploy_tool_server,
                 "Deploy a new Tool server from a Docker image.\n\n"
                 "Creates a tool deployment and returns its details, including the generated\n"
                 "public HTTPS address that any tool-compatible client can use.\n\n"
                 "Raises:\n"
                 "    HTTPException: if the deployment fails."});
    t.push_back({"post", "/deploy-template/{template_name}", "deploy_from_template",
                 {{P("template_name", str_).exact(str_), P("request", m.attr("DeployFromTemplateRequest"_id)),
                   U(), S(), L()},
                  ToolDeployment},
                 ToolDeployment, deploy_from_template,
                 "Deploy a Tool server from a pre-built template.\n\n"
                 "A convenience endpoint that looks the template up and deploys it in one request.\n"
                 "The body gives the name of the deployment instance and optional environment\n"
                 "variables, such as API keys.\n\n"
                 "Example:\n"
                 "    POST /tool/deploy-template/tool-websearch\n"
                 "    {\"name\": \"my-search\", \"env_vars\": {\"SEARCH_API_KEY\": \"...\"}}"});
    t.push_back({"get", "/deployments", "list_tool_deployments", {{U(), S()}, deployments}, deployments,
                 list_tool_deployments,
                 "List all Tool deployments.\n\n"
                 "Returns every active tool server deployment with its public address."});
    t.push_back({"get", "/deployment/{deployment_id}", "get_tool_deployment",
                 {{D("UUID of the tool deployment"), U(), S()}, ToolDeployment}, ToolDeployment,
                 get_tool_deployment,
                 "Get details of a specific Tool deployment.\n\n"
                 "Raises:\n"
                 "    HTTPException: if the deployment does not exist."});
    t.push_back({"delete", "/deployment/{deployment_id}", "stop_tool_deployment",
                 {{D("UUID of the tool deployment to stop"), U(), S()}, Dict}, {}, stop_tool_deployment,
                 "Stop and remove a tool deployment.\n\n"
                 "Terminates the tool server's containers, cleans up their resources and answers\n"
                 "a success message.\n\n"
                 "Raises:\n"
                 "    HTTPException: if the deployment does not exist or the stop fails."});
    t.push_back({"get", "/discover", "discover_tool_servers", {{U(), S()}, ToolDiscovery}, ToolDiscovery,
                 discover_tool_servers,
                 "Discover available tool servers and their capabilities.\n\n"
                 "Returns every deployed tool server, with its capabilities where available."});
    t.push_back({"get", "/deployment/{deployment_id}/health", "check_tool_health",
                 {{D("UUID of the tool deployment"), U(), S()}, ToolHealthCheck}, ToolHealthCheck,
                 check_tool_health,
                 "Check the health status of a tool deployment.\n\n"
                 "Checks that the tool server runs and answers the tool protocol."});
    t.push_back({"get", "/templates/available", "list_available_templates",
                 {{U(), L()}, List[Dict]}, {}, list_available_templates,
                 "List available pre-built Tool templates.\n\n"
                 "Returns the templates that can be imported and deployed."});
    t.push_back({"get", "/templates", "list_tool_templates", {{T()}, mappings}, mappings, list_tool_templates,
                 "List tool templates from database (already imported).\n\n"
                 "Returns only the imported templates whose names begin with \"tool-\"."});
    t.push_back({"get", "/orchel/status", "get_tool_orchel_status", {S()}, mapping, get_tool_orchel_status,
                 "Get status of Tool orchel servers - available vs imported."});
    t.push_back({"get", "/remote/status", "get_tool_remote_status", {T()}, mapping, get_tool_remote_status,
                 "Get status of remote tool templates - new available, updates available, etc."});
    t.push_back({"post", "/remote/sync", "import_new_remote_tools", {U(), T()}, {}, import_new_remote_tools,
                 "Import new remote tool templates from the remote template index."});
    t.push_back({"get", "/remote/tools", "list_remote_tools", {P("force_refresh", bool_, py::bool_(false))},
                 mappings, list_remote_tools, "List available remote tool templates."});
    t.push_back({"post", "/orchel/import", "import_tool_orchel_servers", {U(), S()}, {},
                 import_tool_orchel_servers, "Import missing Tool servers from orchel as templates."});
    return t;
}

/// from `module` import each name, bound on `m` under its own name.
void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

}  // namespace

KIT_MODULE(castrel, m) {
    import_names(m, "fastapi", {"APIRouter", "HTTPException", "Depends", "Path"});
    import_names(m, "typing", {"List", "Optional", "Dict", "Any"});
    import_names(m, "uuid", {"UUID"});
    m.attr("logging"_id) = kit::import_module("logging");
    import_names(m, "brindlex.serving.orchel.tool.tool_service", {"ToolService"});
    import_names(m, "brindlex.serving.orchel.tool.schemas.tool",
                 {"CreateToolDeployment", "ToolDeployment", "ToolDiscovery", "ToolHealthCheck",
                  "DeployFromTemplateRequest"});
    import_names(m, "brindlex.serving.orchel.tool.tool_templates", {"ToolTemplateLibrary"});
    import_names(m, "brindlex.serving.orchel.apps.templates", {"TemplateService", "ActiveDeploymentError"});
    import_names(m, "brindlex.serving.orchel.remote_template_service", {"get_remote_template_service"});
    import_names(m, "brindlex.serving.schemas.templates", {"AppTemplate"});
    import_names(m, "brindlex.services.auth.api", {"get_current_user_dependency"});
    import_names(m, "brindlex.services.auth.schemas.auth", {"User"});

    m.attr("logger"_id) = m.attr("logging"_id).attr("getLogger"_id)(m.attr("__name__"_id));
    py::list tags;
    tags.append("Quenwick");
    m.attr("tool_router"_id) = m.attr("APIRouter"_id)("prefix"_a = "/tool", "tags"_a = tags);

    kit::def(m, "get_tool_service", kit::Signature(std::vector<kit::Param>{}, m.attr("ToolService"_id)), new_tool_service,
             "Dependency to get Tool service instance.");
    kit::def(m, "get_tool_template_library", kit::Signature(std::vector<kit::Param>{}, m.attr("ToolTemplateLibrary"_id)),
             new_tool_template_library, "Dependency to get Tool template library instance.");
    kit::def(m, "get_template_service", kit::Signature(std::vector<kit::Param>{}, m.attr("TemplateService"_id)), new_template_service,
             "Dependency to get Template service instance.");

    for (Route &r : route_table(m)) {
        py::object fn = kit::def_async(m, r.name, std::move(r.sig), std::move(r.body), r.doc);
        py::object route = r.response_model ? m.attr("tool_router"_id).attr(r.method)(r.path, "response_model"_a = r.response_model)
                                            : m.attr("tool_router"_id).attr(r.method)(r.path);
        route(fn);
    }
}
