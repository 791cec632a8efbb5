// spawner.cpp: the notebook hub's spawner of per-user labs that the platform's lab service runs.
#include "kit/kit.hpp"

#include <source_location>

namespace {

// ---- the spawner's log lines ------------------------------------------------------------
// The hub's log names each line's source file and line; a line logged from here has no Python
// frame of its own, so it is given the spawner's.

constexpr int INFO = 20, WARNING = 30, ERROR = 40;

void say(py::handle self, int level, py::handle message,
         std::source_location where = std::source_location::current()) {
    py::object logger = self.attr("log"_id);
    py::object make = kit::getattr(logger, py::str("makeRecord"), py::none());
    if (make.is_none()) {  // not a logging.Logger: its own way
        if (level >= ERROR)
            kit::log(logger, "error"_id, message);
        else if (level >= WARNING)
            kit::log(logger, "warning"_id, message);
        else
            kit::log(logger, "info"_id, message);
        return;
    }
    if (!kit::truthy(logger.attr("isEnabledFor")(level))) return;
    py::object record =
        make(logger.attr("name"), level, "spawner.cpp", int(where.line()), message, py::tuple(), py::none());
    logger.attr("handle")(record);
}

/// The text form of a value as an exact str: the directory name of a user (so
/// that what is checked is what is joined), an id in the hub's saved state.
py::object plain_text(py::handle value) {
    PyObject *r = PyUnicode_FromObject(kit::format(value).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// The id names a directory under the storage root: it must be one plain path
/// component, or a token could put a lab's read-write mount anywhere.
void check_directory_name(py::handle name) {
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    bool dots = PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 ||
                PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0;
    if (n == 0 || dots || PyUnicode_FindChar(name.ptr(), '/', 0, n, 1) >= 0 ||
        PyUnicode_FindChar(name.ptr(), 0, 0, n, 1) >= 0)
        kit::raise(PyExc_ValueError, "User ID in token is not a directory name");
}

// ---- the refusal of a lab start ------------------------------------------------------
// Still the ValueError that callers of `start` know, and also the hub's refusal
// of a spawn: the hub answers the user with the message and a 403, and logs it
// without a traceback.

py::object refusal_init(kit::Args &a) {
    py::handle self = a[0], message = a[1];
    a.global("SpawnException"_id)
        .attr("__init__")(self, message, "reason"_a = "Forbidden", "status_code"_a = 403);
    // The hub's base keeps no arguments; a ValueError keeps its message.
    self.attr("args") = py::make_tuple(message);
    return py::none();
}

py::object refusal_str(kit::Args &a) { return kit::format(a[0].attr("message")); }

// ---- Docker's errors ------------------------------------------------------------------
// docker-py's own text of an error starts with the request it made, which names the
// engine's address: users and the log get what Docker said instead.

/// What Docker said, or a null object when `error` is not Docker's (nor docker-py's).
py::object docker_reason(kit::Args &a, py::handle error) {
    if (kit::isinstance(error, a.global("APIError"_id))) {
        py::object explanation = error.attr("explanation");
        if (kit::truthy(explanation)) return kit::format(explanation);
        py::object code = error.attr("status_code");
        // No answer of the engine: docker-py's own words.
        if (code.is_none()) return kit::format(error);
        return kit::format("Docker answered ", code);
    }
    if (kit::isinstance(error, a.global("Timeout"_id))) return py::str("Docker did not answer in time");
    if (kit::isinstance(error,
                        py::make_tuple(a.global("DockerException"_id), a.global("RequestException"_id))))
        return py::str("Docker cannot be reached");
    return py::object();
}

/// The hub's refusal of a spawn, with the message alone where the hub shows it to the user.
py::object spawn_refusal(py::handle spawn_exception, py::handle message, const char *reason, int status) {
    py::object refusal = spawn_exception(message, "reason"_a = reason, "status_code"_a = status);
    refusal.attr("jupyterhub_message") = message;
    return refusal;
}

py::object spawn_refusal(kit::Args &a, py::handle message, const char *reason, int status) {
    return spawn_refusal(a.global("SpawnException"_id), message, reason, status);
}

/// The platform's storage failing (its database locked, say) as the hub's refusal of a spawn: an
/// unavailable service (503) in the platform's own words, which ask the user to try again.
py::object storage_refusal(py::handle spawn_exception, py::object error) {
    py::object refusal = spawn_refusal(spawn_exception, kit::format(error), "storage", 503);
    PyException_SetCause(refusal.ptr(), error.release().ptr());
    return refusal;
}

/// Docker's failure in a lab start as the hub's refusal of the spawn, which it answers
/// with the message and the status and logs in one line: a client error of Docker's
/// (limits it refuses, an unknown image) is the lab's request refused (400), an error
/// of the engine a failing gateway (502), no answer an unavailable one (503; the hub
/// logs a request's headers for other server errors). A start past the user's bound on
/// labs is a conflict (409), the platform's storage failing an unavailable service (503).
/// Any other error is given back.
py::object start_failure(kit::Args &a, py::object error) {
    if (kit::isinstance(error, a.global("StorageError"_id)))
        return storage_refusal(a.global("SpawnException"_id), error);
    if (kit::isinstance(error, a.global("LabLimitReached"_id))) {
        py::object refusal = spawn_refusal(a, kit::format(error), "limit", 409);
        PyException_SetCause(refusal.ptr(), error.release().ptr());
        return refusal;
    }
    py::object reason = docker_reason(a, error);
    if (!reason) return error;
    int status = 503;
    py::object message = reason;
    if (kit::isinstance(error, a.global("APIError"_id))) {
        py::object code = error.attr("status_code");
        bool client_error = kit::isinstance(code, kit::int_type()) &&
                            kit::compare(code, py::int_(400), Py_GE) &&
                            kit::compare(code, py::int_(500), Py_LT);
        status = client_error ? 400 : 502;
        message = client_error ? kit::format("Docker refused the lab: ", reason)
                               : kit::format("Docker failed to make the lab: ", reason);
    }
    py::object refusal = spawn_refusal(a, message, "docker", status);
    PyException_SetCause(refusal.ptr(), error.release().ptr());
    return refusal;
}

// ---- construction and environment ----------------------------------------------------

py::object init(kit::Args &a) {
    py::handle self = a[0];
    // Unpacking hands the base a copy of the keywords.
    a.super(self).attr("__init__")(**py::reinterpret_borrow<py::dict>(a[1]));
    self.attr("volumes") = py::dict();
    self.attr("user_id") = py::none();
    self.attr("lab_id") = py::none();
    self.attr("validation") = a.global("Validation"_id)();
    return py::none();
}

py::object get_env(kit::Args &a) {
    py::handle self = a[0];
    py::object env = a.super(self).attr("get_env")();
    env["BRINDLEX_ROOT"] = py::str("/srv/brindlex");
    py::object user_id = self.attr("user_id"_id);
    if (kit::truthy(user_id)) env["BRINDLEX_USER_ID"] = kit::format(user_id);
    py::object lab_id = self.attr("lab_id"_id);
    if (kit::truthy(lab_id)) env["BRINDLEX_LAB_ID"] = kit::format(lab_id);
    return kit::check_result(env, kit::dict_type());
}

// ---- start ----------------------------------------------------------------------------

kit::Task start(kit::Args a) {
    py::handle self = a[0];
    py::object started;
    if (kit::truthy(self.attr("use_brindlex_lab")))
        started = co_await kit::call_method(self, "start_brindlex_lab"_id);
    else
        started = co_await a.super(self).attr("start")();
    co_return started;
}

/// What the host's own lab service offers beyond the calls every lab service answers (its storage
/// threads, the labs the hub's saved state holds, the stop of labs no server holds): the bound
/// method `name`, or None for a lab service of another kind (a caller's own, a stand-in), whose
/// spawner takes the plain path, asking nothing else of it.
py::object lab_service_extra(kit::Args &a, py::handle lab_service, const char *name) {
    py::object host_class = a.global("LabService"_id);
    if (!PyType_Check(host_class.ptr()) ||
        !PyType_IsSubtype(Py_TYPE(lab_service.ptr()), reinterpret_cast<PyTypeObject *>(host_class.ptr())))
        return py::none();
    return kit::getattr(lab_service, py::str(name), py::none());
}

/// The user's platform id from the hub's stored sign-in state; every failure past a missing
/// token is reported as an invalid token, but the platform's storage failing (the token check
/// reads the users table), which is reported as what it is. The check runs through `checking_runner`
/// (an awaitable call on some thread other than the loop's), since it may wait for the database.
kit::Task validated_user_id(py::object self, py::object checking_runner, py::object refusal,
                            py::object storage_error, py::object spawn_exception) {
    py::object auth_state = co_await kit::call_method(self.attr("user"_id), "get_auth_state"_id);
    bool has_token = kit::truthy(auth_state);
    if (has_token) {
        has_token = kit::contains(auth_state, py::str("token"));
    }
    if (!has_token) kit::raise(refusal(py::str("No authentication token found")));
    py::object token = auth_state["token"];
    py::object failure, checking, validated;
    kit::try_except(
        [&] { checking = checking_runner(self.attr("validation").attr("validate_token"), token); },
        [&](const py::error_already_set &e) { failure = py::reinterpret_borrow<py::object>(e.value()); });
    if (!failure) {
        kit::Outcome checked = co_await kit::try_await(checking);
        if (!checked.ok()) {
            failure = checked.error;
        } else {
            kit::try_except(
                [&] {
                    py::object user_id = kit::call_method(checked.value, "get"_id, py::str("id"));
                    self.attr("user_id") = user_id;
                    if (!kit::truthy(user_id)) kit::raise(PyExc_ValueError, "User ID not found in token");
                    check_directory_name(plain_text(user_id));
                    validated = user_id;
                },
                [&](const py::error_already_set &e) {
                    failure = py::reinterpret_borrow<py::object>(e.value());
                });
        }
    }
    if (!failure) co_return validated;
    if (kit::isinstance(failure, storage_error))
        co_return kit::Raise{storage_refusal(spawn_exception, failure)};
    say(self, ERROR, kit::format("Error validating token: ", failure));
    co_return kit::raise_during(refusal(py::str("Invalid authentication token")), failure);
}

/// The labs that the user's servers hold, but `self`'s own: a start past the user's bound stops
/// the user's other labs, which none of them holds (the lab of a start that a stopped hub never
/// saved), and tries once more.
py::list labs_of_other_servers(py::handle self) {
    py::list held;
    py::object spawners = kit::getattr(self.attr("user"_id), py::str("spawners"), py::none());
    if (!kit::isinstance(spawners, kit::dict_type())) return held;
    for (auto item : py::reinterpret_borrow<py::dict>(spawners)) {
        py::handle other = item.second;
        if (other.is(self) || !kit::truthy(kit::getattr(other, py::str("active"), py::bool_(false))))
            continue;
        py::object lab_id = kit::getattr(other, "lab_id"_id, py::none());
        if (kit::truthy(lab_id)) held.append(plain_text(lab_id));
    }
    return held;
}

/// DockerSpawner's settings that a lab does not get (the lab service makes each lab from its
/// own image, with the user's limits, on Docker's default network, without the spawner's
/// environment), warned about once, at the first lab start that finds one configured.
void warn_unused_settings(py::handle self, py::handle lab_service) {
    py::str flag("_unused_settings_warned");
    if (kit::truthy(kit::getattr(lab_service, flag, py::none()))) return;
    py::object config = self.attr("config");
    py::list unused;
    for (const char *name : {"image", "network_name", "mem_limit", "environment"}) {
        bool configured = false;
        for (const char *section : {"Spawner", "DockerSpawner", "BrindlexLabSpawner"}) {
            py::str key(section);
            if (kit::contains(config, key) && kit::contains(config[key], py::str(name))) configured = true;
        }
        if (configured) unused.append(py::str(name));
    }
    if (PyList_GET_SIZE(unused.ptr()) == 0) return;
    lab_service.attr(flag) = py::bool_(true);
    say(self, WARNING,
        kit::format("Lab mode does not use the configured ", py::str(", ").attr("join")(unused),
                    ": the lab service makes each lab from BRINDLEX_LAB_IMAGE with the user's limits, on "
                    "Docker's default network, without the spawner's environment"));
}

/// A lab whose container has no address (it ended as it started) is stopped, and the start
/// refused with what its container said.
py::object lab_without_address(kit::Args &a, py::handle self, py::handle inspected) {
    py::object state = inspected["State"];
    py::object message =
        kit::format("The lab ended before it had an address (exit code ", state["ExitCode"], ")");
    say(self, WARNING,
        kit::format("Lab ", self.attr("lab_id"_id), " of ", self.attr("user"_id).attr("name"_id), ": ",
                    message));
    return spawn_refusal(a, message, "lab", 502);
}

kit::Task start_brindlex_lab(kit::Args a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object os = a.global("os"_id);
    py::object name = self.attr("user"_id).attr("name"_id);
    say(self, INFO, kit::format("Starting Brindlex Lab for user ", name));
    py::object lab_service = self.attr("lab_service");
    warn_unused_settings(self, lab_service);
    // The platform user whose lab this server held: a server is one person's.
    py::object owner = self.attr("user_id"_id);
    // The checked id itself names the directory, whatever happens to the
    // attribute while the lab service is awaited.
    py::object runner = lab_service_extra(a, lab_service, "storage_call");
    if (runner.is_none()) runner = kit::import_from("asyncio", "to_thread");
    py::object user_id =
        co_await validated_user_id(self, runner, a.global("LabStartRefused"_id), a.global("StorageError"_id),
                                   a.global("SpawnException"_id));
    if (kit::truthy(owner) && !kit::eq(plain_text(owner), plain_text(user_id))) {
        self.attr("user_id") = owner;
        say(self, WARNING,
            kit::format("Refused to start ", name, "'s lab of platform user ", owner, " for platform user ",
                        user_id));
        kit::raise(a.global("LabStartRefused"_id)(py::str("This lab belongs to another platform user")));
    }

    // A lab this server held and could not stop (Docker failing) goes first: one lab per server.
    py::object previous = self.attr("lab_id"_id);
    if (kit::truthy(previous)) {
        kit::Outcome ended = co_await kit::try_await(kit::call_method(lab_service, "stop_lab"_id, previous));
        if (!ended.ok()) co_return kit::Raise{start_failure(a, ended.error)};
    }

    kit::Outcome limited =
        co_await kit::try_await(kit::call_method(lab_service, "get_user_lab_limits"_id, user_id));
    if (limited.matches(a.global("StorageError"_id)))
        co_return kit::Raise{storage_refusal(a.global("SpawnException"_id), limited.error)};
    if (!limited.ok()) co_return kit::Raise{limited.error};
    py::object limits = limited.value;
    py::object storage =
        os.attr("path").attr("join")(self.attr("persistent_storage_root"), plain_text(user_id));
    os.attr("makedirs")(storage, "exist_ok"_a = true);

    py::dict resources;
    resources["mem_limit"] = kit::format(limits.attr("memory_limit"), "m");
    resources["cpu_count"] = limits.attr("cpu_limit");
    py::object request = a.global("CreateLabRequest"_id)("username"_a = name, "resources"_a = resources);
    kit::Outcome made = co_await kit::try_await(kit::call_method(lab_service, "create_lab"_id, request));
    py::object release = lab_service_extra(a, lab_service, "stop_unheld_labs");
    if (!made.ok() && made.matches(a.global("LabLimitReached"_id)) && !release.is_none()) {
        // Past the bound: a lab that none of the user's servers holds (its start's hub stopped before
        // saving it) would hold the user's place for good. Such labs are stopped, then it is tried again.
        kit::Outcome released = co_await kit::try_await(release(name, labs_of_other_servers(self)));
        if (!released.ok()) co_return kit::Raise{start_failure(a, released.error)};
        if (kit::truthy(released.value))
            made = co_await kit::try_await(kit::call_method(lab_service, "create_lab"_id, request));
    }
    if (!made.ok()) co_return kit::Raise{start_failure(a, made.error)};
    py::object lab = made.value;
    self.attr("lab_id") = lab.attr("id"_id);
    // container_id is the base's read-only view of object_id.
    self.attr("object_id") = lab.attr("container_id"_id);

    py::dict work, root;
    work["bind"] = py::str("/home/jovyan/work");
    work["mode"] = py::str("rw");
    self.attr("volumes")[storage] = work;
    root["bind"] = py::str("/srv/brindlex");
    root["mode"] = py::str("ro");
    self.attr("volumes")[a.global("get_brindlex_root"_id)()] = root;

    // On the user's share of the lab service's Docker workers, like every call of the lab's.
    kit::Outcome inspected = co_await kit::try_await(
        kit::call_method(lab_service, "inspect_container"_id, self.attr("container_id"_id), name));
    if (!inspected.ok()) co_return kit::Raise{start_failure(a, inspected.error)};
    py::object ip = inspected.value["NetworkSettings"]["IPAddress"];
    if (!kit::isinstance(ip, kit::str_type()) || !kit::truthy(ip)) {
        py::object refusal = lab_without_address(a, self, inspected.value);
        kit::Outcome stopped =
            co_await kit::try_await(kit::call_method(lab_service, "stop_lab"_id, self.attr("lab_id"_id)));
        if (!stopped.ok() && !docker_reason(a, stopped.error)) co_return kit::Raise{stopped.error};
        co_return kit::Raise{refusal};
    }
    // container_ip is the base's old name of host_ip: set under its new name first, the
    // address is not reported as a deprecated setting.
    self.attr("host_ip") = ip;
    self.attr("container_ip") = ip;
    co_return py::make_tuple(self.attr("container_ip"), 8888);
}

// ---- stop and poll --------------------------------------------------------------------

kit::Task stop(kit::Args a) {
    py::handle self = a[0];
    py::object stopped;
    if (kit::truthy(self.attr("use_brindlex_lab")))
        stopped = co_await kit::call_method(self, "stop_brindlex_lab"_id, a[1]);
    else
        stopped = co_await a.super(self).attr("stop")(a[1]);
    co_return stopped;
}

kit::Task stop_brindlex_lab(kit::Args a) {
    py::handle self = a[0];
    py::object name = self.attr("user"_id).attr("name"_id);
    say(self, INFO, kit::format("Stopping Brindlex Lab for user ", name));
    py::object lab_id = self.attr("lab_id"_id);
    if (kit::truthy(lab_id)) {
        kit::Outcome stopped =
            co_await kit::try_await(kit::call_method(self.attr("lab_service"), "stop_lab"_id, lab_id));
        if (!stopped.ok()) {
            // While Docker or the platform's storage fails (or Docker hangs past the lab service's
            // wait) the hub still ends the server and revokes its token; the lab, which the line
            // names, goes at the user's next start.
            py::object reason = docker_reason(a, stopped.error);
            if (!reason && kit::isinstance(stopped.error, a.global("StorageError"_id)))
                reason = kit::format(stopped.error);
            if (!reason) co_return kit::Raise{stopped.error};
            say(self, WARNING, kit::format("Could not stop lab ", lab_id, " of ", name, ": ", reason));
        }
    }
    kit::call_method(self, "clear_state"_id);
    co_return py::none();
}

kit::Task poll(kit::Args a) {
    py::handle self = a[0];
    // Without lab mode the container is the base's own, and so is the answer.
    if (!kit::truthy(self.attr("use_brindlex_lab"))) {
        py::object state = co_await a.super(self).attr("poll")();
        co_return state;
    }
    py::object lab_id = self.attr("lab_id"_id);
    if (!kit::truthy(lab_id)) co_return py::int_(0);
    py::object lab_service = self.attr("lab_service");
    kit::Outcome asked = co_await kit::try_await(kit::call_method(lab_service, "get_lab_status"_id, lab_id));
    if (!asked.ok()) {
        // Only the engine's answer says a lab has ended: Docker failing or not answering, the
        // platform's storage failing (its database locked while the hub starts), or any other
        // failure to ask says nothing of the lab, which is taken as still running (the hub asks
        // again at its next poll), not dropped while it may run on.
        py::object reason = docker_reason(a, asked.error);
        if (!reason) reason = kit::format(asked.error);
        if (PyUnicode_GetLength(reason.ptr()) == 0)
            reason = py::str(kit::type_name(py::type::of(asked.error)));
        say(self, WARNING,
            kit::format("Could not poll lab ", lab_id, " of ", self.attr("user"_id).attr("name"_id), ": ",
                        reason));
        co_return py::none();
    }
    if (kit::eq(asked.value, py::str("running"))) co_return py::none();

    // The ended lab's exit code is its container's, read before the lab service
    // removes the container and kept for the polls that follow (the hub reports
    // the code of the poll after the one that found the lab ended); 1 when the
    // container cannot tell.
    py::object code = py::int_(1);
    py::object known = kit::getattr(self, "_lab_exit_code"_id, py::none());
    py::object container = self.attr("container_id"_id);
    if (!known.is_none() && kit::eq(known[py::int_(0)], lab_id)) {
        code = known[py::int_(1)];
    } else if (kit::truthy(container)) {
        kit::Outcome inspected = co_await kit::try_await(kit::call_method(
            lab_service, "inspect_container"_id, container, self.attr("user"_id).attr("name"_id)));
        if (inspected.ok()) {
            py::object state = inspected.value["State"];
            if (!kit::truthy(state["Running"])) code = state["ExitCode"];
        } else if (!docker_reason(a, inspected.error)) {
            co_return kit::Raise{inspected.error};
        }
        self.attr("_lab_exit_code") = py::make_tuple(lab_id, code);
    }

    // The hub drops a server that polls as ended without stopping it, so the
    // lab service hears it here or never: its record would stay "running" and
    // its container stay behind. Stopping an ended lab again is harmless; a
    // failure to stop it is logged, and the lab is still reported as ended.
    kit::Outcome stopped = co_await kit::try_await(kit::call_method(lab_service, "stop_lab"_id, lab_id));
    if (!stopped.ok()) {
        py::object reason = docker_reason(a, stopped.error);
        say(self, ERROR,
            kit::format("Error stopping ended lab ", lab_id, ": ", reason ? reason : stopped.error));
    }
    co_return code;
}

// ---- the hub's saved state -------------------------------------------------------------
// The hub keeps a spawner's state across its own restarts and makes a new
// spawner from it: without the lab's id that spawner could not poll, stop or
// keep the lab it finds running. Ids are saved as text (the state is JSON).
//
// The hub keeps the server's API token only on the spawner object, so a stop
// after a restart would leave the token behind for good. In lab mode the token
// is saved too, encrypted with the hub's own key (JUPYTERHUB_CRYPT_KEY, which
// the sign-in state needs anyway); without a key it is not saved at all.

/// The encrypted form of the token, made once per token (the hub reads the
/// state often) and None without an encryption key.
py::object encrypted_token(kit::Args &a, py::handle self, py::handle token) {
    py::object saved = kit::getattr(self, "_saved_api_token"_id, py::none());
    if (!saved.is_none() && kit::eq(saved[py::int_(0)], token)) return saved[py::int_(1)];
    py::object fernet = a.global("CryptKeeper"_id).attr("instance")().attr("fernet");
    if (fernet.is_none()) return py::none();
    py::object encrypted = fernet.attr("encrypt")(token.attr("encode")()).attr("decode")("ascii");
    self.attr("_saved_api_token") = py::make_tuple(token, encrypted);
    return encrypted;
}

py::object get_state(kit::Args &a) {
    py::handle self = a[0];
    py::object state = a.super(self).attr("get_state")();
    py::object lab_id = self.attr("lab_id"_id);
    if (kit::truthy(lab_id)) state["lab_id"] = plain_text(lab_id);
    py::object user_id = self.attr("user_id"_id);
    if (kit::truthy(user_id)) state["user_id"] = plain_text(user_id);
    py::object token = self.attr("api_token");
    if (kit::truthy(self.attr("use_brindlex_lab")) && kit::truthy(token)) {
        py::object encrypted = encrypted_token(a, self, token);
        if (!encrypted.is_none()) state["encrypted_api_token"] = encrypted;
    }
    return state;
}

py::object load_state(kit::Args &a) {
    py::handle self = a[0], state = a[1];
    a.super(self).attr("load_state")(state);
    for (const char *key : {"lab_id", "user_id"}) {
        py::str name(key);
        if (kit::contains(state, name)) self.attr(name) = state[name];
    }
    // The lab service hears of the lab the hub holds: it keeps the lab's container even where the
    // platform's database has no record of it (restored from a backup taken before it started).
    py::object lab_id = self.attr("lab_id"_id), container = self.attr("container_id"_id);
    py::object holds = lab_service_extra(a, self.attr("lab_service"), "hub_holds");
    if (kit::truthy(self.attr("use_brindlex_lab")) && kit::contains(state, py::str("lab_id")) &&
        kit::truthy(lab_id) && kit::truthy(container) && !holds.is_none())
        holds(plain_text(lab_id), plain_text(container), self.attr("user"_id).attr("name"_id));
    py::str key("encrypted_api_token");
    if (!kit::contains(state, key)) return py::none();
    py::object encrypted = state[key];
    kit::try_except(
        [&] {
            py::object keeper = a.global("CryptKeeper"_id).attr("instance")();
            keeper.attr("check_available")();
            py::object token =
                keeper.attr("fernet").attr("decrypt")(encrypted.attr("encode")("ascii")).attr("decode")();
            self.attr("api_token") = token;
            self.attr("_saved_api_token") = py::make_tuple(token, encrypted);
        },
        [&](const py::error_already_set &e) {
            // The lab is still found and stopped; only its token stays behind.
            // (A key that does not fit says nothing: its type names the failure.)
            py::str reason = kit::exc_text(e);
            if (PyUnicode_GetLength(reason.ptr()) == 0)
                reason = py::str(kit::type_name(py::type::of(e.value())));
            say(self, WARNING,
                kit::format("Could not restore the API token of ", self.attr("user"_id).attr("name"_id),
                            "'s server: ", reason));
        });
    return py::none();
}

/// The lab service removes a lab's container when it stops, so nothing will
/// resume the server: the hub must not keep its API token.
py::object will_resume(kit::Args &a) {
    py::handle self = a[0];
    if (kit::truthy(self.attr("use_brindlex_lab"))) return py::bool_(false);
    return a.super(self).attr("will_resume");
}

// ---- the current user at the authentication service -----------------------------------

kit::Task get_user_info(kit::Args a) {
    py::handle self = a[0];
    py::dict headers;
    headers["Authorization"] = kit::format("Bearer ", a[1]);
    py::object url = kit::format(self.attr("auth_service_url"), "/users/me");

    // async with httpx.AsyncClient() as client: response = await client.get(...)
    py::object manager = a.global("httpx"_id).attr("AsyncClient")();
    py::object aenter = kit::special_method(manager, "__aenter__");
    py::object aexit = kit::special_method(manager, "__aexit__");
    if (!aenter || !aexit)
        kit::raise(PyExc_TypeError,
                   "'" + kit::type_name(py::type::of(manager)) +
                       "' object does not support the asynchronous context manager protocol");
    py::object client = co_await aenter();
    py::object response, error;
    try {
        kit::Outcome got = co_await kit::try_await(client.attr("get")(url, "headers"_a = headers));
        if (got.ok())
            response = got.value;
        else
            error = got.error;
    } catch (py::error_already_set &e) {
        error = py::reinterpret_borrow<py::object>(e.value());
    } catch (kit::BaseExc &e) {
        error = e.exc;
    }
    if (error) {
        py::object suppressed = co_await aexit(py::type::of(error), error, error.attr("__traceback__"));
        if (!kit::truthy(suppressed)) kit::raise(error);
        kit::raise(PyExc_UnboundLocalError,
                   "cannot access local variable 'response' where it is not associated with a value");
    }
    co_await aexit(py::none(), py::none(), py::none());

    // An error status is no user: the caller must not take an error body for one.
    if (!kit::truthy(response.attr("is_success"_id))) kit::call_method(response, "raise_for_status"_id);
    co_return kit::call_method(response, "json"_id);
}

}  // namespace

KIT_MODULE(spawner, m) {
    m.attr("os") = kit::import_module("os");
    m.attr("httpx") = kit::import_module("httpx");
    m.attr("Dict") = kit::import_from("typing", "Dict");
    m.attr("Any") = kit::import_from("typing", "Any");
    m.attr("DockerSpawner") = kit::import_from("dockerspawner", "DockerSpawner");
    m.attr("SpawnException") = kit::import_from("jupyterhub.spawner", "SpawnException");
    m.attr("CryptKeeper") = kit::import_from("jupyterhub.crypto", "CryptKeeper");
    m.attr("APIError") = kit::import_from("docker.errors", "APIError");
    m.attr("DockerException") = kit::import_from("docker.errors", "DockerException");
    m.attr("RequestException") = kit::import_from("requests.exceptions", "RequestException");
    m.attr("Timeout") = kit::import_from("requests.exceptions", "Timeout");
    m.attr("Unicode") = kit::import_from("traitlets", "Unicode");
    m.attr("Bool") = kit::import_from("traitlets", "Bool");
    m.attr("LabService") = kit::import_from("brindlex.services.lab.services", "LabService");
    m.attr("LabLimitReached") = kit::import_from("brindlex.services.lab.services", "LabLimitReached");
    m.attr("CreateLabRequest") = kit::import_from("brindlex.services.lab.schemas.lab", "CreateLabRequest");
    m.attr("get_brindlex_root") = kit::import_from("brindlex.lib.util", "get_brindlex_root");
    m.attr("auth_service") = kit::import_from("brindlex.services.auth.services", "auth_service");
    m.attr("decode_token") = kit::import_from("brindlex.services.auth.services", "decode_token");
    m.attr("Validation") = kit::import_from("brindlex.services.auth.validation", "Validation");
    m.attr("StorageError") = kit::import_from("brindlex.db.engine", "StorageError");

    using P = kit::Param;
    py::object Unicode = m.attr("Unicode"), Bool = m.attr("Bool");
    py::object env_type = m.attr("Dict")[py::make_tuple(kit::str_type(), m.attr("Any"))];
    py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    kit::ClassBuilder(m, "LabStartRefused", {value_error, m.attr("SpawnException")})
        .doc("A lab start refused for the user's platform token (HTTP status 403).")
        .method("__init__", {P("self"), P("message")}, refusal_init)
        .method("__str__", {P("self")}, refusal_str)
        .build();
    kit::ClassBuilder(m, "BrindlexLabSpawner", {m.attr("DockerSpawner")})
        .attr("lab_service", m.attr("LabService")())
        .attr("persistent_storage_root", Unicode("/data/user-notebooks", "config"_a = true,
                                                 "help"_a = "Root directory for persistent user storage"))
        .attr("use_brindlex_lab",
              Bool(true, "config"_a = true, "help"_a = "Use Brindlex Lab Service for spawning"))
        .attr("auth_service_url", Unicode("", "config"_a = true))
        .method("__init__", {P("self"), kit::star_kwargs()}, init)
        .async_method("start", {P("self")}, start)
        .async_method("start_brindlex_lab", {P("self")}, start_brindlex_lab)
        .async_method("stop", {P("self"), P("now", {}, py::bool_(false))}, stop)
        .async_method("stop_brindlex_lab", {P("self"), P("now", {}, py::bool_(false))}, stop_brindlex_lab)
        .method("get_env", kit::Signature({P("self")}, env_type), get_env)
        .async_method("poll", {P("self")}, poll)
        .async_method("get_user_info", {P("self"), P("token")}, get_user_info)
        .method("get_state", {P("self")}, get_state)
        .method("load_state", {P("self"), P("state")}, load_state)
        .property("will_resume", will_resume)
        .build();
}
