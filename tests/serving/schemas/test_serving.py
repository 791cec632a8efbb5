"""Serving API records: shapes, defaults, validation, JSON and validation from attributes."""

import importlib
import json
import pathlib
import types
import uuid
from datetime import datetime, timezone
from typing import Dict, List, Optional
from uuid import UUID

import pydantic
import pytest

import brindlex.serving.schemas.serving as s

REQ = object()  # required: no default
NEW_LIST = object()  # default_factory=list


def fields_of(*rows):
    return [dict(zip(("name", "type", "default", "description"), row)) for row in rows]


# Each table holds the fields a class declares itself, its annotations as the text it holds.
CREATE_MODEL = fields_of(
    ("m_id", "UUID", REQ, "The UUID of the model to deploy"),
    ("m_file_id", "Optional[UUID]", None,
     "Which weights file to use for models with >1 set of weights (eg, multi-quant GPTQ models)"),
    ("m_config_id", "UUID", REQ, "The UUID of the ModelConfig to use for this deployment"),
    ("engine_name", "Optional[str]", None, "Name of the engine to use for deployment"),
    ("duration", "Optional[int]", None,
     "Duration in minutes for which the model should be deployed; default indefinite"),
    ("min_copies", "int", 1, "Minimum number of copies to maintain; if set to 0 will dynamically reactivate"),
    ("starting_copies", "int", 1, "Number of copies to start with"),
    ("max_copies", "Optional[int]", None, "Maximum number of copies allowed"),
    ("location", "Optional[str]", None, "Location where the model is to be deployed"),
    ("lb_port", "int", 0, "Port on which the load balancer is listening"),
    ("autoscaling", "bool", False, "Whether autoscaling is enabled"),
    ("force_cpu", "bool", False,
     "Whether to force CPU usage; not required on Ampere systems without accelerators; "
     "otherwise expected for cpu deployment"),
    ("node_resource_type", "Optional[str]", None,
     "The specialized gpu node resource; for future use for mixed clusters"),
    ("max_concurrent_requests", "Optional[int]", None, "Maximum number of concurrent requests allowed"),
    ("vram_allocation", "Optional[float]", None,
     "Not user-settable (ignored); The VRAM allocation, in bytes of vram for each copy of the deployed model"),
    ("gpu_allocation", "Optional[float]", None,
     "Not user-settable (ignored); The GPU allocation, as a percentage of the the total VRAM available "
     "on the highest vram node, for ray serve allocation"),
    ("active_req_per_replica", "int", 20, "Number of active requests per replica"),
    ("m_version", "Optional[str]", None, "Version of the model"),
    ("engine", "str", "vllm", "Engine to use for deployment"),
    ("container", "str", "brindlex", "Container to use for deployment"),
)

MODEL = fields_of(
    ("id", "UUID", REQ, "The UUID of the deployment"),
    ("requested_at", "datetime", REQ, "Time at which the deployment was requested"),
    ("deployed_at", "Optional[datetime]", None, "Time at which the deployment was started"),
    ("serve_path", "Optional[str]", None, "Ray serve path prefix of the deployment"),
    ("single_node_mode", "Optional[bool]", False, "Whether the deployment is in single node mode, bypassing ray"),
    ("status", "str", "UNINITIALIZED", "Status of the deployment"),
    ("last_error_code", "Optional[str]", None,
     "Short error code for last failure (e.g., OOM, CUDA_ERROR, MODEL_LOADING_FAILURE, CONTAINER_EXITED)"),
    ("last_error_message", "Optional[str]", None, "Last error message/explanation"),
    ("last_error_at", "Optional[datetime]", None, "Timestamp of last error"),
    ("health_details", "Optional[Dict]", None, "Structured health details (probes, patterns, restarts)"),
    ("instances", "List['ModelInstance']", NEW_LIST, "List of instances associated with the deployment"),
    ("created_at", "datetime", REQ, "Time at which the deployment was created"),
    ("gpu_memory_utilization", "Optional[float]", None,
     "GPU memory utilization as computed or passed by the user (read-only)"),
    ("tensor_parallel_size", "Optional[int]", None,
     "Tensor parallelism size as computed or passed by the user (read-only)"),
)

MODEL_INSTANCE = fields_of(
    ("id", "UUID", REQ, "The UUID of the instance"),
    ("deployment_id", "UUID", REQ, "The UUID of the deployment"),
    ("deployed_at", "datetime", REQ, "Time at which the instance was deployed"),
    ("container_id", "Optional[str]", None, "Container ID of the instance"),
    ("node_id", "Optional[UUID]", None, "Node ID where the instance is running"),
    ("host_name", "Optional[str]", None, "Name of the host"),
    ("files_synced", "Optional[bool]", None, "Whether the files are synced"),
    ("listen_port", "Optional[int]", None, "Port on which the instance is listening"),
    ("status", "Optional[str]", "UNINITIALIZED", "Status of the instance"),
)

UI_MODEL = fields_of(
    ("m_name", "Optional[str]", None, "Name of the model"),
    ("m_config_name", "Optional[str]", None, "Name of the model configuration used for deployment"),
    ("host_ip", "Optional[str]", None,
     "IP address associated with the host_name in case resolution is failing for client"),
)

PORT_MAPPING = fields_of(
    ("container_port", "int", REQ, "Internal container port to map"),
    ("port_name", "Optional[str]", None, "Descriptive name for this port (e.g., 'http', 'admin')"),
    ("is_primary", "bool", False, "Whether this is the primary port for Traefik routing"),
)

MODEL_CHOICE = fields_of(
    ("preferred_model_type", "Optional[str]", "any", "Preferred model type: any, large, reasoning, fast, vl"),
    ("fail_if_model_type_unavailable", "bool", False, "Fail deployment if preferred model type unavailable"),
    ("preferred_model_name", "Optional[str]", None, "Specific model name to prefer (substring match)"),
    ("fail_if_model_name_unavailable", "bool", False, "Fail deployment if preferred model name not found"),
)

CREATE_APP = fields_of(
    ("name", "str", REQ, "Name of the app deployment"),
    ("template_id", "Optional[UUID]", None, "The UUID of the app template to use"),
    ("min_copies", "int", 1, "Minimum number of copies to maintain"),
    ("starting_copies", "int", 1, "Number of copies to start with"),
    ("max_copies", "Optional[int]", None, "Maximum number of copies allowed"),
    ("serve_path", "Optional[str]", None, "Optional path prefix for the deployment"),
    ("lb_port", "int", 0, "Port on which the load balancer is listening"),
    ("port_mappings", "Optional[List[PortMapping]]", None, "Optional explicit port mappings"),
    ("runtime_resources_id", "Optional[UUID]", None,
     "Optional ID of the resource specification (e.g., CPU, memory limits) for this deployment"),
    ("env_vars", "Optional[Dict[str, str]]", None, "Environment variables to pass to the app container"),
) + MODEL_CHOICE

# The four model-choice fields are declared again, unchanged, between compose_yml and image_status.
APP = fields_of(
    ("id", "UUID", REQ, "The UUID of the deployment"),
    ("requested_at", "datetime", REQ, "Time at which the deployment was requested"),
    ("deployed_at", "Optional[datetime]", None, "Time at which the deployment was started"),
    ("status", "str", "UNINITIALIZED", "Status of the deployment"),
    ("instances", "List['AppInstance']", NEW_LIST, "List of instances associated with the deployment"),
    ("created_at", "datetime", REQ, "Time at which the deployment was created"),
    ("compose_yml", "Optional[str]", None, "The docker-compose YML from the template"),
) + MODEL_CHOICE + fields_of(
    ("image_status", "Optional[Dict]", None, "Runtime information about container image pull status"),
)

APP_PORT_MAPPING = fields_of(
    ("id", "UUID", REQ, "The UUID of the port mapping"),
    ("instance_id", "UUID", REQ, "The UUID of the instance this port is associated with"),
    ("host_port", "int", REQ, "External port on the host"),
    ("container_port", "int", REQ, "Internal port inside the container"),
    ("port_name", "Optional[str]", None, "Descriptive name for this port"),
    ("is_primary", "bool", False, "Whether this is the primary port for Traefik routing"),
    ("created_at", "datetime", REQ, "Time at which the port mapping was created"),
)

APP_INSTANCE = fields_of(
    ("id", "UUID", REQ, "The UUID of the instance"),
    ("deployment_id", "UUID", REQ, "The UUID of the deployment"),
    ("deployed_at", "datetime", REQ, "Time at which the instance was deployed"),
    ("container_id", "Optional[str]", None, "Container ID of the instance"),
    ("node_id", "Optional[UUID]", None, "Node ID where the instance is running"),
    ("host_name", "Optional[str]", None, "Name of the host"),
    ("listen_port", "Optional[int]", None, "Primary port on which the instance is listening (legacy)"),
    ("status", "Optional[str]", "UNINITIALIZED", "Status of the instance"),
    ("port_mappings", "List[AppPortMapping]", NEW_LIST, "Ports mapped for this instance"),
)

LOG = fields_of(
    ("deployment_id", "UUID", REQ, "The UUID of the deployment"),
    ("engine_type", "Optional[str]", None, "Engine type (vllm, llamacpp, etc.)"),
    ("container_id", "Optional[str]", None, "Container ID if available"),
    ("log_file_path", "str", REQ, "Path to the log file"),
    ("logs", "List[str]", REQ, "Array of log lines"),
    ("total_lines_seen", "int", REQ, "Total number of lines ever captured"),
    ("current_lines_stored", "int", REQ, "Number of lines currently stored"),
    ("compressed", "bool", REQ, "Whether logs have been compressed to head+tail"),
    ("capture_active", "bool", REQ, "Whether log capture is currently active"),
)

LOG_PATTERN = fields_of(
    ("deployment_id", "UUID", REQ, "The UUID of the deployment"),
    ("patterns_detected", "Dict[str, bool]", REQ, "Map of pattern types to detection status"),
    ("failure_lines", "List[Dict[str, str]]", NEW_LIST, "Lines where failures were detected"),
    ("analysis_timestamp", "datetime", REQ, "When the analysis was performed"),
)

LOG_LIST = fields_of(
    ("engine_type", "str", REQ, "Engine type (vllm, llamacpp, etc.)"),
    ("logs", "List[Dict[str, str]]", REQ, "Available log files with metadata"),
)

# name: (base, declared fields, docstring, own Config)
RECORDS = {
    "CreateModelDeployment": ("BaseModel", CREATE_MODEL, None, True),
    "ModelDeployment": ("CreateModelDeployment", MODEL, None, True),
    "ModelInstance": ("BaseModel", MODEL_INSTANCE, None, True),
    "UIModelDeployment": ("ModelDeployment", UI_MODEL, None, True),
    "PortMapping": ("BaseModel", PORT_MAPPING, None, True),
    "CreateAppDeployment": ("BaseModel", CREATE_APP, None, True),
    "AppDeployment": ("CreateAppDeployment", APP, None, True),
    "AppPortMapping": ("BaseModel", APP_PORT_MAPPING, None, True),
    "AppInstance": ("BaseModel", APP_INSTANCE, None, True),
    "ContainerLogResponse": ("BaseModel", LOG, "Response model for container log access.", False),
    "ContainerLogPatternResponse": (
        "BaseModel", LOG_PATTERN, "Response model for container log pattern analysis.", False),
    "ContainerLogListResponse": (
        "BaseModel", LOG_LIST, "Response model for listing available container logs.", False),
}


def all_fields(name):
    """A record's fields in field order: its base's first, a field declared again keeping its place."""
    base, declared, _, _ = RECORDS[name]
    if base == "BaseModel":
        return list(declared)
    inherited = all_fields(base)
    own = {f["name"]: f for f in declared}
    return [own.pop(f["name"], f) for f in inherited] + list(own.values())


FIELDS = {name: all_fields(name) for name in RECORDS}

# What each annotation text names once resolved.
TYPES = {
    "UUID": UUID, "datetime": datetime, "str": str, "int": int, "bool": bool,
    "Optional[UUID]": Optional[UUID], "Optional[datetime]": Optional[datetime],
    "Optional[str]": Optional[str], "Optional[int]": Optional[int],
    "Optional[float]": Optional[float], "Optional[bool]": Optional[bool], "Optional[Dict]": Optional[Dict],
    "Optional[Dict[str, str]]": Optional[Dict[str, str]],
    "Optional[List[PortMapping]]": Optional[List[s.PortMapping]],
    "List['ModelInstance']": List[s.ModelInstance], "List['AppInstance']": List[s.AppInstance],
    "List[AppPortMapping]": List[s.AppPortMapping], "List[str]": List[str],
    "Dict[str, bool]": Dict[str, bool], "List[Dict[str, str]]": List[Dict[str, str]],
}

NOW = datetime(2024, 5, 1, 12, 30, tzinfo=timezone.utc)
ID = uuid.UUID("12345678-1234-5678-1234-567812345678")

# The smallest valid input of each record: its required fields.
VALUES = {"UUID": ID, "datetime": NOW, "str": "text", "int": 7, "bool": True, "List[str]": ["a"],
          "Dict[str, bool]": {"oom": True}, "List[Dict[str, str]]": [{"line": "x"}]}


def minimal(name):
    return {f["name"]: VALUES[f["type"]] for f in FIELDS[name] if f["default"] is REQ}


records = pytest.mark.parametrize("name", list(RECORDS))


def test_module_is_native_and_alone():
    assert s.__file__.endswith(".so")
    pkg = importlib.import_module("brindlex.serving.schemas")
    assert not [p for d in pkg.__path__ if (p := pathlib.Path(d, "serving.py")).exists()]


def test_module_names_in_import_order():
    names = [k for k in vars(s) if not k.startswith("__")]
    assert names == ["List", "Optional", "Dict", "Field", "datetime", "BaseModel", "UUID", *RECORDS]
    assert (s.List, s.Optional, s.Dict, s.Field) == (List, Optional, Dict, pydantic.Field)
    assert (s.datetime, s.UUID) == (datetime, UUID)
    assert s.BaseModel is importlib.import_module("brindlex.serving.schemas.solvane").BaseModel


@records
def test_class_shape(name):
    base, _, doc, own_config = RECORDS[name]
    cls = getattr(s, name)
    assert cls.__bases__ == (getattr(s, base),)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (s.__name__, name, doc)
    assert ("Config" in vars(cls)) is own_config
    if own_config:
        attrs = {k: v for k, v in vars(cls.Config).items() if not k.startswith("__")}
        assert attrs == {"from_attributes": True} and cls.Config.__bases__ == (object,)
    assert cls.model_config["from_attributes"] is True


@records
def test_declared_annotations_are_text(name):
    # As `from __future__ import annotations` leaves them: own fields only, in declaration order.
    own = vars(getattr(s, name))["__annotations__"]
    assert list(own.items()) == [(f["name"], f["type"]) for f in RECORDS[name][1]]


@pytest.mark.parametrize("name, count", [("ModelDeployment", 34), ("UIModelDeployment", 37), ("AppDeployment", 22)])
def test_derived_field_order(name, count):
    # A field declared again keeps its inherited place; new ones follow in declaration order.
    fields = list(getattr(s, name).model_fields)
    assert fields == [f["name"] for f in FIELDS[name]] and len(fields) == count
    base = getattr(s, RECORDS[name][0])
    assert fields[: len(base.model_fields)] == list(base.model_fields)


@records
def test_fields(name):
    spec = FIELDS[name]
    cls = getattr(s, name)
    cls.model_validate(minimal(name))  # first use resolves forward references, as any client's does
    fields = cls.model_fields
    assert list(fields) == [f["name"] for f in spec]
    assert {n: f.annotation for n, f in fields.items()} == {f["name"]: TYPES[f["type"]] for f in spec}
    assert {n: f.description for n, f in fields.items()} == {f["name"]: f["description"] for f in spec}
    for f in spec:
        info = fields[f["name"]]
        if f["default"] is REQ:
            assert info.is_required(), f["name"]
        elif f["default"] is NEW_LIST:
            assert info.default_factory is list, f["name"]
        else:
            assert (type(info.default), info.default) == (type(f["default"]), f["default"]), f["name"]


@records
def test_json_schema(name):
    spec, doc = FIELDS[name], RECORDS[name][2]
    schema = getattr(s, name).model_json_schema()
    assert schema.get("description") == doc
    props = schema["properties"]
    assert list(props) == [f["name"] for f in spec]
    assert {n: p["description"] for n, p in props.items()} == {f["name"]: f["description"] for f in spec}
    assert schema.get("required", []) == [f["name"] for f in spec if f["default"] is REQ]


@records
def test_minimal_record_takes_defaults(name):
    rec = getattr(s, name)(**minimal(name))
    for f in FIELDS[name]:
        if f["default"] is NEW_LIST:
            assert getattr(rec, f["name"]) == []
        elif f["default"] is not REQ:
            assert getattr(rec, f["name"]) == f["default"]


@pytest.mark.parametrize(
    "name, field",
    [
        ("ModelDeployment", "instances"),
        ("AppDeployment", "instances"),
        ("AppInstance", "port_mappings"),
        ("ContainerLogPatternResponse", "failure_lines"),
    ],
)
def test_fresh_list_per_record(name, field):
    cls = getattr(s, name)
    one, two = cls(**minimal(name)), cls(**minimal(name))
    getattr(one, field).append("x")
    assert getattr(two, field) == [] and getattr(cls(**minimal(name)), field) == []


@records
def test_missing_required_fields_are_each_named(name):
    with pytest.raises(pydantic.ValidationError) as err:
        getattr(s, name).model_validate({})
    missing = [e["loc"] for e in err.value.errors() if e["type"] == "missing"]
    assert missing == [(n,) for n in minimal(name)]
    assert len(err.value.errors()) == len(missing)


@pytest.mark.parametrize(
    "name, changes, loc",
    [
        ("AppDeployment", {"status": None}, ("status",)),
        ("ModelDeployment", {"status": None}, ("status",)),
        ("CreateAppDeployment", {"template_id": "not-a-uuid"}, ("template_id",)),
        ("CreateAppDeployment", {"env_vars": {"A": 1}}, ("env_vars", "A")),
        ("CreateAppDeployment", {"port_mappings": [{"port_name": "http"}]},
         ("port_mappings", 0, "container_port")),
        ("CreateAppDeployment", {"name": None}, ("name",)),
        ("CreateModelDeployment", {"min_copies": "many"}, ("min_copies",)),
        ("ModelInstance", {"deployed_at": "yesterday"}, ("deployed_at",)),
        ("AppInstance", {"port_mappings": [{"host_port": 1}]}, ("port_mappings", 0, "id")),
        ("ContainerLogPatternResponse", {"patterns_detected": {"oom": "maybe"}}, ("patterns_detected", "oom")),
        ("ContainerLogListResponse", {"engine_type": None}, ("engine_type",)),
        ("ContainerLogResponse", {"logs": "one line"}, ("logs",)),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_values_are_refused(name, changes, loc):
    with pytest.raises(pydantic.ValidationError) as err:
        getattr(s, name).model_validate({**minimal(name), **changes})
    assert loc in [e["loc"] for e in err.value.errors()]


@pytest.mark.parametrize(
    "name, changes",
    [
        ("AppInstance", {"status": None}),
        ("ModelInstance", {"status": None}),
        ("ContainerLogResponse", {"engine_type": None, "logs": []}),
        ("ContainerLogPatternResponse", {"patterns_detected": {}}),
        ("CreateAppDeployment", {"min_copies": 0, "starting_copies": 5, "max_copies": 2, "lb_port": -1}),
        ("CreateModelDeployment", {"min_copies": 0, "vram_allocation": 1.5e10, "gpu_allocation": 37.5}),
        ("CreateAppDeployment", {"template_id": ID.hex.upper()}),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_values_are_kept(name, changes):
    rec = getattr(s, name).model_validate({**minimal(name), **changes})
    for key, value in changes.items():
        assert getattr(rec, key) == (ID if key == "template_id" else value)


def test_unknown_keys_are_dropped():
    rec = s.CreateAppDeployment.model_validate({"name": "web", "replicas": 3})
    assert "replicas" not in rec.model_dump() and not hasattr(rec, "replicas")


def test_port_mapping_from_mapping():
    rec = s.CreateAppDeployment(name="web", port_mappings=[{"container_port": 8080}])
    assert rec.port_mappings == [s.PortMapping(container_port=8080, port_name=None, is_primary=False)]
    assert type(rec.port_mappings[0]) is s.PortMapping


def ns(**kw):
    return types.SimpleNamespace(**kw)


def deployment_row():
    """An ORM-like row with nested instance and port rows."""
    port = ns(id=ID, instance_id=ID, host_port=30001, container_port=80, port_name="http",
              is_primary=True, created_at=NOW)
    inst = ns(id=ID, deployment_id=ID, deployed_at=NOW, container_id="c1", node_id=None,
              host_name="node-a", listen_port=30001, status="RUNNING", port_mappings=[port])
    values = {f["name"]: f["default"] for f in FIELDS["AppDeployment"] if f["default"] not in (REQ, NEW_LIST)}
    values.update(name="web", id=ID, requested_at=NOW, created_at=NOW, status="RUNNING",
                  instances=[inst], env_vars={"A": "1"}, image_status={"pulled": True})
    return ns(**values)


@pytest.mark.parametrize("how", ["model_validate", "from_orm"])
def test_deployment_from_attributes(how):
    rec = getattr(s.AppDeployment, how)(deployment_row())
    assert type(rec) is s.AppDeployment and rec.name == "web" and rec.status == "RUNNING"
    (inst,) = rec.instances
    assert type(inst) is s.AppInstance and inst.host_name == "node-a"
    (port,) = inst.port_mappings
    assert type(port) is s.AppPortMapping and (port.host_port, port.is_primary) == (30001, True)


def test_ui_deployment_from_a_deployment_with_extra_attributes():
    md = s.ModelDeployment(**minimal("ModelDeployment"))
    ui = s.UIModelDeployment.model_validate(ns(**dict(md), m_name="llama", m_config_name="fp16", host_ip="10.0.0.2"))
    assert ui.model_dump() == {**md.model_dump(), "m_name": "llama", "m_config_name": "fp16", "host_ip": "10.0.0.2"}
    bare = s.UIModelDeployment.model_validate(md)
    assert (bare.m_name, bare.m_config_name, bare.host_ip) == (None, None, None)
    assert list(bare.model_dump())[-3:] == ["m_name", "m_config_name", "host_ip"]


def test_deployment_json_form():
    rec = s.AppDeployment.model_validate(deployment_row())
    data = json.loads(rec.model_dump_json())
    assert list(data) == [f["name"] for f in FIELDS["AppDeployment"]]
    assert list(data)[0] == "name" and list(data)[-1] == "image_status"
    assert data["id"] == str(ID) and data["requested_at"] == "2024-05-01T12:30:00Z"
    assert data["deployed_at"] is None
    assert data["instances"][0]["port_mappings"][0]["port_name"] == "http"
    assert s.AppDeployment.model_validate_json(rec.model_dump_json()) == rec


FIRST_USE = r"""
import json, uuid
from datetime import datetime
from typing import List, Optional


def load():
    # Names of the importer's frame must not stand in for the module's own.
    UUID, datetime, Optional, PortMapping = int, str, None, None
    import brindlex.serving.schemas.serving as s
    return s


s = load()
assert s.CreateAppDeployment.model_fields["template_id"].annotation == Optional[uuid.UUID]
assert s.CreateAppDeployment.model_fields["port_mappings"].annotation == Optional[List[s.PortMapping]]
at_import = [s.ModelDeployment.__pydantic_complete__, s.AppDeployment.__pydantic_complete__]
now, i = datetime(2024, 5, 1), uuid.uuid4()
inst = {"id": i, "deployment_id": i, "deployed_at": now}
app = s.AppDeployment(name="web", id=i, requested_at=now, created_at=now, instances=[inst, s.AppInstance(**inst)])
model = s.ModelDeployment.model_validate(
    {"m_id": i, "m_config_id": i, "id": i, "requested_at": now, "created_at": now, "instances": [inst]})
assert [type(x) for x in app.instances] == [s.AppInstance] * 2
assert [type(x) for x in model.instances] == [s.ModelInstance]
assert s.AppDeployment.model_fields["instances"].annotation == List[s.AppInstance]
assert s.ModelDeployment.model_fields["instances"].annotation == List[s.ModelInstance]
print(json.dumps([at_import, [s.ModelDeployment.__pydantic_complete__, s.AppDeployment.__pydantic_complete__]]))
"""


def test_forward_references_resolve_on_first_use(python):
    # Nothing resolves them while the module loads; the first validation does, with nested records.
    assert json.loads(python(FIRST_USE)) == [[False, False], [True, True]]


NO_BASE = '"""A sibling module without the base model."""\n'


@pytest.mark.parametrize(
    "files, error, message",
    [
        pytest.param({}, "ModuleNotFoundError", "No module named 'brindlex.serving.schemas.solvane'",
                     id="solvane-missing"),
        pytest.param({"solvane.py": NO_BASE}, "ImportError",
                     "cannot import name 'BaseModel' from 'brindlex.serving.schemas.solvane' "
                     "({root}/brindlex.serving.schemas/solvane.py)", id="solvane-without-BaseModel"),
    ],
)
def test_import_fails_as_a_python_module_would(import_failure, files, error, message):
    got = import_failure("brindlex.serving.schemas.serving", {"brindlex.serving.schemas": files})
    assert got == {"type": error, "message": message, "name": "brindlex.serving.schemas.solvane",
                   "chained": None, "loaded": False}
