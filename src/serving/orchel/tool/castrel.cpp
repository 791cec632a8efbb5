// castrel.cpp: tool server deployment, discovery, health and tool template routes under "/tool".
#include "kit/kit.hpp"
#include "kit/routes.hpp"

#include "../orchel_shared.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- answers and helpers ------------------------------------------------------------------

/// The deployment 404: a UUID is written in its canonical lower-case text.
py::object deployment_not_found(const kit::Args &a, py::handle id) {
    // The id is formatted into the text as it stands, so the message carries the id's own text
    // form.
    return kit::http_error(a, 404, kit::format("Tool deployment ", id, " not found"));
}

// Calls the object's own startswith method and takes the truth of its answer, so any object with
// that method can be tested.
bool starts_with(py::handle s, py::handle prefix) {
    return kit::truthy(kit::call_method(s, "startswith"_id, prefix));
}

/// name.startswith("tool-") or name.startswith("mcp-")
bool is_tool_or_mcp(py::handle name) { return starts_with(name, "tool-"_id) || starts_with(name, "mcp-"_id); }

using orchel::is_platform;
using orchel::workers;

/// The answer a failed status look-up gives: nothing available, nothing imported.
py::dict empty_status() {
    // Gives the same four keys that tool_orchel_status builds, so the status route answers in one
    // shape whether or not the catalogue could be read.
    py::dict d;
    d["tool_servers_available"] = py::bool_(false);
    d["total_tool_servers"] = py::int_(0);
    d["imported_tool_servers"] = py::int_(0);
    d["missing_tool_servers"] = py::list();
    return d;
}

/// <root>/orchel/default/tools.json with the platform's path join.
py::object tools_file(py::handle os, py::handle get_root) {
    // get_root is called on every use, so the path follows the root as it is at that moment.
    return os.attr("path"_id).attr("join"_id)(get_root(), "orchel", "default", "tools.json");
}

// ---- dependencies ------------------------------------------------------------------

py::object new_tool_service(kit::Args &a) { return a.global("ToolService"_id)(); }
// Each dependency factory looks its class up in the module's globals when called and builds a
// fresh instance per request. KIT_MODULE registers these as the get_* functions that route_table's
// depends entries name.
py::object new_tool_template_library(kit::Args &a) { return a.global("ToolTemplateLibrary"_id)(); }
py::object new_template_service(kit::Args &a) { return a.global("TemplateService"_id)(); }

// ---- deployments ---------------------------------------------------------------------

kit::Task deploy_tool_server(kit::Named<"request", "current_user", "tool_service"> a) {
    // Declared outside the try so the deployment can be returned after the catch.
    py::object deployment;
    try {
        deployment =
            co_await kit::call_method(a["tool_service"_arg], "create_tool_deployment"_id, a["request"_arg]);
        // The log call sits inside the try, so an error raised while logging goes through fail_500
        // just as a failed create does.
        kit::log(a.global("logger"_id), "info"_id,
                 kit::format("User ", a["current_user"_arg].attr("username"_id), " deployed Tool server ",
                             deployment.attr("name"_id)));
    } catch (py::error_already_set &e) {
        kit::fail_500(
            a, {"Failed to deploy Tool server: ", kit::Passes::nothing, "Failed to deploy Tool server: "}, e);
    }
    co_return deployment;
}

// Looks the named template up among the prebuilt ones, checks that its required variables are set
// in the body, and then deploys through the same create_tool_deployment call that /deploy uses.
kit::Task deploy_from_template(
    kit::Named<"template_name", "request", "current_user", "tool_service", "tool_template_library"> a) {
    py::handle template_name = a["template_name"_arg], request = a["request"_arg];
    py::object templates = kit::call_method(a["tool_template_library"_arg], "get_prebuilt_templates"_id);
    py::object chosen = py::none();
    // A linear scan that stops at the first template whose "name" equals the path's name; a later
    // template of the same name is never reached.
    for (py::handle t : py::iter(templates)) {
        if (kit::eq(t["name"_id], template_name)) {
            chosen = py::reinterpret_borrow<py::object>(t);
            break;
        }
    }
    // chosen stays None when no name matched, so an unknown template answers 404 before the body
    // is looked at.
    if (!kit::truthy(chosen))
        co_return kit::Raise{kit::http_error(a, 404, kit::format("Template ", template_name, " not found"))};

    py::object required = kit::get(chosen, "required_env_vars"_id, py::list());
    if (kit::truthy(required)) {
        py::object env = request.attr("env_vars"_id);
        const char *missing_text = "Missing required environment variables: ";
        // With no variables in the body at all, every required name is listed. For example,
        // required ["A", "B"] gives "Missing required environment variables: A, B".
        if (!kit::truthy(env))
            co_return kit::Raise{
                kit::http_error(a, 400, kit::format(missing_text, kit::join(", "_id, required)))};
        py::list missing;
        for (py::handle var : py::iter(required))
            if (!kit::contains(env, var) || !kit::truthy(env[var])) missing.append(var);
        if (!missing.empty())
            co_return kit::Raise{
                kit::http_error(a, 400, kit::format(missing_text, kit::join(", "_id, missing)))};
    }

    // The body's variables replace the template's defaults whole; they are never merged.
    py::object env_vars = request.attr("env_vars"_id);
    // The template's env_defaults apply only when the body's variables are absent or empty. A
    // template without defaults yields an empty dict.
    if (!kit::truthy(env_vars)) env_vars = kit::get(chosen, "env_defaults"_id, py::dict());
    // The deployment record takes the deployment name from the body and the template name from the
    // path.
    py::object deploy_request = a.global("CreateToolDeployment"_id)(
        "name"_a = request.attr("name"_id), "template_name"_a = template_name, "env_vars"_a = env_vars);

    py::object deployment;
    try {
        deployment =
            co_await kit::call_method(a["tool_service"_arg], "create_tool_deployment"_id, deploy_request);
        kit::log(a.global("logger"_id), "info"_id,
                 kit::format("User ", a["current_user"_arg].attr("username"_id), " deployed ", template_name,
                             " as ", request.attr("name"_id)));
    } catch (py::error_already_set &e) {
        kit::fail_500(
            a, {"Failed to deploy from template: ", kit::Passes::nothing, "Failed to deploy from template: "},
            e);
    }
    co_return deployment;
}

using ServiceRoute = kit::Named<"current_user", "tool_service">;
using DeploymentRoute = kit::Named<"deployment_id", "current_user", "tool_service">;

kit::Task list_tool_deployments(ServiceRoute a) {
    // The service's list passes through kit::check_result against the list type inside
    // kit::guarded, so a failure in either step is handled with the same CatchAll messages.
    co_return kit::guarded(
        a, {"Failed to list Tool deployments: ", kit::Passes::nothing, "Failed to list deployments: "}, [&] {
            return kit::check_result(kit::call_method(a["tool_service"_arg], "list_tool_deployments"_id),
                                     kit::list_type());
        });
}

kit::Task get_tool_deployment(DeploymentRoute a) {
    py::handle deployment_id = a["deployment_id"_arg];
    // A false answer from the lookup means there is no such deployment and becomes the 404 below.
    py::object deployment = kit::call_method(a["tool_service"_arg], "get_tool_deployment"_id, deployment_id);
    if (!kit::truthy(deployment)) co_return kit::Raise{deployment_not_found(a, deployment_id)};
    co_return deployment;
}

kit::Task stop_tool_deployment(DeploymentRoute a) {
    // One CatchAll serves both the awaited stop and the guarded answer building below, so failures
    // in either step carry the same messages.
    const kit::CatchAll failed{"Failed to stop tool deployment: ", kit::Passes::nothing,
                               "Failed to stop deployment: "};
    py::handle deployment_id = a["deployment_id"_arg];
    bool stopped = false;
    try {
        // Only the truth of the service's answer is kept: false means nothing was stopped, and
        // that is reported as not found.
        stopped = kit::truthy(
            co_await kit::call_method(a["tool_service"_arg], "stop_tool_deployment"_id, deployment_id));
    } catch (py::error_already_set &e) {
        kit::fail_500(a, failed, e);
    }
    // Its own 404 leaves the handler as it is: neither logged nor turned into a 500.
    if (!stopped) co_return kit::Raise{deployment_not_found(a, deployment_id)};
    co_return kit::guarded(a, failed, [&] {
        // The id is formatted once and used for both the log line and the message.
        py::str id = kit::format(deployment_id);
        kit::log(
            a.global("logger"_id), "info"_id,
            kit::format("User ", a["current_user"_arg].attr("username"_id), " stopped tool deployment ", id));
        py::dict answer;
        answer["message"] = kit::format("Tool deployment ", id, " stopped successfully");
        return answer;
    });
}

kit::Task discover_tool_servers(ServiceRoute a) {
    co_return kit::guarded(
        a, {"Failed to discover tool servers: ", kit::Passes::nothing, "Failed to discover servers: "},
        [&] { return kit::call_method(a["tool_service"_arg], "discover_tool_servers"_id); });
}

kit::Task check_tool_health(DeploymentRoute a) {
    py::object health;
    try {
        // Any Python error from the awaited check goes to fail_500; otherwise the service's answer
        // is returned as it is.
        health =
            co_await kit::call_method(a["tool_service"_arg], "check_tool_health"_id, a["deployment_id"_arg]);
    } catch (py::error_already_set &e) {
        kit::fail_500(a, {"Failed to check tool health: ", kit::Passes::nothing, "Failed to check health: "},
                      e);
    }
    co_return health;
}

// ---- tool templates --------------------------------------------------------------------

kit::Task list_available_templates(kit::Named<"current_user", "tool_template_library"> a) {
    // The check runs without kit::guarded, so an error from the library or from check_result
    // leaves the handler as it was raised.
    co_return kit::check_result(kit::call_method(a["tool_template_library"_arg], "get_prebuilt_templates"_id),
                                kit::list_type());
}

using TemplateList = kit::Named<"template_service">;

// Works in two passes: it keeps templates whose names start with "tool-" whatever their source,
// then turns each one into a dict() mapping without its "_tool_" keys. For example, env_defaults
// {"API_KEY": "", "_tool_image": "img"} is listed as {"API_KEY": ""}.
py::object tool_templates_of(TemplateList &a) {
    py::list tool_templates;
    for (py::handle t : py::iter(kit::call_method(a["template_service"_arg], "list_templates"_id)))
        if (starts_with(t.attr("name"_id), "tool-"_id)) tool_templates.append(t);
    py::list listed;
    for (py::handle t : tool_templates) {
        py::object mapping = kit::call_method(t, "dict"_id);
        py::object env = t.attr("env_defaults"_id);
        // An unset env_defaults becomes an empty dict, so every listed mapping carries a mapping
        // there.
        if (!kit::truthy(env)) env = py::dict();
        // The tool metadata stays in the store; only the listing leaves it out.
        py::dict cleaned;
        for (py::handle item : py::iter(kit::call_method(env, "items"_id))) {
            auto [key, value] = kit::unpack_pair(item);
            if (!starts_with(key, "_tool_"_id)) cleaned[key] = value;
        }
        mapping["env_defaults"_id] = cleaned;
        listed.append(mapping);
    }
    return listed;
}

// Every user reads this listing, and it grows with what users store: built off the request loop.
kit::Task list_tool_templates(TemplateList a) {
    // tool_templates_of runs in the "store" worker pool and its result is awaited; the name string
    // labels that work.
    co_return co_await kit::to_thread(a, "list_tool_templates", tool_templates_of, workers("store"_id));
}

// ---- the orchel tool catalogue -----------------------------------------------------------

/// The names of the catalogue file's servers; None when there is no file.
py::object catalogue_names(const kit::Args &a, py::handle os, py::handle load_tool_servers) {
    // There are three outcomes: None when the file is absent, the list of names when it loads, and
    // an empty list with a warning when reading or parsing raises. The empty list still yields a
    // full status, with zero total servers and the real imported count.
    return kit::try_except(
        [&]() -> py::object {
            py::object get_root = kit::import_from("brindlex.lib.util", "get_brindlex_root");
            py::object path = tools_file(os, get_root);
            if (!kit::truthy(kit::call_method(os.attr("path"_id), "exists"_id, path))) return py::none();
            py::list names;
            for (py::handle entry : py::iter(load_tool_servers(path)))
                if (kit::contains(entry, "name"_id)) names.append(entry["name"_id]);
            return names;
        },
        [&](const py::error_already_set &e) -> py::object {
            kit::log(a.global("logger"_id), "warning"_id,
                     kit::format("Could not load Tool servers from file: ", kit::exc_text(e)));
            return py::list();
        });
}

py::dict tool_orchel_status(const kit::Args &a) {
    // The imports happen on each call, inside the worker, rather than once for the module.
    py::object load_tool_servers = kit::import_from("brindlex.util.orchel", "load_tool_servers");
    py::object TemplateService =
        kit::import_from("brindlex.serving.orchel.apps.templates", "TemplateService");
    py::object os = kit::import_module("os");

    py::object found = catalogue_names(a, os, load_tool_servers);
    // With no catalogue file, the status is empty and the store is never listed.
    if (found.is_none()) return empty_status();
    py::list names = py::reinterpret_borrow<py::list>(found);

    // Imported means stored as the platform's: a user's template of the name is not the catalogue's server.
    py::set stored;
    for (py::handle t : py::iter(kit::call_method(TemplateService(), "list_templates"_id))) {
        if (!is_platform(t)) continue;
        py::object name = t.attr("name"_id);
        // Only "tool-" and "mcp-" names are kept, matching the remote status filter.
        if (is_tool_or_mcp(name)) kit::add(stored, name);
    }
    py::list missing;
    for (py::handle name : names)
        if (!kit::contains(stored, name)) missing.append(name);
    py::dict answer;
    answer["tool_servers_available"] = py::bool_(names.size() > 0);
    answer["total_tool_servers"] = py::int_(names.size());
    // This counts every stored platform tool template, not only those in the catalogue. For
    // example, catalogue ["tool-a"] with stored tool-a and mcp-b gives total 1, imported 2 and
    // missing [].
    answer["imported_tool_servers"] = py::int_(stored.size());
    answer["missing_tool_servers"] = missing;
    return answer;
}

using OrchelStatus = kit::Named<"tool_service">;

py::object orchel_status_or_empty(OrchelStatus &a) {
    // Any Python error while building the status is logged at error level and replaced by
    // empty_status, so this step never turns into an error answer.
    return kit::try_except([&] { return tool_orchel_status(a); },
                           [&](const py::error_already_set &e) {
                               kit::log(a.global("logger"_id), "error"_id,
                                        kit::format("Error getting Tool orchel status: ", kit::exc_text(e)));
                               return empty_status();
                           });
}

// It lists the stored templates: off the request loop.
kit::Task get_tool_orchel_status(OrchelStatus a) {
    // The status work runs in the "store" pool because it lists the stored templates.
    co_return co_await kit::to_thread(a, "get_tool_orchel_status", orchel_status_or_empty,
                                      workers("store"_id));
}

/// json.dumps(value) with the encoder's default settings.
py::object dumps(py::handle json, py::handle value) { return kit::call_method(json, "dumps"_id, value); }

using CatalogueImport = kit::Named<"current_user", "tool_service">;

py::object import_catalogue(CatalogueImport &a) {
    // Every module lookup happens inside the guarded block, so an import failure is handled by the
    // same CatchAll as the import itself.
    return kit::guarded(a, {"Error importing Tool servers: ", kit::Passes::http_errors}, [&] {
        py::object load_tool_servers = kit::import_from("brindlex.util.orchel", "load_tool_servers");
        const char *records = "brindlex.serving.schemas.templates";
        py::object CreateAppTemplate = kit::import_from(records, "CreateAppTemplate");
        py::object TemplateSource = kit::import_from(records, "TemplateSource");
        py::object TemplateVisibility = kit::import_from(records, "TemplateVisibility");
        py::object RiskTier = kit::import_from(records, "RiskTier");
        py::object TemplateService =
            kit::import_from("brindlex.serving.orchel.apps.templates", "TemplateService");
        py::object get_root = kit::import_from("brindlex.lib.util", "get_brindlex_root");
        py::object os = kit::import_module("os");
        py::object json = kit::import_module("json");

        py::object path = tools_file(os, get_root);
        if (!kit::truthy(kit::call_method(os.attr("path"_id), "exists"_id, path)))
            kit::answer(a, 404, py::str("Tool servers file not found"));
        py::object servers = load_tool_servers(path);
        py::object service = TemplateService();
        // Built once: what this import creates is not added, so a repeated name is tried again. The
        // platform's own templates only: a user's template of a catalogue server's name keeps nothing out.
        py::set existing;
        for (py::handle t : py::iter(kit::call_method(service, "list_templates"_id)))
            if (is_platform(t)) kit::add(existing, t.attr("name"_id));

        py::list created, errors;
        for (py::handle entry : py::iter(servers)) {
            py::object name = entry["name"_id];
            // A name already held by a platform template is skipped without an error, so it counts
            // toward total_servers but not toward imported_count.
            if (kit::contains(existing, name)) continue;
            // Each entry gets its own try_except. A failure is logged and collected in errors, and
            // the loop goes on to the next entry.
            kit::try_except(
                [&] {
                    py::object env = kit::get(entry, "env_defaults"_id, py::dict());
                    // Catalogue fields that have no template field are stored as "_tool_" keys in
                    // env_defaults, with lists as JSON text. tool_templates_of strips these keys
                    // again when it lists templates.
                    env["_tool_image"_id] = kit::get(entry, "image"_id, ""_id);
                    env["_tool_capabilities"_id] =
                        dumps(json, kit::get(entry, "capabilities"_id, py::list()));
                    env["_tool_required_env_vars"_id] =
                        dumps(json, kit::get(entry, "required_env_vars"_id, py::list()));
                    env["_tool_category"_id] = kit::get(entry, "category"_id, ""_id);
                    env["_tool_tags"_id] = dumps(json, kit::get(entry, "tags"_id, py::list()));

                    py::dict kw;
                    kw["name"_id] = name;
                    kw["compose_yml"_id] = entry["compose_yml"_id];
                    kw["env_defaults"_id] = env;
                    // With no fields given, the defaults make a public, tier 1, unverified
                    // template at version "1.0.0" under the catalogue's default source.
                    kw["source_type"_id] = TemplateSource(kit::get(entry, "source_type"_id, "brindlex"_id));
                    kw["visibility"_id] = TemplateVisibility(kit::get(entry, "visibility"_id, "public"_id));
                    kw["risk_tier"_id] = RiskTier(kit::get(entry, "risk_tier"_id, py::int_(1)));
                    kw["version"_id] = kit::get(entry, "version"_id, "1.0.0"_id);
                    kw["description"_id] = kit::get(entry, "description"_id, ""_id);
                    kw["verified"_id] = kit::get(entry, "verified"_id, py::bool_(false));
                    kw["validate_containers"_id] = py::bool_(false);
                    // The importing user becomes the owner of each created template.
                    kw["owner_id"_id] = a["current_user"_arg].attr("id"_id);
                    kw["preview_image"_id] = kit::get(entry, "preview_image"_id, py::none());

                    created.append(kit::call_method(service, "create_template"_id, CreateAppTemplate(**kw)));
                    kit::log(a.global("logger"_id), "info"_id, kit::format("Imported Tool server: ", name));
                },
                [&](const py::error_already_set &e) {
                    py::str error = kit::format("Failed to import ", name, ": ", kit::exc_text(e));
                    errors.append(error);
                    kit::log(a.global("logger"_id), "error"_id, error);
                });
        }

        // Built in its key order: the entries are counted before the created records are dumped.
        py::dict answer;
        answer["imported_count"] = py::int_(created.size());
        answer["total_servers"] = py::int_(py::len(servers));
        py::list dumped;
        for (py::handle t : created) dumped.append(kit::call_method(t, "model_dump"_id));
        answer["imported_templates"] = dumped;
        answer["errors"] = errors;
        // Success means only that no entry raised. For example, 5 servers of which 3 already exist
        // and 2 are created gives imported_count 2, total_servers 5 and success true.
        answer["success"] = py::bool_(errors.empty());
        return answer;
    });
}

// It reads the catalogue and writes the store: off the request loop.
kit::Task import_tool_orchel_servers(CatalogueImport a) {
    // The import runs in the "store" pool because it reads the catalogue file and writes
    // templates.
    co_return co_await kit::to_thread(a, "import_tool_orchel_servers", import_catalogue, workers("store"_id));
}

// ---- remote tool templates ------------------------------------------------------------------

// The remote routes fetch the remote index: their work runs off the request loop.

using RemoteStatus = kit::Named<"template_service">;

/// The remote index's tools against the platform's own tool templates ("tool-" and "mcp-" names).
py::object remote_tool_status(RemoteStatus &a) {
    return kit::guarded(a, {"Error getting remote tool template status: "}, [&] {
        // The tool filter restricts the index to "tool-" and "mcp-" platform templates, and
        // false_is_missing is off, so only a template that is entirely absent makes a remote entry
        // new.
        return orchel::remote_status(a.global("get_remote_template_service"_id)(), "get_remote_tools"_id,
                                     a["template_service"_arg], {is_tool_or_mcp, false});
    });
}

kit::Task get_tool_remote_status(RemoteStatus a) {
    // Comparing against the remote index may fetch it, so this work runs in the "remote" pool.
    co_return co_await kit::to_thread(a, "get_tool_remote_status", remote_tool_status, workers("remote"_id));
}

using RemoteSync = kit::Named<"current_user", "template_service">;

py::object import_remote_tools(RemoteSync &a) {
    return kit::guarded(a, {"Error importing remote tools: ", kit::Passes::http_errors}, [&] {
        // The template service does the import itself, given the "tools" type and the calling user
        // as owner; this function only checks its result.
        py::object result = a["template_service"_arg].attr("import_new_remote_templates"_id)(
            "template_type"_a = "tools", "owner_id"_a = a["current_user"_arg].attr("id"_id));
        // A false "success" flag becomes a 500 carrying the result's "error" text, or "Import
        // failed" when there is none.
        if (!kit::truthy(result["success"_id]))
            kit::raise(kit::http_error(a, 500, kit::get(result, "error"_id, "Import failed"_id)));
        return result;
    });
}

kit::Task import_new_remote_tools(RemoteSync a) {
    co_return co_await kit::to_thread(a, "import_new_remote_tools", import_remote_tools,
                                      workers("remote"_id));
}

using RemoteTools = kit::Named<"force_refresh">;

kit::Task list_remote_tools(RemoteTools a) {
    co_return co_await kit::to_thread(
        a, "list_remote_tools",
        [](RemoteTools &w) {
            return kit::guarded(w, {"Error fetching remote tools: "}, [&] {
                py::object remote = w.global("get_remote_template_service"_id)();
                // force_refresh clears the remote service's "tools" cache first, so the list that
                // follows is not served from that cache.
                if (kit::truthy(w["force_refresh"_arg]))
                    kit::call_method(remote, "clear_cache"_id, "tools"_id);
                return kit::call_method(remote, "get_remote_tools"_id);
            });
        },
        workers("remote"_id));
}

// ---- the route table ----------------------------------------------------------------------

/// Every route in registration order.
std::vector<kit::Route> route_table(py::module_ m) {
    // The typing generics and schema classes are read from the module attributes that KIT_MODULE
    // imports, so the module must be filled before this runs.
    py::object List = m.attr("List"_id), Dict = m.attr("Dict"_id), Any = m.attr("Any"_id);
    py::object ToolDeployment = m.attr("ToolDeployment"_id), ToolDiscovery = m.attr("ToolDiscovery"_id),
               ToolHealthCheck = m.attr("ToolHealthCheck"_id);
    py::object str_ = kit::str_type(), bool_ = kit::bool_type();
    py::object deployments = List[ToolDeployment];
    // Dict[str, Any] is the status answer model, and a list of it models the template listings.
    py::object mapping = Dict[py::make_tuple(str_, Any)], mappings = List[mapping];
    using P = kit::Param;

    // Each helper builds a new dependency parameter on every call, so every route gets its own
    // entry.
    auto current_user = [&] {
        return kit::depends("current_user", m.attr("User"_id), m.attr("get_current_user_dependency"_id));
    };
    auto tool_service = [&] {
        return kit::depends("tool_service", m.attr("ToolService"_id), m.attr("get_tool_service"_id));
    };
    auto tool_template_library = [&] {
        return kit::depends("tool_template_library", m.attr("ToolTemplateLibrary"_id),
                            m.attr("get_tool_template_library"_id));
    };
    auto template_service = [&] {
        return kit::depends("template_service", m.attr("TemplateService"_id),
                            m.attr("get_template_service"_id));
    };
    auto deployment_id = [&](const char *description) {
        return kit::path("deployment_id", m.attr("UUID"_id), description);
    };

    std::vector<kit::Route> t;
    // In each route, the parameter list is paired with the handler's return annotation, and
    // response_model sets what the answer is validated against.
    t.push_back(
        {"tool_router",
         "post",
         "/deploy",
         "deploy_tool_server",
         {{P("request", m.attr("CreateToolDeployment"_id)), current_user(), tool_service()}, ToolDeployment},
         kit::response_model(ToolDeployment),
         deploy_tool_server,
         "Deploy a new Tool server from a Docker image.\n\n"
         "Creates a tool deployment and returns its details, including the generated\n"
         "public HTTPS address that any tool-compatible client can use.\n\n"
         "Raises:\n"
         "    HTTPException: if the deployment fails."});
    t.push_back({"tool_router",
                 "post",
                 "/deploy-template/{template_name}",
                 "deploy_from_template",
                 {{P("template_name", str_).exact(str_), P("request", m.attr("DeployFromTemplateRequest"_id)),
                   current_user(), tool_service(), tool_template_library()},
                  ToolDeployment},
                 kit::response_model(ToolDeployment),
                 deploy_from_template,
                 "Deploy a Tool server from a pre-built template.\n\n"
                 "A convenience endpoint that looks the template up and deploys it in one request.\n"
                 "The body gives the name of the deployment instance and optional environment\n"
                 "variables, such as API keys.\n\n"
                 "Example:\n"
                 "    POST /tool/deploy-template/tool-websearch\n"
                 "    {\"name\": \"my-search\", \"env_vars\": {\"SEARCH_API_KEY\": \"...\"}}"});
    t.push_back({"tool_router",
                 "get",
                 "/deployments",
                 "list_tool_deployments",
                 {{current_user(), tool_service()}, deployments},
                 kit::response_model(deployments),
                 list_tool_deployments,
                 "List all Tool deployments.\n\n"
                 "Returns every active tool server deployment with its public address."});
    t.push_back(
        {"tool_router",
         "get",
         "/deployment/{deployment_id}",
         "get_tool_deployment",
         {{deployment_id("UUID of the tool deployment"), current_user(), tool_service()}, ToolDeployment},
         kit::response_model(ToolDeployment),
         get_tool_deployment,
         "Get details of a specific Tool deployment.\n\n"
         "Raises:\n"
         "    HTTPException: if the deployment does not exist."});
    // The stop route returns Dict and sets no response model, so its message dict goes out as it
    // is built.
    t.push_back(
        {"tool_router",
         "delete",
         "/deployment/{deployment_id}",
         "stop_tool_deployment",
         {{deployment_id("UUID of the tool deployment to stop"), current_user(), tool_service()}, Dict},
         {},
         stop_tool_deployment,
         "Stop and remove a tool deployment.\n\n"
         "Terminates the tool server's containers, cleans up their resources and answers\n"
         "a success message.\n\n"
         "Raises:\n"
         "    HTTPException: if the deployment does not exist or the stop fails."});
    t.push_back({"tool_router",
                 "get",
                 "/discover",
                 "discover_tool_servers",
                 {{current_user(), tool_service()}, ToolDiscovery},
                 kit::response_model(ToolDiscovery),
                 discover_tool_servers,
                 "Discover available tool servers and their capabilities.\n\n"
                 "Returns every deployed tool server, with its capabilities where available."});
    t.push_back(
        {"tool_router",
         "get",
         "/deployment/{deployment_id}/health",
         "check_tool_health",
         {{deployment_id("UUID of the tool deployment"), current_user(), tool_service()}, ToolHealthCheck},
         kit::response_model(ToolHealthCheck),
         check_tool_health,
         "Check the health status of a tool deployment.\n\n"
         "Checks that the tool server runs and answers the tool protocol."});
    t.push_back({"tool_router",
                 "get",
                 "/templates/available",
                 "list_available_templates",
                 {{current_user(), tool_template_library()}, List[Dict]},
                 {},
                 list_available_templates,
                 "List available pre-built Tool templates.\n\n"
                 "Returns the templates that can be imported and deployed."});
    t.push_back({"tool_router",
                 "get",
                 "/templates",
                 "list_tool_templates",
                 {{template_service()}, mappings},
                 kit::response_model(mappings),
                 list_tool_templates,
                 "List tool templates from database (already imported).\n\n"
                 "Returns only the imported templates whose names begin with \"tool-\"."});
    // No current_user dependency: the status is built without the caller being known.
    t.push_back({"tool_router",
                 "get",
                 "/orchel/status",
                 "get_tool_orchel_status",
                 {tool_service()},
                 kit::response_model(mapping),
                 get_tool_orchel_status,
                 "Get status of Tool orchel servers - available vs imported."});
    t.push_back({"tool_router",
                 "get",
                 "/remote/status",
                 "get_tool_remote_status",
                 {template_service()},
                 kit::response_model(mapping),
                 get_tool_remote_status,
                 "Get status of remote tool templates - new available, updates available, etc."});
    t.push_back({"tool_router",
                 "post",
                 "/remote/sync",
                 "import_new_remote_tools",
                 {current_user(), template_service()},
                 {},
                 import_new_remote_tools,
                 "Import new remote tool templates from the remote template index."});
    // force_refresh is a boolean query parameter that defaults to false.
    t.push_back({"tool_router",
                 "get",
                 "/remote/tools",
                 "list_remote_tools",
                 {P("force_refresh", bool_, py::bool_(false))},
                 kit::response_model(mappings),
                 list_remote_tools,
                 "List available remote tool templates."});
    t.push_back({"tool_router",
                 "post",
                 "/orchel/import",
                 "import_tool_orchel_servers",
                 {current_user(), tool_service()},
                 {},
                 import_tool_orchel_servers,
                 "Import missing Tool servers from orchel as templates."});
    return t;
}

}  // namespace

KIT_MODULE(castrel, m) {
    // The names imported here are what route_table and the dependency factories later read through
    // m.attr and a.global.
    kit::import_names(m, "fastapi", {"APIRouter", "HTTPException", "Depends", "Path"});
    kit::import_names(m, "typing", {"List", "Optional", "Dict", "Any"});
    kit::import_names(m, "uuid", {"UUID"});
    m.attr("logging"_id) = kit::import_module("logging");
    kit::import_names(m, "brindlex.serving.orchel.tool.tool_service", {"ToolService"});
    kit::import_names(m, "brindlex.serving.orchel.tool.schemas.tool",
                      {"CreateToolDeployment", "ToolDeployment", "ToolDiscovery", "ToolHealthCheck",
                       "DeployFromTemplateRequest"});
    kit::import_names(m, "brindlex.serving.orchel.tool.tool_templates", {"ToolTemplateLibrary"});
    kit::import_names(m, "brindlex.serving.orchel.apps.templates",
                      {"TemplateService", "ActiveDeploymentError"});
    kit::import_names(m, "brindlex.serving.orchel.remote_template_service", {"get_remote_template_service"});
    kit::import_names(m, "brindlex.serving.schemas.templates", {"AppTemplate"});
    kit::import_names(m, "brindlex.services.auth.api", {"get_current_user_dependency"});
    kit::import_names(m, "brindlex.services.auth.schemas.auth", {"User"});

    // The logger is named after this module and is the "logger" global that every handler logs
    // through.
    m.attr("logger"_id) = m.attr("logging"_id).attr("getLogger"_id)(m.attr("__name__"_id));
    py::list tags;
    tags.append("Quenwick");
    // Every route in the table is mounted under the "/tool" prefix of this router.
    m.attr("tool_router"_id) = m.attr("APIRouter"_id)("prefix"_a = "/tool", "tags"_a = tags);

    kit::def(m, "get_tool_service", kit::Signature(std::vector<kit::Param>{}, m.attr("ToolService"_id)),
             new_tool_service, "Dependency to get Tool service instance.");
    kit::def(m, "get_tool_template_library",
             kit::Signature(std::vector<kit::Param>{}, m.attr("ToolTemplateLibrary"_id)),
             new_tool_template_library, "Dependency to get Tool template library instance.");
    kit::def(m, "get_template_service",
             kit::Signature(std::vector<kit::Param>{}, m.attr("TemplateService"_id)), new_template_service,
             "Dependency to get Template service instance.");

    // Routes are added last, because route_table reads tool_router and the get_* dependency
    // functions defined above.
    kit::add_routes(m, route_table(m));
}
