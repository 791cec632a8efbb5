// velmora.cpp: app deployment, instance and app template routes.
#include "kit/kit.hpp"

#include <utility>
#include <vector>

namespace {

/// HTTPException(status_code=..., detail=...), found among the module's globals per call.
py::object http_error(const kit::Args &a, int status, py::handle detail) {
    return a.global("HTTPException")("status_code"_a = status, "detail"_a = detail);
}

/// The catch-all: log prefix + str(e) at error level, answer 500 with str(e).
[[noreturn]] void fail_500(const kit::Args &a, const char *prefix, const py::error_already_set &e) {
    py::str text = kit::exc_text(e);
    a.global("logger").attr("error"_id)(py::str(prefix) + text);
    kit::raise_during(http_error(a, 500, text), e);
}

/// The 404 answer f"{what}{id} not found": str() of a UUID is its canonical lower-case text.
py::object not_found(const kit::Args &a, const char *what, py::handle id) {
    return http_error(a, 404, py::str(what) + py::str(id) + py::str(" not found"));
}

/// [x for x in items if not x.name.startswith("tool-")]
py::list without_tools(py::handle items) {
    py::list kept;
    for (py::handle item : py::iter(items))
        if (!kit::truthy(kit::call_method(item.attr("name"_id), "startswith"_id, "tool-"_id)))
            kept.append(item);
    return kept;
}

// ---- deployments --------------------------------------------------------------

kit::Task deploy_app(kit::Args a) {
    py::object created;
    try {
        created = co_await kit::call_method(a.global("app_service"), "create_deployment"_id, a[0]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to deploy app: ", e);
    }
    co_return created;
}

kit::Task list_deployments(kit::Args a) {
    py::list kept;
    try {
        kept = without_tools(kit::call_method(a.global("app_service"), "list_deployments"_id));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to list deployments: ", e);
    }
    co_return kept;
}

kit::Task get_deployment(kit::Args a) {
    py::object deployment = kit::call_method(a.global("app_service"), "get_deployment"_id, a[0]);
    if (deployment.is_none()) co_return kit::Raise{not_found(a, "Deployment ", a[0])};
    co_return deployment;
}

kit::Task stop_deployment(kit::Args a) {
    py::object stopped = co_await kit::call_method(a.global("app_service"), "stop_deployment"_id, a[0]);
    if (!kit::truthy(stopped))
        co_return kit::Raise{http_error(a, 500, py::str("Failed to stop deployment"))};
    co_return py::bool_(true);
}

kit::Task get_deployment_status(kit::Args a) {
    py::object deployment = kit::call_method(a.global("app_service"), "get_deployment"_id, a[0]);
    if (deployment.is_none()) co_return kit::Raise{not_found(a, "Deployment ", a[0])};
    co_return kit::check_result(deployment.attr("status"_id), kit::str_type());
}

// ---- instances ------------------------------------------------------------------

kit::Task list_instances(kit::Args a) {
    py::object instances;
    try {
        instances = kit::check_result(
            kit::call_method(a.global("app_service"), "list_instances"_id, a[0]), kit::list_type());
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(a, "Failed to list instances: ", e);
    }
    co_return instances;
}

kit::Task get_instance(kit::Args a) {
    py::object instance = kit::call_method(a.global("app_service"), "get_instance"_id, a[0]);
    if (instance.is_none()) co_return kit::Raise{not_found(a, "Instance ", a[0])};
    co_return instance;
}

// ---- app templates ----------------------------------------------------------

kit::Task create_app_template(kit::Args a) {
    py::object created;
    try {
        a[0].attr("owner_id"_id) = a[1].attr("id"_id);
        created = kit::call_method(a.global("template_service"), "create_template"_id, a[0]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        if (!e.matches(PyExc_ValueError)) throw;
        kit::raise_during(http_error(a, 400, kit::exc_text(e)), e);
    }
    co_return created;
}

kit::Task list_app_templates(kit::Args a) {
    co_return without_tools(kit::call_method(a.global("template_service"), "list_templates"_id));
}

kit::Task get_app_template(kit::Args a) {
    py::object tmpl = kit::call_method(a.global("template_service"), "get_template"_id, a[0]);
    if (!kit::truthy(tmpl)) co_return kit::Raise{http_error(a, 404, py::str("Template not found"))};
    co_return tmpl;
}

/// The except clauses shared by update and delete, in their order:
/// ActiveDeploymentError -> 409 {"error": str(e), "active_deployments": ...},
/// HTTPException passes, anything else -> 500.
[[noreturn]] void template_change_failed(const kit::Args &a, const char *prefix,
                                         const py::error_already_set &e) {
    if (e.matches(a.global("ActiveDeploymentError"))) {
        py::dict detail;
        detail["error"] = kit::exc_text(e);
        detail["active_deployments"] = e.value().attr("active_deployments"_id);
        kit::raise_during(http_error(a, 409, detail), e);
    }
    if (e.matches(a.global("HTTPException"))) throw;
    fail_500(a, prefix, e);
}

kit::Task update_template(kit::Args a) {
    py::object result;
    try {
        result = kit::call_method(a.global("template_service"), "update_template"_id, a[0]);
        if (!kit::truthy(result["success"]))
            kit::raise(http_error(a, 400, result.attr("get"_id)("error", "Update failed")));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        template_change_failed(a, "Error updating template: ", e);
    }
    co_return result;
}

kit::Task delete_app_template(kit::Args a) {
    py::object result;
    try {
        result = kit::call_method(a.global("template_service"), "delete_template"_id, a[0]);
        if (!kit::truthy(result["success"])) {
            py::object lowered = result.attr("get"_id)("error", "").attr("lower"_id)();
            int found = PySequence_Contains(lowered.ptr(), py::str("not found").ptr());  // `in`
            if (found < 0) throw py::error_already_set();
            // A failure without "error" still answers 400 with a text of its own,
            // instead of a KeyError turned into 500.
            kit::raise(http_error(a, found ? 404 : 400, result.attr("get"_id)("error", "Delete failed")));
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        template_change_failed(a, "Error deleting template: ", e);
    }
    co_return result;
}

kit::Task list_brindlex_app_orchel(kit::Args a) {
    co_return kit::call_method(a.global("template_service"), "list_brindlex_app_orchel"_id);
}

// ---- the route table --------------------------------------------------------------

struct Route {
    const char *group;   // module attribute holding the APIRouter
    const char *method;  // the router's decorator: "get", "post", ...
    const char *path;
    const char *name;
    kit::Signature sig;
    py::dict options;    // further keywords of the registration (response_model)
    kit::AsyncBody body;
    const char *doc;
};

/// Every route in registration order; more routes of the template group follow
/// the last row.
std::vector<Route> route_table(py::module_ m) {
    py::object UUID = m.attr("UUID"_id), List = m.attr("List"_id), Optional = m.attr("Optional"_id);
    py::object Depends = m.attr("Depends"_id), current_user = m.attr("get_current_user_dependency"_id);
    py::object CreateAppDeployment = m.attr("CreateAppDeployment"_id),
               AppDeployment = m.attr("AppDeployment"_id), AppInstance = m.attr("AppInstance"_id),
               CreateAppTemplate = m.attr("CreateAppTemplate"_id), AppTemplate = m.attr("AppTemplate"_id),
               User = m.attr("User"_id);
    py::object str_ = kit::str_type(), bool_ = kit::bool_type(), dict_ = kit::dict_type();
    py::object deployments = List[AppDeployment], instances = List[AppInstance];
    auto model = [](py::handle t) { return py::dict("response_model"_a = t); };
    using P = kit::Param;

    std::vector<Route> t;
    t.push_back({"app_router", "post", "/deploy_app", "deploy_app",
                 {{P("create_app_request", CreateAppDeployment)}, AppDeployment},
                 model(AppDeployment), deploy_app,
                 "Deploy a new application.\n\n"
                 "Args:\n"
                 "    create_app_request (CreateAppDeployment): "
                 "The deployment request containing app configuration.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The created app deployment details."});
    t.push_back({"app_router", "get", "/deployments", "list_deployments",
                 kit::Signature(std::vector<kit::Param>{}, deployments), model(deployments),
                 list_deployments,
                 "List all app deployments.\n\n"
                 "Returns:\n"
                 "    List[AppDeployment]: A list of all app deployments."});
    t.push_back({"app_router", "get", "/deployment/{deployment_id}", "get_deployment",
                 {{P("deployment_id", UUID)}, AppDeployment}, model(AppDeployment),
                 get_deployment,
                 "Get details of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to retrieve.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The deployment details."});
    t.push_back({"app_router", "delete", "/deployment/{deployment_id}", "stop_deployment",
                 {{P("deployment_id", UUID)}, bool_}, py::dict(), stop_deployment,
                 "Stop an app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to stop.\n\n"
                 "Returns:\n"
                 "    bool: True if successfully stopped, False otherwise."});
    t.push_back({"app_router", "get", "/instances", "list_instances",
                 {{P("deployment_id", Optional[UUID], py::none())}, instances}, model(instances),
                 list_instances,
                 "List all app instances, optionally filtered by deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (Optional[UUID]): Optional deployment ID to filter instances.\n\n"
                 "Returns:\n"
                 "    List[AppInstance]: List of app instances."});
    t.push_back({"app_router", "get", "/instance/{instance_id}", "get_instance",
                 {{P("instance_id", UUID)}, AppInstance}, model(AppInstance), get_instance,
                 "Get details of a specific app instance.\n\n"
                 "Args:\n"
                 "    instance_id (UUID): The ID of the instance to retrieve.\n\n"
                 "Returns:\n"
                 "    AppInstance: The instance details."});
    t.push_back({"app_router", "get", "/deployment/{deployment_id}/status", "get_deployment_status",
                 {{P("deployment_id", UUID)}, str_}, model(str_), get_deployment_status,
                 "Get the status of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment.\n\n"
                 "Returns:\n"
                 "    str: The current status of the deployment."});

    t.push_back({"template_router", "post", "/app_templates", "create_app_template",
                 {P("req", CreateAppTemplate), P("current_user", User, Depends(current_user))},
                 model(AppTemplate), create_app_template, ""});
    t.push_back({"template_router", "get", "/app_templates", "list_app_templates", {},
                 model(List[AppTemplate]), list_app_templates, ""});
    t.push_back({"template_router", "get", "/app_templates/{template_id}", "get_app_template",
                 {P("template_id", UUID)}, model(AppTemplate), get_app_template, ""});
    t.push_back({"template_router", "put", "/app_templates/{template_id}", "update_template",
                 {P("template_id", UUID)}, py::dict(), update_template,
                 "Update a template with the latest version from remote source."});
    t.push_back({"template_router", "delete", "/app_templates/{template_id}", "delete_app_template",
                 {P("template_id", UUID)}, py::dict(), delete_app_template,
                 "Delete an app template."});
    t.push_back({"template_router", "get", "/brindlex_orchel", "list_brindlex_app_orchel", {},
                 model(List[dict_]), list_brindlex_app_orchel, ""});
    return t;
}

/// from `module` import each name, bound on `m` under its own name.
void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

}  // namespace

KIT_MODULE(velmora, m) {
    import_names(m, "fastapi", {"APIRouter"});
    m.attr("logging"_id) = kit::import_module("logging");
    import_names(m, "typing", {"List", "Optional", "Dict", "Any"});
    import_names(m, "uuid", {"UUID"});
    import_names(m, "fastapi.exceptions", {"HTTPException"});
    import_names(m, "fastapi", {"Depends"});
    import_names(m, "brindlex.serving.orchel.apps.apps", {"AppService"});
    import_names(m, "brindlex.serving.schemas.serving",
                 {"CreateAppDeployment", "AppDeployment", "AppInstance"});
    import_names(m, "brindlex.serving.orchel.apps.templates",
                 {"TemplateService", "ActiveDeploymentError"});
    import_names(m, "brindlex.serving.orchel.remote_template_service",
                 {"get_remote_template_service"});
    import_names(m, "brindlex.serving.schemas.templates", {"CreateAppTemplate", "AppTemplate"});
    import_names(m, "brindlex.services.auth.api", {"get_current_user_dependency"});
    import_names(m, "brindlex.services.auth.schemas.auth", {"User"});

    m.attr("app_router"_id) = m.attr("APIRouter"_id)();
    m.attr("app_service"_id) = m.attr("AppService"_id)();
    m.attr("logger"_id) = m.attr("logging"_id).attr("getLogger"_id)(m.attr("__name__"_id));
    m.attr("template_router"_id) = m.attr("APIRouter"_id)();
    m.attr("template_service"_id) = m.attr("TemplateService"_id)();

    for (Route &r : route_table(m)) {
        py::object fn = kit::def_async(m, r.name, std::move(r.sig), std::move(r.body), r.doc);
        m.attr(r.group).attr(r.method)(r.path, **r.options)(fn);
    }
}
