// velmora.cpp: app deployment, instance and app template routes.
#include "kit/kit.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace {

/// Interned names that the handlers look up on every request, made once per
/// module load and owned by the handlers (no process-wide C++ state).
struct Names {
    py::object globals;  // the module's namespace: services are found there per call
    py::str app_service, template_service, logger, HTTPException, ActiveDeploymentError;
    py::str create_deployment, list_deployments, get_deployment, stop_deployment;
    py::str list_instances, get_instance;
    py::str create_template, list_templates, get_template, update_template, delete_template,
        list_brindlex_app_orchel;
    py::str name, status, id, owner_id, startswith, tool_prefix;
};
using Ctx = std::shared_ptr<const Names>;

py::str intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

Ctx make_names(py::module_ m) {
    auto n = std::make_shared<Names>();
    n->globals = m.attr("__dict__");
    for (auto [field, text] : std::initializer_list<std::pair<py::str Names::*, const char *>>{
             {&Names::app_service, "app_service"},
             {&Names::template_service, "template_service"},
             {&Names::logger, "logger"},
             {&Names::HTTPException, "HTTPException"},
             {&Names::ActiveDeploymentError, "ActiveDeploymentError"},
             {&Names::create_deployment, "create_deployment"},
             {&Names::list_deployments, "list_deployments"},
             {&Names::get_deployment, "get_deployment"},
             {&Names::stop_deployment, "stop_deployment"},
             {&Names::list_instances, "list_instances"},
             {&Names::get_instance, "get_instance"},
             {&Names::create_template, "create_template"},
             {&Names::list_templates, "list_templates"},
             {&Names::get_template, "get_template"},
             {&Names::update_template, "update_template"},
             {&Names::delete_template, "delete_template"},
             {&Names::list_brindlex_app_orchel, "list_brindlex_app_orchel"},
             {&Names::name, "name"},
             {&Names::status, "status"},
             {&Names::id, "id"},
             {&Names::owner_id, "owner_id"},
             {&Names::startswith, "startswith"},
             {&Names::tool_prefix, "tool-"}})
        (*n).*field = intern(text);
    return n;
}

/// A module global, looked up at each call the way Python code does (NameError
/// when missing), so that replacing a service on the module takes effect at once.
py::object global(const Names &n, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(n.globals.ptr(), key.ptr());
    if (!v && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
    }
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

/// obj.name(*args), through vectorcall.
template <class... A>
py::object call(py::handle obj, py::handle name, A... args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// getattr(obj, name)
py::object get(py::handle obj, py::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Interpreter truth test, as `if value:` does it.
bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// prefix + text, both Python text: no round trip through UTF-8, so any
/// error text (lone surrogates included) survives.
py::object concat(py::handle prefix, py::handle text) {
    PyObject *r = PyUnicode_Concat(prefix.ptr(), text.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// HTTPException(status_code=..., detail=...), found among the module's globals per call.
py::object http_error(const Names &n, int status, py::handle detail) {
    return global(n, n.HTTPException)("status_code"_a = status, "detail"_a = detail);
}

/// `raise exc` inside an except clause: the caught error becomes its __context__.
[[noreturn]] void raise_in_handler(py::object exc, const py::error_already_set &caught) {
    if (PyExceptionInstance_Check(exc.ptr()))
        PyException_SetContext(exc.ptr(), Py_NewRef(caught.value().ptr()));
    kit::raise(exc);
}

/// The catch-all: log prefix + str(e) at error level, answer 500 with str(e).
[[noreturn]] void fail_500(const Names &n, const char *prefix, const py::error_already_set &e) {
    py::str text(e.value());
    global(n, n.logger).attr("error")(concat(py::str(prefix), text));
    raise_in_handler(http_error(n, 500, text), e);
}

/// name.startswith("tool-"), without a method call for plain text.
bool is_tool_name(const Names &n, py::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), n.tool_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return truthy(call(name, n.startswith, n.tool_prefix));
}

/// [x for x in items if not x.name.startswith("tool-")]
py::list without_tools(const Names &n, py::handle items) {
    py::list kept;
    for (py::handle item : py::iter(items))
        if (!is_tool_name(n, get(item, n.name))) kept.append(item);
    return kept;
}

/// f"{what}{id} not found": str() of a UUID is its canonical lower-case text.
py::object not_found_text(const char *what, py::handle id) {
    return concat(concat(py::str(what), py::str(id)), py::str(" not found"));
}

// ---- deployments --------------------------------------------------------------

kit::Task deploy_app(Ctx c, kit::Args a) {
    py::object created;
    try {
        created = co_await call(global(*c, c->app_service), c->create_deployment, a[0]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(*c, "Failed to deploy app: ", e);
    }
    co_return created;
}

kit::Task list_deployments(Ctx c, kit::Args) {
    py::list kept;
    try {
        kept = without_tools(*c, call(global(*c, c->app_service), c->list_deployments));
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(*c, "Failed to list deployments: ", e);
    }
    co_return kept;
}

kit::Task get_deployment(Ctx c, kit::Args a) {
    py::object deployment = call(global(*c, c->app_service), c->get_deployment, a[0]);
    if (deployment.is_none())
        co_return kit::Raise{http_error(*c, 404, not_found_text("Deployment ", a[0]))};
    co_return deployment;
}

kit::Task stop_deployment(Ctx c, kit::Args a) {
    py::object stopped = co_await call(global(*c, c->app_service), c->stop_deployment, a[0]);
    if (!truthy(stopped))
        co_return kit::Raise{http_error(*c, 500, py::str("Failed to stop deployment"))};
    co_return py::bool_(true);
}

kit::Task get_deployment_status(Ctx c, kit::Args a) {
    py::object deployment = call(global(*c, c->app_service), c->get_deployment, a[0]);
    if (deployment.is_none())
        co_return kit::Raise{http_error(*c, 404, not_found_text("Deployment ", a[0]))};
    co_return kit::check_result(get(deployment, c->status), kit::str_type());
}

// ---- instances ------------------------------------------------------------------

kit::Task list_instances(Ctx c, kit::Args a) {
    py::object instances;
    try {
        instances = kit::check_result(call(global(*c, c->app_service), c->list_instances, a[0]),
                                      kit::list_type());
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        fail_500(*c, "Failed to list instances: ", e);
    }
    co_return instances;
}

kit::Task get_instance(Ctx c, kit::Args a) {
    py::object instance = call(global(*c, c->app_service), c->get_instance, a[0]);
    if (instance.is_none())
        co_return kit::Raise{http_error(*c, 404, not_found_text("Instance ", a[0]))};
    co_return instance;
}

// ---- app templates ----------------------------------------------------------

kit::Task create_app_template(Ctx c, kit::Args a) {
    py::object created;
    try {
        py::object owner = get(a[1], c->id);
        if (PyObject_SetAttr(a[0].ptr(), c->owner_id.ptr(), owner.ptr()) < 0)
            throw py::error_already_set();
        created = call(global(*c, c->template_service), c->create_template, a[0]);
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        if (!e.matches(PyExc_ValueError)) throw;
        raise_in_handler(http_error(*c, 400, py::str(e.value())), e);
    }
    co_return created;
}

kit::Task list_app_templates(Ctx c, kit::Args) {
    co_return without_tools(*c, call(global(*c, c->template_service), c->list_templates));
}

kit::Task get_app_template(Ctx c, kit::Args a) {
    py::object tmpl = call(global(*c, c->template_service), c->get_template, a[0]);
    if (!truthy(tmpl)) co_return kit::Raise{http_error(*c, 404, py::str("Template not found"))};
    co_return tmpl;
}

/// The 409 answer: {"error": str(e), "active_deployments": e.active_deployments}.
[[noreturn]] void raise_conflict(const Names &n, const py::error_already_set &e) {
    py::dict detail;
    detail["error"] = py::str(e.value());
    detail["active_deployments"] = e.value().attr("active_deployments");
    raise_in_handler(http_error(n, 409, detail), e);
}

/// The except clauses shared by update and delete, in their order:
/// ActiveDeploymentError -> 409, HTTPException passes, anything else -> 500.
[[noreturn]] void template_change_failed(const Names &n, const char *prefix,
                                         const py::error_already_set &e) {
    if (e.matches(global(n, n.ActiveDeploymentError))) raise_conflict(n, e);
    if (e.matches(global(n, n.HTTPException))) throw;
    fail_500(n, prefix, e);
}

kit::Task update_template(Ctx c, kit::Args a) {
    py::object result;
    try {
        result = call(global(*c, c->template_service), c->update_template, a[0]);
        if (!truthy(py::object(result[py::str("success")]))) {
            py::object detail = result.attr("get")("error", "Update failed");
            kit::raise(http_error(*c, 400, detail));
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        template_change_failed(*c, "Error updating template: ", e);
    }
    co_return result;
}

kit::Task delete_app_template(Ctx c, kit::Args a) {
    py::object result;
    try {
        result = call(global(*c, c->template_service), c->delete_template, a[0]);
        if (!truthy(py::object(result[py::str("success")]))) {
            py::object error = result.attr("get")("error", "");
            py::object lowered = error.attr("lower")();
            int found = PySequence_Contains(lowered.ptr(), py::str("not found").ptr());
            if (found < 0) throw py::error_already_set();
            // A failure without "error" still answers 400 with a text of its own,
            // instead of a KeyError turned into 500.
            py::object detail = result.attr("get")("error", "Delete failed");
            kit::raise(http_error(*c, found ? 404 : 400, detail));
        }
    } catch (py::error_already_set &e) {
        kit::rethrow_unless_exception(e);
        template_change_failed(*c, "Error deleting template: ", e);
    }
    co_return result;
}

kit::Task list_brindlex_app_orchel(Ctx c, kit::Args) {
    co_return call(global(*c, c->template_service), c->list_brindlex_app_orchel);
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
    Ctx c = make_names(m);
    /// Bind the handler to this module's names.
    auto bind = [&c](kit::Task (*handler)(Ctx, kit::Args)) -> kit::AsyncBody {
        return [c, handler](kit::Args a) { return handler(c, std::move(a)); };
    };
    py::object UUID = m.attr("UUID"), List = m.attr("List"), Optional = m.attr("Optional");
    py::object Depends = m.attr("Depends"), current_user = m.attr("get_current_user_dependency");
    py::object CreateAppDeployment = m.attr("CreateAppDeployment"),
               AppDeployment = m.attr("AppDeployment"), AppInstance = m.attr("AppInstance"),
               CreateAppTemplate = m.attr("CreateAppTemplate"), AppTemplate = m.attr("AppTemplate"),
               User = m.attr("User");
    py::object str_ = py::reinterpret_borrow<py::object>(kit::str_type());
    py::object bool_ = py::reinterpret_borrow<py::object>(kit::bool_type());
    py::object dict_ = py::reinterpret_borrow<py::object>(kit::dict_type());
    py::object deployments = List[AppDeployment], instances = List[AppInstance];
    auto model = [](py::handle t) { return py::dict("response_model"_a = t); };
    using P = kit::Param;

    std::vector<Route> t;
    t.push_back({"app_router", "post", "/deploy_app", "deploy_app",
                 {{P("create_app_request", CreateAppDeployment)}, AppDeployment},
                 model(AppDeployment), bind(deploy_app),
                 "Deploy a new application.\n\n"
                 "Args:\n"
                 "    create_app_request (CreateAppDeployment): "
                 "The deployment request containing app configuration.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The created app deployment details."});
    t.push_back({"app_router", "get", "/deployments", "list_deployments",
                 kit::Signature(std::vector<kit::Param>{}, deployments), model(deployments),
                 bind(list_deployments),
                 "List all app deployments.\n\n"
                 "Returns:\n"
                 "    List[AppDeployment]: A list of all app deployments."});
    t.push_back({"app_router", "get", "/deployment/{deployment_id}", "get_deployment",
                 {{P("deployment_id", UUID)}, AppDeployment}, model(AppDeployment),
                 bind(get_deployment),
                 "Get details of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to retrieve.\n\n"
                 "Returns:\n"
                 "    AppDeployment: The deployment details."});
    t.push_back({"app_router", "delete", "/deployment/{deployment_id}", "stop_deployment",
                 {{P("deployment_id", UUID)}, bool_}, py::dict(), bind(stop_deployment),
                 "Stop an app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment to stop.\n\n"
                 "Returns:\n"
                 "    bool: True if successfully stopped, False otherwise."});
    t.push_back({"app_router", "get", "/instances", "list_instances",
                 {{P("deployment_id", Optional[UUID], py::none())}, instances}, model(instances),
                 bind(list_instances),
                 "List all app instances, optionally filtered by deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (Optional[UUID]): Optional deployment ID to filter instances.\n\n"
                 "Returns:\n"
                 "    List[AppInstance]: List of app instances."});
    t.push_back({"app_router", "get", "/instance/{instance_id}", "get_instance",
                 {{P("instance_id", UUID)}, AppInstance}, model(AppInstance), bind(get_instance),
                 "Get details of a specific app instance.\n\n"
                 "Args:\n"
                 "    instance_id (UUID): The ID of the instance to retrieve.\n\n"
                 "Returns:\n"
                 "    AppInstance: The instance details."});
    t.push_back({"app_router", "get", "/deployment/{deployment_id}/status", "get_deployment_status",
                 {{P("deployment_id", UUID)}, str_}, model(str_), bind(get_deployment_status),
                 "Get the status of a specific app deployment.\n\n"
                 "Args:\n"
                 "    deployment_id (UUID): The ID of the deployment.\n\n"
                 "Returns:\n"
                 "    str: The current status of the deployment."});

    t.push_back({"template_router", "post", "/app_templates", "create_app_template",
                 {P("req", CreateAppTemplate), P("current_user", User, Depends(current_user))},
                 model(AppTemplate), bind(create_app_template), ""});
    t.push_back({"template_router", "get", "/app_templates", "list_app_templates", {},
                 model(List[AppTemplate]), bind(list_app_templates), ""});
    t.push_back({"template_router", "get", "/app_templates/{template_id}", "get_app_template",
                 {P("template_id", UUID)}, model(AppTemplate), bind(get_app_template), ""});
    t.push_back({"template_router", "put", "/app_templates/{template_id}", "update_template",
                 {P("template_id", UUID)}, py::dict(), bind(update_template),
                 "Update a template with the latest version from remote source."});
    t.push_back({"template_router", "delete", "/app_templates/{template_id}", "delete_app_template",
                 {P("template_id", UUID)}, py::dict(), bind(delete_app_template),
                 "Delete an app template."});
    t.push_back({"template_router", "get", "/brindlex_orchel", "list_brindlex_app_orchel", {},
                 model(List[dict_]), bind(list_brindlex_app_orchel), ""});
    return t;
}

/// from `module` import each name, bound on `m` under its own name.
void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = kit::import_from(module, name);
}

}  // namespace

KIT_MODULE(velmora, m) {
    import_names(m, "fastapi", {"APIRouter"});
    m.attr("logging") = kit::import_module("logging");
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

    m.attr("app_router") = m.attr("APIRouter")();
    m.attr("app_service") = m.attr("AppService")();
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("template_router") = m.attr("APIRouter")();
    m.attr("template_service") = m.attr("TemplateService")();

    for (Route &r : route_table(m)) {
        py::object fn = kit::def_async(m, r.name, std::move(r.sig), std::move(r.body), r.doc);
        m.attr(r.group).attr(r.method)(r.path, **r.options)(fn);
    }
}
