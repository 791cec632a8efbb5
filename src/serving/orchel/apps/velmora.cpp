// velmora.cpp: app deployment, instance and template routes; orchel catalogue, remote index, images.
#include "kit/kit.hpp"
#include "kit/routes.hpp"
#include "kit/unpack.hpp"

#include "../orchel_shared.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

/// The 404 answer f"{what}{id} not found": a UUID is written in its canonical lower-case text.
py::object not_found(const kit::Args &a, const char *what, py::handle id) {
    // Callers pass `what` with its trailing space, so "Deployment " and an id give "Deployment
    // <id> not found". The 404 is returned to the caller to raise, not raised here.
    return kit::http_error(a, 404, kit::format(what, id, " not found"));
}

using orchel::is_platform;
using orchel::workers;

/// [x for x in items if not x.name.startswith("tool-")]
py::list without_tools(py::handle items) {
    // Keeps the surviving items in their original order. Every item must have a `name` whose
    // `startswith` accepts a str; an item without one raises out of the loop instead of being kept
    // or dropped.
    py::list kept;
    for (py::handle item : py::iter(items))
        if (!kit::truthy(kit::call_method(item.attr("name"_id), "startswith"_id, "tool-"_id)))
            kept.append(item);
    return kept;
}

// ---- deployments --------------------------------------------------------------

kit::Task deploy_app(kit::Named<"create_app_request"> a) {
    py::object created;
    try {
        // The service's `create_deployment` result is awaited here, unlike the `get_*` calls
        // below, which are used directly. Any Python error from the call or the await goes to
        // `kit::fail_500` with the "Failed to deploy app: " prefix.
        created = co_await kit::call_method(a.global("app_service"_id), "create_deployment"_id,
                                            a["create_app_request"_arg]);
    } catch (py::error_already_set &e) {
        kit::fail_500(a, {"Failed to deploy app: "}, e);
    }
    co_return created;
}

// Every user reads this listing, and it grows with what users store: built off the request loop.
kit::Task list_deployments(kit::Named<> a) {
    // The listing is built in a worker from the "store" pool. The worker gets its own `Named`
    // (`w`), and every global is read through it rather than through `a`. Errors inside are
    // wrapped by `kit::guarded` with the "Failed to list deployments: " prefix.
    co_return co_await kit::to_thread(
        a, "list_deployments",
        [](kit::Named<> &w) {
            return kit::guarded(w, {"Failed to list deployments: "}, [&] {
                return without_tools(kit::call_method(w.global("app_service"_id), "list_deployments"_id));
            });
        },
        workers("store"_id));
}

kit::Task get_deployment(kit::Named<"deployment_id"> a) {
    py::handle deployment_id = a["deployment_id"_arg];
    // `get_deployment` is called synchronously on the request loop. Only a `None` result counts as
    // absent, so other falsy values are returned as they are.
    py::object deployment = kit::call_method(a.global("app_service"_id), "get_deployment"_id, deployment_id);
    if (deployment.is_none()) co_return kit::Raise{not_found(a, "Deployment ", deployment_id)};
    co_return deployment;
}

kit::Task stop_deployment(kit::Named<"deployment_id"> a) {
    // Stopping is awaited like deploying. A falsy result such as False or None becomes a 500 with
    // a fixed text. Otherwise the route answers the literal True, not the service's own value.
    py::object stopped =
        co_await kit::call_method(a.global("app_service"_id), "stop_deployment"_id, a["deployment_id"_arg]);
    if (!kit::truthy(stopped))
        co_return kit::Raise{kit::http_error(a, 500, py::str("Failed to stop deployment"))};
    co_return py::bool_(true);
}

kit::Task get_deployment_status(kit::Named<"deployment_id"> a) {
    py::handle deployment_id = a["deployment_id"_arg];
    py::object deployment = kit::call_method(a.global("app_service"_id), "get_deployment"_id, deployment_id);
    if (deployment.is_none()) co_return kit::Raise{not_found(a, "Deployment ", deployment_id)};
    // The status attribute must be a str, matching the route's str response model.
    // `kit::check_result` is given the str type to test against.
    co_return kit::check_result(deployment.attr("status"_id), kit::str_type());
}

// ---- instances ------------------------------------------------------------------

kit::Task list_instances(kit::Named<"deployment_id"> a) {
    // Runs on the request loop, not in a worker. The route declares `deployment_id` as an optional
    // query parameter defaulting to None, and None is passed on to the service as is. Whatever
    // comes back is checked to be a list before it is answered.
    co_return kit::guarded(a, {"Failed to list instances: "}, [&] {
        return kit::check_result(
            kit::call_method(a.global("app_service"_id), "list_instances"_id, a["deployment_id"_arg]),
            kit::list_type());
    });
}

kit::Task get_instance(kit::Named<"instance_id"> a) {
    py::handle instance_id = a["instance_id"_arg];
    py::object instance = kit::call_method(a.global("app_service"_id), "get_instance"_id, instance_id);
    if (instance.is_none()) co_return kit::Raise{not_found(a, "Instance ", instance_id)};
    co_return instance;
}

// ---- app templates ----------------------------------------------------------

using CreateTemplate = kit::Named<"req", "current_user">;

// Runs inside a worker thread. The owner is always the authenticated caller: any `owner_id` the
// client put in the request body is overwritten before the service sees it.
py::object create_from(CreateTemplate &a) {
    py::object created;
    try {
        a["req"_arg].attr("owner_id"_id) = a["current_user"_arg].attr("id"_id);
        created = kit::call_method(a.global("template_service"_id), "create_template"_id, a["req"_arg]);
    } catch (py::error_already_set &e) {
        // Only ValueError from the assignment or the service becomes a 400 carrying the
        // exception's text, raised with the original error as its context. Every other Python
        // error leaves `create_from` unchanged, to be handled by `kit::to_thread`.
        if (!e.matches(PyExc_ValueError)) throw;
        kit::raise_during(kit::http_error(a, 400, kit::exc_text(e)), e);
    }
    return created;
}

// Reading the compose document and writing the store: off the request loop.
kit::Task create_app_template(CreateTemplate a) {
    // `create_from` is handed to the "store" worker pool as a plain function taking the route's
    // `Named` by reference.
    co_return co_await kit::to_thread(a, "create_app_template", create_from, workers("store"_id));
}

// Every user reads this listing, and it grows with what users store: built off the request loop.
kit::Task list_app_templates(kit::Named<> a) {
    co_return co_await kit::to_thread(
        a, "list_app_templates",
        [](kit::Named<> &w) {
            // Unlike the deployment listing, no `kit::guarded` wraps this call, so a service error
            // leaves the worker unprefixed.
            return without_tools(kit::call_method(w.global("template_service"_id), "list_templates"_id));
        },
        workers("store"_id));
}

kit::Task get_app_template(kit::Named<"template_id"> a) {
    py::object tmpl =
        kit::call_method(a.global("template_service"_id), "get_template"_id, a["template_id"_arg]);
    // A truth test rather than a `None` test, so any falsy result answers 404. The text is fixed
    // and does not name the id.
    if (!kit::truthy(tmpl)) co_return kit::Raise{kit::http_error(a, 404, py::str("Template not found"))};
    co_return tmpl;
}

/// The except clauses shared by update and delete, in their order:
/// ActiveDeploymentError -> 409 {"error": str(e), "active_deployments": ...},
/// HTTPException passes, anything else -> 500.
[[noreturn]] void template_change_failed(const kit::Args &a, const char *prefix,
                                         const py::error_already_set &e) {
    // Checked first, so an ActiveDeploymentError answers 409 even though it is also a Python
    // error. The detail is a dict, so the client receives structured JSON, not a string.
    if (e.matches(a.global("ActiveDeploymentError"_id))) {
        py::dict detail;
        detail["error"] = kit::exc_text(e);
        // Read from the raised exception instance (`e.value()`), not from its type.
        detail["active_deployments"] = e.value().attr("active_deployments"_id);
        kit::raise_during(kit::http_error(a, 409, detail), e);
    }
    // With `Passes::http_errors`, an HTTP error raised inside the `try` passes through unchanged,
    // which is how the 400 below reaches the client. Any other error becomes a 500 with `prefix`.
    kit::fail_500(a, {prefix, kit::Passes::http_errors}, e);
}

using TemplateRoute = kit::Named<"template_id">;

py::object update_from_remote(TemplateRoute &a) {
    py::object result;
    try {
        result =
            kit::call_method(a.global("template_service"_id), "update_template"_id, a["template_id"_arg]);
        // Item access requires the result to hold "success". A result without it raises a Python
        // KeyError, which the catch below treats like any other failure.
        if (!kit::truthy(result["success"]))
            kit::raise(kit::http_error(a, 400, kit::get(result, "error"_id, py::str("Update failed"))));
    } catch (py::error_already_set &e) {
        template_change_failed(a, "Error updating template: ", e);
    }
    return result;
}

// The update reads the remote index: off the request loop.
kit::Task update_template(TemplateRoute a) {
    // Uses the "remote" pool, not "store", because the update fetches from the remote index.
    co_return co_await kit::to_thread(a, "update_template", update_from_remote, workers("remote"_id));
}

// Runs on the request loop. The service's result dict is returned as the answer when "success" is
// truthy.
kit::Task delete_app_template(TemplateRoute a) {
    py::object result;
    try {
        result =
            kit::call_method(a.global("template_service"_id), "delete_template"_id, a["template_id"_arg]);
        if (!kit::truthy(result["success"])) {
            // The status comes from the service's error text. For example, "Template x Not Found"
            // lowers to contain "not found" and answers 404, while "in use" answers 400. A missing
            // "error" lowers "" and so answers 400.
            py::object lowered = kit::call_method(kit::get(result, "error"_id, py::str("")), "lower"_id);
            bool found = kit::contains(lowered, py::str("not found"));
            // A failure without "error" still answers 400 with a text of its own,
            // instead of a KeyError turned into 500.
            kit::raise(kit::http_error(a, found ? 404 : 400,
                                       kit::get(result, "error"_id, py::str("Delete failed"))));
        }
    } catch (py::error_already_set &e) {
        template_change_failed(a, "Error deleting template: ", e);
    }
    co_return result;
}

kit::Task list_brindlex_app_orchel(kit::Named<> a) {
    // Passed straight through on the request loop. There is no error mapping, so a service error
    // leaves the handler as is.
    co_return kit::call_method(a.global("template_service"_id), "list_brindlex_app_orchel"_id);
}

// ---- the orchel catalogue ------------------------------------------------------

py::dict orchel_status(const kit::Args &a) {
    // Both helpers are imported on every call, not once per module.
    py::object is_orchel_available = kit::import_from("brindlex.util.orchel", "is_orchel_available");
    py::object get_orchel_app_names = kit::import_from("brindlex.util.orchel", "get_orchel_app_names");
    py::dict status;
    py::list missing;
    // The unavailable answer carries the same five keys as the available one, all zero or empty,
    // so clients can read both shapes alike.
    if (!kit::truthy(is_orchel_available())) {
        status["orchel_apps_available"] = false;
        status["total_orchel_apps"] = 0;
        status["imported_apps"] = 0;
        status["missing_apps"] = missing;
        status["missing_count"] = 0;
        return status;
    }
    py::object names = get_orchel_app_names();
    // Imported means stored as the platform's: a user's template of the name is not the catalogue's app.
    py::set stored;
    // Only templates for which `is_platform` holds go into `stored`, by name.
    for (py::handle t : py::iter(kit::call_method(a.global("template_service"_id), "list_templates"_id)))
        if (is_platform(t)) kit::add(stored, t.attr("name"_id));
    // `missing` keeps catalogue order. For example, names ["a", "b", "c"] with "a" stored give
    // missing ["b", "c"], total 3, imported 1. A name listed twice counts twice in both `total`
    // and `missing`.
    for (py::handle name : py::iter(names))
        if (!kit::contains(stored, name)) missing.append(name);
    Py_ssize_t total = py::len(names), absent = py::len(missing);
    status["orchel_apps_available"] = true;
    status["total_orchel_apps"] = total;
    status["imported_apps"] = total - absent;
    status["missing_apps"] = missing;
    status["missing_count"] = absent;
    return status;
}

// It lists the stored templates: off the request loop.
kit::Task get_orchel_status(kit::Named<> a) {
    co_return co_await kit::to_thread(
        a, "get_orchel_status",
        [](kit::Named<> &w) {
            // `orchel_status` runs wholly inside the "store" worker. Any error is wrapped with the
            // "Error getting orchel status: " prefix.
            return kit::guarded(w, {"Error getting orchel status: "}, [&] { return orchel_status(w); });
        },
        workers("store"_id));
}

/// One failure of the import: kept in the answer and logged at error level.
void import_failed(const kit::Args &a, py::list &errors, const char *prefix, py::handle name,
                   const py::error_already_set &e) {
    // For example "Failed to import web: <exception text>". The same text goes to both the
    // answer's error list and the log.
    py::str message = kit::format(prefix, name, ": ", kit::exc_text(e));
    errors.append(message);
    kit::log(a.global("logger"_id), "error"_id, message);
}

/// A stored catalogue app whose preview image changed: the new one is written
/// straight into its row, in a session of its own.
void refresh_preview_image(const kit::Args &a, py::handle entry, py::handle stored, py::handle name,
                           py::list &updated, py::list &errors) {
    py::object preview = kit::get(entry, "preview_image"_id);
    // Nothing happens when the catalogue entry has no truthy preview image, or when it equals the
    // one already stored.
    if (!kit::truthy(preview) || !kit::ne(preview, stored.attr("preview_image"_id))) return;
    kit::try_except(
        [&] {
            py::object DatabaseManager = kit::import_from("brindlex.db.engine", "DatabaseManager");
            py::object DBAppTemplate = kit::import_from("brindlex.serving.models.models", "DBAppTemplate");
            py::object settings = kit::import_from("brindlex.serving.config", "settings");
            // Called only for its side effect of setting up the "main" database with the
            // configured URL; its return value is unused. `get_session` then gives a factory, and
            // each call of it opens a session used as a context manager.
            kit::call_method(DatabaseManager, "get_instance"_id, "main"_id, settings.attr("database_url"_id));
            py::object session_factory = kit::call_method(DatabaseManager, "get_session"_id, "main"_id);
            kit::with_context(session_factory(), [&](py::handle session) {
                py::object row = kit::call_method(session, "get"_id, DBAppTemplate, stored.attr("id"_id));
                // The row can be gone if it was deleted after the listing. Such an app is then
                // counted neither as updated nor as an error.
                if (!kit::truthy(row)) return;
                row.attr("preview_image"_id) = preview;
                // The commit comes before the name is recorded, so `updated` names only committed
                // changes. A failure anywhere in the session goes to `errors` instead.
                kit::call_method(session, "commit"_id);
                updated.append(name);
                kit::log(a.global("logger"_id), "info"_id,
                         kit::format("Updated preview_image for existing template: ", name));
            });
        },
        [&](const py::error_already_set &e) {
            import_failed(a, errors, "Failed to update preview_image for ", name, e);
        });
}

/// The template records of the import, imported anew on every request.
struct TemplateRecords {
    // Looked up once per import request and shared by every `import_new_app` call of that request.
    py::object CreateAppTemplate, TemplateSource, TemplateVisibility, RiskTier;
};

using CatalogueImport = kit::Named<"current_user">;

/// A catalogue app that no stored template has yet: created, owned by the caller.
void import_new_app(const CatalogueImport &a, const TemplateRecords &r, py::handle entry, py::handle name,
                    py::list &created, py::list &errors) {
    kit::try_except(
        [&] {
            // A tier out of range (or not a whole number) falls back to the guided tier.
            py::object tier = kit::get(entry, "risk_tier"_id, py::int_(0));
            // Examples: a missing tier reads 0 and gives `RiskTier(0)`; 2 gives `RiskTier(2)`; 3,
            // -1 or the string "1" give `RiskTier.guided`. Booleans pass `PyLong_Check` since bool
            // is an int subtype.
            py::int_ lowest(0), highest(2);
            if (PyLong_Check(tier.ptr()) && kit::compare(lowest, tier, Py_LE) &&
                kit::compare(tier, highest, Py_LE))
                tier = r.RiskTier(tier);
            else
                tier = r.RiskTier.attr("guided"_id);
            py::dict fields;
            fields["name"] = name;
            // `compose_yml` is read with item access, so it is required. An entry without it
            // raises, and the app lands in `errors` rather than `created`.
            fields["compose_yml"] = entry["compose_yml"_id];
            py::object env = kit::get(entry, "env_defaults"_id);
            // A missing, None or empty `env_defaults` becomes a fresh empty dict.
            fields["env_defaults"] = kit::truthy(env) ? env : py::dict();
            fields["source_type"] = r.TemplateSource.attr("brindlex"_id);
            fields["visibility"] = r.TemplateVisibility.attr("public"_id);
            fields["risk_tier"] = tier;
            fields["version"] = kit::get(entry, "version"_id, py::str("1.0.0"));
            fields["validate_containers"] = kit::get(entry, "validate_containers"_id, py::bool_(false));
            fields["owner_id"] = a["current_user"_arg].attr("id"_id);
            fields["preview_image"] = kit::get(entry, "preview_image"_id);
            // These keys are read with `kit::get` and no default, whatever that yields for a
            // missing key.
            for (const char *key : {"description", "category", "tags", "author", "license", "homepage",
                                    "image", "capabilities", "required_env_vars"})
                fields[key] = kit::get(entry, py::str(key));
            fields["preferred_model_type"] = kit::get(entry, "preferred_model_type"_id, py::str("any"));
            fields["fail_if_model_type_unavailable"] =
                kit::get(entry, "fail_if_model_type_unavailable"_id, py::bool_(false));
            fields["preferred_model_name"] = kit::get(entry, "preferred_model_name"_id);
            fields["fail_if_model_name_unavailable"] =
                kit::get(entry, "fail_if_model_name_unavailable"_id, py::bool_(false));
            // The fields go in as keyword arguments. A validation error of `CreateAppTemplate` is
            // caught by the `try_except` handler like a service error, and the app is logged as
            // failed.
            py::object request = r.CreateAppTemplate(**fields);
            // Each created template object is kept, to be dumped in the summary.
            created.append(kit::call_method(a.global("template_service"_id), "create_template"_id, request));
            kit::log(a.global("logger"_id), "info"_id, kit::format("Imported orchel app: ", name));
        },
        [&](const py::error_already_set &e) { import_failed(a, errors, "Failed to import ", name, e); });
}

py::dict import_catalogue(const CatalogueImport &a) {
    py::object get_orchel_apps_path = kit::import_from("brindlex.util.orchel", "get_orchel_apps_path");
    py::object load_orchel_apps = kit::import_from("brindlex.util.orchel", "load_orchel_apps");
    const char *records = "brindlex.serving.schemas.templates";
    TemplateRecords r{kit::import_from(records, "CreateAppTemplate"),
                      kit::import_from(records, "TemplateSource"),
                      kit::import_from(records, "TemplateVisibility"), kit::import_from(records, "RiskTier")};
    py::object os = kit::import_module("os");

    // The path must exist before loading. Otherwise the request ends with a 404 "Orchel apps file
    // not found" and nothing is imported.
    py::object path = get_orchel_apps_path();
    if (!kit::truthy(os.attr("path"_id).attr("exists"_id)(path)))
        kit::answer(a, 404, py::str("Orchel apps file not found"));
    py::object apps = load_orchel_apps(path);
    // The platform's own templates only: a user's template of a catalogue app's name neither keeps the
    // app out nor has the catalogue's preview image written into it.
    py::dict existing_by_name;
    // If two platform templates share a name, the later one in the listing wins.
    for (py::handle t : py::iter(kit::call_method(a.global("template_service"_id), "list_templates"_id)))
        if (is_platform(t)) existing_by_name[t.attr("name"_id)] = t;

    py::list created, updated, errors;
    for (py::handle entry : py::iter(apps)) {
        py::object name = entry["name"_id];
        // Looked up once; the index is not refreshed while the catalogue is worked through.
        PyObject *stored = PyDict_GetItemWithError(existing_by_name.ptr(), name.ptr());
        if (stored)
            refresh_preview_image(a, entry, py::handle(stored), name, updated, errors);
        else if (PyErr_Occurred())
            throw py::error_already_set();
        else
            import_new_app(a, r, entry, name, created, errors);
    }

    py::dict summary;
    // `total_apps` counts catalogue entries, so `imported + updated` can be smaller when entries
    // are unchanged or failed. `success` is true only when `errors` is empty.
    summary["imported_count"] = py::len(created);
    summary["updated_count"] = py::len(updated);
    summary["total_apps"] = py::len(apps);
    py::list dumped;
    // The created templates are turned into plain data with `model_dump`. `updated_templates`
    // holds names only.
    for (py::handle t : created) dumped.append(kit::call_method(t, "model_dump"_id));
    summary["imported_templates"] = dumped;
    summary["updated_templates"] = updated;
    summary["errors"] = errors;
    summary["success"] = py::len(errors) == 0;
    return summary;
}

// It reads the catalogue and writes the store: off the request loop.
kit::Task import_orchel_apps(CatalogueImport a) {
    co_return co_await kit::to_thread(
        a, "import_orchel_apps",
        [](CatalogueImport &w) {
            // The whole import, from file check to summary, runs in one "store" worker call.
            return kit::guarded(w, {"Error importing orchel apps: "}, [&] { return import_catalogue(w); });
        },
        workers("store"_id));
}

// ---- the remote template index ------------------------------------------------------

// The remote index routes fetch the index: their work runs off the request loop.

kit::Task get_remote_sync_status(kit::Named<> a) {
    co_return co_await kit::to_thread(
        a, "get_remote_sync_status",
        [](kit::Named<> &w) {
            return kit::guarded(w, {"Error getting remote sync status: "}, [&] {
                // The sync status comes from `app_service`, not from `template_service`.
                return kit::call_method(w.global("app_service"_id), "get_sync_status"_id);
            });
        },
        workers("remote"_id));
}

using RemoteSync = kit::Named<"current_user">;

py::object import_remote_apps(RemoteSync &a) {
    // `Passes::http_errors` lets the 500 built below reach the client with the service's own text,
    // instead of being re-wrapped with this prefix.
    return kit::guarded(a, {"Error importing remote apps: ", kit::Passes::http_errors}, [&] {
        py::object result =
            a.global("template_service"_id)
                .attr("import_new_remote_templates"_id)("template_type"_a = "apps",
                                                        "owner_id"_a = a["current_user"_arg].attr("id"_id));
        // Item access requires "success" in the result. The service's "error" text, or "Import
        // failed", becomes a 500.
        if (!kit::truthy(result["success"_id]))
            kit::raise(kit::http_error(a, 500, kit::get(result, "error"_id, py::str("Import failed"))));
        return result;
    });
}

kit::Task import_new_remote_apps(RemoteSync a) {
    // `import_remote_apps` runs in the "remote" pool and holds the worker for the whole import.
    co_return co_await kit::to_thread(a, "import_new_remote_apps", import_remote_apps, workers("remote"_id));
}

/// The remote index's apps against every template of the platform's own; a template that is false
/// by the truth test counts as none stored.
py::dict remote_template_status(const kit::Args &a) {
    // `get_remote_template_service` is called anew on every request, in the worker thread.
    return orchel::remote_status(a.global("get_remote_template_service"_id)(), "get_remote_apps"_id,
                                 a.global("template_service"_id), {nullptr, true});
}

kit::Task get_remote_template_status(kit::Named<> a) {
    co_return co_await kit::to_thread(
        a, "get_remote_template_status",
        [](kit::Named<> &w) {
            return kit::guarded(w, {"Error getting remote template status: "},
                                [&] { return remote_template_status(w); });
        },
        workers("remote"_id));
}

using RemoteApps = kit::Named<"force_refresh">;

kit::Task list_remote_apps(RemoteApps a) {
    co_return co_await kit::to_thread(
        a, "list_remote_apps",
        [](RemoteApps &w) {
            return kit::guarded(w, {"Error fetching remote apps: "}, [&] {
                py::object remote = w.global("get_remote_template_service"_id)();
                // The cache clearing and the fetch run in the same worker call, in that order.
                // When `force_refresh` is false, only the fetch runs.
                if (kit::truthy(w["force_refresh"_arg]))
                    kit::call_method(remote, "clear_cache"_id, "apps"_id);
                return kit::call_method(remote, "get_remote_apps"_id);
            });
        },
        workers("remote"_id));
}

// ---- container images ------------------------------------------------------------

/// The image of each service of the template's compose document, in document order.
py::list template_images(const TemplateRoute &a) {
    py::object tmpl =
        kit::call_method(a.global("template_service"_id), "get_template"_id, a["template_id"_arg]);
    if (!kit::truthy(tmpl)) kit::answer(a, 404, py::str("Template not found"));
    py::object yaml = kit::import_module("yaml");
    // Parsed with `yaml.safe_load`. A document without "services" gives an empty dict and so no
    // images. For example, services {web: {image: "nginx:1"}, db: {build: "."}} yield ["nginx:1"].
    py::object compose = kit::call_method(yaml, "safe_load"_id, tmpl.attr("compose_yml"_id));
    py::object services = kit::get(compose, "services"_id, py::dict());
    py::list images;
    // for _, service in services.items()
    for (py::handle item : py::iter(kit::call_method(services, "items"_id))) {
        // Each item is a (name, service) pair; only the service mapping is used. A service without
        // an "image" key, such as a build-only one, adds nothing.
        py::object service = kit::unpack<2>(item)[1];
        if (kit::contains(service, "image"_id)) images.append(service["image"_id]);
    }
    return images;
}

/// The serving settings (brindlex.serving.config), read at each use.
py::object serving_settings() { return kit::import_from("brindlex.serving.config", "settings"); }

/// The longest text a stored record may hold, and so the longest image reference worth a docker call.
Py_ssize_t text_limit() { return serving_settings().attr("max_text_chars"_id).cast<Py_ssize_t>(); }

// Covers C0 controls (0x00–0x1F), DEL (0x7F) and the C1 range up to 0x9F. For example, tab and
// U+0085 count, while U+00A0 does not.
bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

/// Whether a reference is never handed to the Docker client: one that it would read as an option,
/// that holds a control character (a NUL cannot even be handed to a program) or that is longer
/// than any stored text.
bool unfit_for_docker(py::handle image, Py_ssize_t max_chars) {
    // For a str, the length is counted in code points and every character is scanned. A leading
    // '-' is refused because the Docker client would take "--help" as an option rather than an
    // image.
    PyObject *p = image.ptr();
    if (PyUnicode_Check(p)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        int kind = PyUnicode_KIND(p);
        const void *data = PyUnicode_DATA(p);
        // For example, with `max_chars` 5, "nginx:1" has 7 characters and is refused before any
        // character is scanned.
        if (n > max_chars || (n > 0 && PyUnicode_READ(kind, data, 0) == '-')) return true;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (is_control(PyUnicode_READ(kind, data, i))) return true;
        return false;
    }
    if (PyBytes_Check(p)) {
        // For bytes, the length is counted in bytes. Only C0 controls and 0x7F are refused, since
        // bytes carry no C1 characters without a decoding.
        const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(p));
        Py_ssize_t n = PyBytes_GET_SIZE(p);
        if (n > max_chars || (n > 0 && bytes[0] == '-')) return true;
        return std::any_of(bytes, bytes + n, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    }
    return false;
}

/// The runtime configuration key that records a local pull of `image`.
py::str image_key(py::handle image) {
    // Every ':' and '/' becomes '_'. For example, "registry.io/lib/nginx:1.25" gives the key
    // "image_pulled_registry.io_lib_nginx_1.25".
    py::object key =
        kit::call_method(kit::call_method(image, "replace"_id, ":"_id, "_"_id), "replace"_id, "/"_id, "_"_id);
    return kit::format("image_pulled_", key);
}

/// What the runtime configuration holds for a local pull: "true", or nothing.
py::object recorded_as_pulled(py::handle config, py::handle key) {
    // An unset key reads as "false". Only a stored value equal to the str "true" counts as pulled.
    py::object stored = kit::call_method(config, "get_config"_id, key, "false"_id);
    // The result of `==` is returned as it is, usually a Python bool. NULL means the comparison
    // itself raised.
    PyObject *equal = PyObject_RichCompare(stored.ptr(), "true"_id.ptr(), Py_EQ);
    if (!equal) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(equal);
}

/// Present on any node of the cluster; the local record when the cluster cannot say.
py::object pulled_on_cluster(const kit::Args &a, py::handle image, py::handle config, py::handle key) {
    py::object run_on_every_node = kit::import_from("brindlex.cluster.util.ray", "run_on_every_node");
    py::object check = kit::import_from("brindlex.serving.orchel.apps.raw", "check_image_pulled_on_node");
    // On failure the handler logs a warning and returns an empty (null) `py::object`. That null is
    // the only value that sends the check to the local record below.
    py::object pulled = kit::try_except(
        [&] {
            py::object nodes = run_on_every_node(check, "image"_a = image);
            // An empty or falsy node result gives False. Otherwise one node reporting true is
            // enough.
            return py::object(py::bool_(kit::truthy(nodes) && kit::any(nodes)));
        },
        [&](const py::error_already_set &e) {
            kit::log(a.global("logger"_id), "warning"_id,
                     kit::format("Error checking image status across cluster: ", kit::exc_text(e)));
            return py::object();
        });
    // A `py::object` tests true whenever it is non-null, so a cluster answer of False is returned
    // as is. Only a failed cluster call falls back to the local runtime record.
    return pulled ? pulled : recorded_as_pulled(config, key);
}

// A reference repeated in the compose document stays twice in "images" but is one key of
// "image_status". With no images, `all` over nothing makes `all_images_pulled` true.
py::dict image_status(const TemplateRoute &a) {
    py::list images = template_images(a);
    py::object RuntimeConfig = kit::import_from("brindlex.util.config", "RuntimeConfig");
    py::object ray = kit::import_module("ray");
    // One runtime configuration object serves every image of the request.
    py::object config = RuntimeConfig();
    Py_ssize_t max_chars = text_limit();
    py::dict status;
    for (py::handle image : images) {
        py::object pulled;
        // A reference never given to Docker is reported as not pulled, with no cluster or record
        // lookup.
        if (unfit_for_docker(image, max_chars)) {
            pulled = py::bool_(false);
        } else {
            py::str key = image_key(image);
            // Whether Ray is running is checked again for each image.
            if (kit::truthy(kit::call_method(ray, "is_initialized"_id)))
                pulled = pulled_on_cluster(a, image, config, key);
            else
                pulled = recorded_as_pulled(config, key);
        }
        status[image] = pulled;
    }
    py::dict result;
    result["template_id"] = a["template_id"_arg];
    result["images"] = images;
    result["image_status"] = status;
    result["all_images_pulled"] = kit::all(status.attr("values"_id)());
    return result;
}

// Parsing the compose document and asking the cluster or the store: off the request loop.
kit::Task get_image_status(TemplateRoute a) {
    co_return co_await kit::to_thread(
        a, "get_image_status",
        [](TemplateRoute &w) {
            return kit::guarded(w, {"Error checking image status: "}, [&] { return image_status(w); });
        },
        workers("image"_id));
}

/// {"image": ..., "success": ..., <third key>: ...}
py::dict pull_entry(py::handle image, bool success, const char *key, py::handle value) {
    // The third key differs by outcome: "error", "node_results" or "output".
    py::dict entry;
    entry["image"] = image;
    entry["success"] = success;
    entry[key] = value;
    return entry;
}

/// The entry of a reference that is never handed to the Docker client.
py::dict refusal(py::handle image) {
    return pull_entry(image, false, "error", kit::format("Invalid image reference: ", image));
}

py::dict cluster_pull(py::handle run_on_every_node, py::handle pull, py::handle image) {
    return kit::try_except(
        [&] {
            py::object nodes = run_on_every_node(pull, "image"_a = image);
            // Unlike the status check, a pull succeeds only when the node list is non-empty and
            // every node's result is truthy.
            bool success = kit::truthy(nodes) && kit::all(nodes);
            return pull_entry(image, success, "node_results", nodes);
        },
        [&](const py::error_already_set &e) { return pull_entry(image, false, "error", kit::exc_text(e)); });
}

/// "<what> <seconds:g> seconds"
py::str seconds_text(const char *what, py::handle seconds) {
    // Uses Python's "g" format. For example, 30.0 gives "30" and 2.5 gives "2.5", so
    // seconds_text("after ", 30.0) is "after 30 seconds".
    PyObject *text = PyObject_Format(seconds.ptr(), py::str("g").ptr());
    if (!text) throw py::error_already_set();
    return py::str(what) + py::reinterpret_steal<py::str>(text) + py::str(" seconds");
}

/// How long a pull may still take: each docker call its own deadline, all of them one in all.
struct PullDeadline {
    // `docker_timeout` bounds a single docker call, while `pull_timeout` bounds the whole request.
    // Both are kept as Python objects for the messages.
    py::object docker_timeout, pull_timeout;
    std::chrono::steady_clock::time_point end;

    explicit PullDeadline(py::handle settings)
        : docker_timeout(settings.attr("docker_timeout"_id)), pull_timeout(settings.attr("pull_timeout"_id)) {
        // The clock starts when the deadline is built, using the steady clock so wall-clock
        // changes cannot stretch or shorten it. For example, a `pull_timeout` of 600 ends the
        // budget 600 s later.
        std::chrono::duration<double> all(pull_timeout.cast<double>());
        end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(all);
    }
    double left() const {
        // Seconds remaining, negative once the end has passed.
        return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    }
    /// The entry of an image that the pull had no time left for.
    py::dict out_of_time(py::handle image) const {
        // For example "Not pulled: a pull may take 600 seconds in all".
        return pull_entry(image, false, "error",
                          seconds_text("Not pulled: a pull may take ", pull_timeout) + py::str(" in all"));
    }
};

/// `docker pull <image>` on this machine, an argument list and no shell; a
/// success is recorded in the runtime configuration. A pull that outlasts its
/// deadline is killed and counts as that image's failure.
py::dict local_pull(py::handle subprocess, py::handle RuntimeConfig, const PullDeadline &deadline,
                    py::handle image) {
    // An image reached after the overall budget is spent is not pulled at all.
    double left = deadline.left();
    if (left <= 0) return deadline.out_of_time(image);
    // The per-call timeout applies only while it fits in what remains. For example, with
    // `docker_timeout` 300 and 120 s left, the call gets 120 s, so no pull outlasts the overall
    // deadline.
    bool own = deadline.docker_timeout.cast<double>() <= left;
    py::list argv;
    argv.append("docker"_id);
    argv.append("pull"_id);
    argv.append(image);
    py::object done;
    // An argument list with no shell, so the reference reaches docker as one argument. When the
    // timeout expires, `subprocess.run` kills the child before raising TimeoutExpired.
    try {
        done = subprocess.attr("run"_id)(argv, "capture_output"_a = true, "text"_a = true,
                                         "timeout"_a = own ? deadline.docker_timeout : py::float_(left));
    } catch (py::error_already_set &e) {
        // Only a timeout becomes this image's entry. Any other error, such as a missing docker
        // binary, leaves `local_pull` and ends the whole request.
        if (!e.matches(subprocess.attr("TimeoutExpired"_id))) throw;
        // The message names whichever limit cut the call. For example, "docker pull timed out
        // after 300 seconds", or "docker pull timed out: a pull may take 600 seconds in all".
        py::str text = own ? seconds_text("docker pull timed out after ", deadline.docker_timeout)
                           : seconds_text("docker pull timed out: a pull may take ", deadline.pull_timeout);
        return pull_entry(image, false, "error", own ? text : text + py::str(" in all"));
    }
    // A nonzero exit reports docker's stderr as the error, and nothing is recorded.
    if (!kit::eq(done.attr("returncode"_id), py::int_(0)))
        return pull_entry(image, false, "error", done.attr("stderr"_id));
    py::object config = RuntimeConfig();
    // Only a successful local pull is recorded, under the same key that `recorded_as_pulled`
    // reads.
    kit::call_method(config, "set_config"_id, image_key(image), "true"_id);
    return pull_entry(image, true, "output", done.attr("stdout"_id));
}

py::dict pull_images(const TemplateRoute &a) {
    py::list images = template_images(a);
    py::dict result;
    // With no images the answer is only a message and an empty list, without the count keys of the
    // normal answer.
    if (py::len(images) == 0) {
        result["message"] = "No images to pull";
        result["images"] = py::list();
        return result;
    }
    py::object ray = kit::import_module("ray");
    py::object RuntimeConfig = kit::import_from("brindlex.util.config", "RuntimeConfig");
    py::object settings = serving_settings();
    // Built once before the loop, so the overall budget covers every image of the request
    // together.
    PullDeadline deadline(settings);
    Py_ssize_t max_chars = text_limit();
    py::list results;
    if (kit::truthy(kit::call_method(ray, "is_initialized"_id))) {
        py::object run = kit::import_from("brindlex.cluster.util.ray", "run_on_every_node");
        py::object pull = kit::import_from("brindlex.serving.orchel.apps.raw", "pull_image_on_node");
        // In the cluster branch the deadline is checked only before each image starts.
        for (py::handle image : images)
            results.append(unfit_for_docker(image, max_chars) ? refusal(image)
                           : deadline.left() <= 0             ? deadline.out_of_time(image)
                                                              : cluster_pull(run, pull, image));
    } else {
        py::object subprocess = kit::import_module("subprocess");
        for (py::handle image : images)
            results.append(unfit_for_docker(image, max_chars)
                               ? refusal(image)
                               : local_pull(subprocess, RuntimeConfig, deadline, image));
    }
    // Refusals, timeouts and failed pulls all count against success. For example, 3 images with 2
    // successes give `successful_pulls` 2 and `all_successful` false.
    Py_ssize_t pulled = 0;
    for (py::handle entry : results)
        if (kit::truthy(entry["success"_id])) ++pulled;
    Py_ssize_t total = py::len(images);
    result["template_id"] = a["template_id"_arg];
    result["total_images"] = total;
    result["successful_pulls"] = pulled;
    result["results"] = results;
    result["all_successful"] = pulled == total;
    return result;
}

// A pull takes as long as the registry does: off the request loop.
kit::Task pull_template_images(TemplateRoute a) {
    // The "pull" pool keeps long pulls away from the store and remote workers.
    co_return co_await kit::to_thread(
        a, "pull_template_images",
        [](TemplateRoute &w) {
            return kit::guarded(w, {"Error pulling template images: "}, [&] { return pull_images(w); });
        },
        workers("pull"_id));
}

// ---- the route table --------------------------------------------------------------

/// Every route in registration order.
std::vector<kit::Route> route_table(py::module_ m) {
    // Every name here is read from the module, so the imports in `KIT_MODULE` must run before this
    // table is built.
    py::object UUID = m.attr("UUID"_id), List = m.attr("List"_id), Optional = m.attr("Optional"_id);
    py::object CreateAppDeployment = m.attr("CreateAppDeployment"_id),
               AppDeployment = m.attr("AppDeployment"_id), AppInstance = m.attr("AppInstance"_id),
               CreateAppTemplate = m.attr("CreateAppTemplate"_id), AppTemplate = m.attr("AppTemplate"_id),
               User = m.attr("User"_id);
    py::object str_ = kit::str_type(), bool_ = kit::bool_type(), dict_ = kit::dict_type();
    py::object deployments = List[AppDeployment], instances = List[AppInstance];
    // `Dict[str, Any]` is shared by the status and remote listing routes.
    py::object mapping = m.attr("Dict"_id)[py::make_tuple(str_, m.attr("Any"_id))];
    using P = kit::Param;
    // Each call builds a fresh dependency parameter that resolves the authenticated user as
    // `current_user`.
    auto current_user = [&] {
        return kit::depends("current_user", User, m.attr("get_current_user_dependency"_id));
    };

    std::vector<kit::Route> t;
    // Fields in order: router attribute, HTTP method, path, endpoint name, signature with return
    // type, response-model keywords, handler, docstring.
    t.push_back({"app_router",
                 "post",
                 "/deploy_app",
                 "deploy_app",
                 {{P("create_app_request", CreateAppDeployment)}, AppDeployment},
                 kit::response_model(AppDeployment),
                 deploy_app,
                 "Deploy a new application.\n\n"
                 "Args:\n"
                 "    create_app_request (CreateAppDeployment): "
                 "The deployment request containing app configuration.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The created app deployment details."});
    t.push_back({"app_router", "get", "/deployments", "list_deployments",
                 kit::Signature(std::vector<kit::Param>{}, deployments), kit::response_model(deployments),
                 list_deployments,
                 "List all app deployments.\n\n"
                 "Returns:\n"
                 "    List[AppDeployment]: A list of all app deployments."});
    t.push_back({"app_router",
                 "get",
                 "/deployment/{deployment_id}",
                 "get_deployment",
                 {{P("deployment_id", UUID)}, AppDeployment},
                 kit::response_model(AppDeployment),
                 get_deployment,
                 "Get details of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to retrieve.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The deployment details."});
    // An empty dict of extras means this route declares no response model.
    t.push_back({"app_router",
                 "delete",
                 "/deployment/{deployment_id}",
                 "stop_deployment",
                 {{P("deployment_id", UUID)}, bool_},
                 py::dict(),
                 stop_deployment,
                 "Stop an app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to stop.\n\n"
                 "Returns:\n"
                 "    bool: True if successfully stopped, False otherwise."});
    // `deployment_id` is a query parameter here, defaulting to None.
    t.push_back({"app_router",
                 "get",
                 "/instances",
                 "list_instances",
                 {{P("deployment_id", Optional[UUID], py::none())}, instances},
                 kit::response_model(instances),
                 list_instances,
                 "List all app instances, optionally filtered by deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (Optional[UUID]): Optional deployment ID to filter instances.\n\n"
                 "Returns:\n"
                 "    List[AppInstance]: List of app instances."});
    t.push_back({"app_router",
                 "get",
                 "/instance/{instance_id}",
                 "get_instance",
                 {{P("instance_id", UUID)}, AppInstance},
                 kit::response_model(AppInstance),
                 get_instance,
                 "Get details of a specific app instance.\n\n"
                 "Args:\n"
                 "    instance_id (UUID): The ID of the instance to retrieve.\n\n"
                 "Returns:\n"
                 "    AppInstance: The instance details."});
    t.push_back({"app_router",
                 "get",
                 "/deployment/{deployment_id}/status",
                 "get_deployment_status",
                 {{P("deployment_id", UUID)}, str_},
                 kit::response_model(str_),
                 get_deployment_status,
                 "Get the status of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment.\n\n"
                 "Returns:\n"
                 "    str: The current status of the deployment."});

    // The template routes take a parameter list alone, with an empty docstring where none is
    // given.
    t.push_back({"template_router",
                 "post",
                 "/app_templates",
                 "create_app_template",
                 {P("req", CreateAppTemplate), current_user()},
                 kit::response_model(AppTemplate),
                 create_app_template,
                 ""});
    t.push_back({"template_router",
                 "get",
                 "/app_templates",
                 "list_app_templates",
                 {},
                 kit::response_model(List[AppTemplate]),
                 list_app_templates,
                 ""});
    t.push_back({"template_router",
                 "get",
                 "/app_templates/{template_id}",
                 "get_app_template",
                 {P("template_id", UUID)},
                 kit::response_model(AppTemplate),
                 get_app_template,
                 ""});
    // The update and delete routes share a path with the get route, told apart by HTTP method.
    t.push_back({"template_router",
                 "put",
                 "/app_templates/{template_id}",
                 "update_template",
                 {P("template_id", UUID)},
                 py::dict(),
                 update_template,
                 "Update a template with the latest version from remote source."});
    t.push_back({"template_router",
                 "delete",
                 "/app_templates/{template_id}",
                 "delete_app_template",
                 {P("template_id", UUID)},
                 py::dict(),
                 delete_app_template,
                 "Delete an app template."});
    t.push_back({"template_router",
                 "get",
                 "/brindlex_orchel",
                 "list_brindlex_app_orchel",
                 {},
                 kit::response_model(List[dict_]),
                 list_brindlex_app_orchel,
                 ""});
    t.push_back({"template_router",
                 "get",
                 "/orchel/status",
                 "get_orchel_status",
                 {},
                 kit::response_model(mapping),
                 get_orchel_status,
                 "Get status of orchel apps - available vs imported."});
    t.push_back({"template_router",
                 "get",
                 "/remote/status",
                 "get_remote_sync_status",
                 {},
                 kit::response_model(mapping),
                 get_remote_sync_status,
                 "Get status of remote app sync - available vs imported."});
    t.push_back({"template_router",
                 "post",
                 "/remote/sync",
                 "import_new_remote_apps",
                 {current_user()},
                 py::dict(),
                 import_new_remote_apps,
                 "Import new remote app templates from the remote template index."});
    // Its own path: on "/remote/status" the sync status, registered first, would
    // answer every request.
    t.push_back({"template_router",
                 "get",
                 "/remote/templates/status",
                 "get_remote_template_status",
                 {},
                 kit::response_model(mapping),
                 get_remote_template_status,
                 "Get status of remote templates - new available, updates available, etc."});
    // `force_refresh` is a boolean query parameter, false unless given.
    t.push_back({"template_router",
                 "get",
                 "/remote/apps",
                 "list_remote_apps",
                 {P("force_refresh", bool_, py::bool_(false))},
                 kit::response_model(List[mapping]),
                 list_remote_apps,
                 "List available remote app templates."});
    t.push_back({"template_router",
                 "post",
                 "/orchel/import",
                 "import_orchel_apps",
                 {current_user()},
                 py::dict(),
                 import_orchel_apps,
                 "Import missing orchel apps as templates."});
    t.push_back({"template_router",
                 "get",
                 "/images/status/{template_id}",
                 "get_image_status",
                 {P("template_id", UUID)},
                 py::dict(),
                 get_image_status,
                 "Check if images for a template have been pulled."});
    t.push_back({"template_router",
                 "post",
                 "/images/pull/{template_id}",
                 "pull_template_images",
                 {P("template_id", UUID)},
                 py::dict(),
                 pull_template_images,
                 "Pull all images for a template."});
    return t;
}

}  // namespace

// The imported names are put on the module first. Routers, services and the logger are created
// next. The route table is read last, since handlers reach these through `a.global`.
KIT_MODULE(velmora, m) {
    kit::import_names(m, "fastapi", {"APIRouter"});
    m.attr("logging"_id) = kit::import_module("logging");
    kit::import_names(m, "typing", {"List", "Optional", "Dict", "Any"});
    kit::import_names(m, "uuid", {"UUID"});
    kit::import_names(m, "fastapi.exceptions", {"HTTPException"});
    kit::import_names(m, "fastapi", {"Depends"});
    kit::import_names(m, "brindlex.serving.orchel.apps.apps", {"AppService"});
    kit::import_names(m, "brindlex.serving.schemas.serving",
                      {"CreateAppDeployment", "AppDeployment", "AppInstance"});
    kit::import_names(m, "brindlex.serving.orchel.apps.templates",
                      {"TemplateService", "ActiveDeploymentError"});
    kit::import_names(m, "brindlex.serving.orchel.remote_template_service", {"get_remote_template_service"});
    kit::import_names(m, "brindlex.serving.schemas.templates", {"CreateAppTemplate", "AppTemplate"});
    kit::import_names(m, "brindlex.services.auth.api", {"get_current_user_dependency"});
    kit::import_names(m, "brindlex.services.auth.schemas.auth", {"User"});

    // One router and one service of each kind per module import, shared by every request.
    m.attr("app_router"_id) = m.attr("APIRouter"_id)();
    m.attr("app_service"_id) = m.attr("AppService"_id)();
    m.attr("logger"_id) = m.attr("logging"_id).attr("getLogger"_id)(m.attr("__name__"_id));
    m.attr("template_router"_id) = m.attr("APIRouter"_id)();
    m.attr("template_service"_id) = m.attr("TemplateService"_id)();

    // Routes are added in table order, which decides which of two matching paths answers first.
    kit::add_routes(m, route_table(m));
}
