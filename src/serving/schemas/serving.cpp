// serving.cpp: records of the serving API (model and app deployments, container logs).
#include "kit/kit.hpp"

// Builds the serving API's records in an order the code relies on: each record used as a base
// class is built before the records extending it, and each record an annotation names is either
// built before it or named in quotes when it comes later.
KIT_MODULE(serving, m) {
    // Bound like a Python module's imports. Annotations are held as text and
    // resolved by name against this module: these names, the records made
    // below, and builtins for str, int, float and bool.
    m.attr("List") = kit::typing("List");
    m.attr("Optional") = kit::typing("Optional");
    // Dict is used bare in Optional[Dict] for health_details and image_status, which therefore
    // accept any keys and values.
    m.attr("Dict") = kit::typing("Dict");
    m.attr("Field") = kit::import_from("pydantic", "Field");
    // The datetime class, not the module, so the text annotation "datetime" names the type itself.
    m.attr("datetime") = kit::import_from("datetime", "datetime");
    // BaseModel comes from the sibling .solvane module, resolved relative to this module's
    // package, rather than from pydantic; every record here derives from it, directly or through a
    // parent, and so inherits its configuration.
    py::object BaseModel = kit::import_relative(m, ".solvane", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    // Bound as the class, so that the "UUID" and "Optional[UUID]" annotations resolve to
    // uuid.UUID.
    m.attr("UUID") = kit::import_from("uuid", "UUID");

    // The list type itself, not a list value, is what FactoryField receives for instances,
    // port_mappings and failure_lines: a factory that each record can call for an empty list of
    // its own.
    const py::object list = kit::list_type();
    // Shared immutable defaults: none for the optional fields, False for flags such as autoscaling
    // and force_cpu, and 1 for min_copies and starting_copies in both create records.
    const py::object none = py::none(), no = py::bool_(false), one = py::int_(1);
    // Default status of both deployment kinds and both instance kinds; ModelInstance and
    // AppInstance type status as Optional[str] yet still default to this text, not None.
    const py::object uninitialized = py::str("UNINITIALIZED");
    using kit::Field, kit::RequiredField, kit::FactoryField;

    // Model deployments.
    py::object CreateModelDeployment =
        kit::RecordBuilder(m, "CreateModelDeployment", {BaseModel})
            .field("m_id", "UUID", RequiredField("The UUID of the model to deploy"))
            .field("m_file_id", "Optional[UUID]",
                   Field(none, "Which weights file to use for models with >1 set of weights "
                               "(eg, multi-quant GPTQ models)"))
            .field("m_config_id", "UUID",
                   RequiredField("The UUID of the ModelConfig to use for this deployment"))
            .field("engine_name", "Optional[str]", Field(none, "Name of the engine to use for deployment"))
            .field("duration", "Optional[int]",
                   Field(none, "Duration in minutes for which the model should be deployed; "
                               "default indefinite"))
            .field("min_copies", "int",
                   Field(one, "Minimum number of copies to maintain; if set to 0 will "
                              "dynamically reactivate"))
            .field("starting_copies", "int", Field(one, "Number of copies to start with"))
            .field("max_copies", "Optional[int]", Field(none, "Maximum number of copies allowed"))
            .field("location", "Optional[str]", Field(none, "Location where the model is to be deployed"))
            .field("lb_port", "int", Field(py::int_(0), "Port on which the load balancer is listening"))
            .field("autoscaling", "bool", Field(no, "Whether autoscaling is enabled"))
            .field("force_cpu", "bool",
                   Field(no, "Whether to force CPU usage; not required on Ampere systems "
                             "without accelerators; otherwise expected for cpu deployment"))
            .field("node_resource_type", "Optional[str]",
                   Field(none, "The specialized gpu node resource; for future use for mixed "
                               "clusters"))
            .field("max_concurrent_requests", "Optional[int]",
                   Field(none, "Maximum number of concurrent requests allowed"))
            .field("vram_allocation", "Optional[float]",
                   Field(none, "Not user-settable (ignored); The VRAM allocation, in bytes of "
                               "vram for each copy of the deployed model"))
            .field("gpu_allocation", "Optional[float]",
                   Field(none, "Not user-settable (ignored); The GPU allocation, as a "
                               "percentage of the the total VRAM available on the highest "
                               "vram node, for ray serve allocation"))
            .field("active_req_per_replica", "int",
                   Field(py::int_(20), "Number of active requests per replica"))
            .field("m_version", "Optional[str]", Field(none, "Version of the model"))
            .field("engine", "str", Field(py::str("vllm"), "Engine to use for deployment"))
            .field("container", "str", Field(py::str("brindlex"), "Container to use for deployment"))
            .from_attributes()
            .build();

    // Extends CreateModelDeployment, so every creation field and default is inherited and the
    // fields below follow them. 'ModelInstance' is quoted because that record is only built
    // further down, and the text is resolved by name against this module. from_attributes lets the
    // record be validated from an object's attributes as well as from a mapping.
    py::object ModelDeployment =
        kit::RecordBuilder(m, "ModelDeployment", {CreateModelDeployment})
            .field("id", "UUID", RequiredField("The UUID of the deployment"))
            .field("requested_at", "datetime", RequiredField("Time at which the deployment was requested"))
            .field("deployed_at", "Optional[datetime]",
                   Field(none, "Time at which the deployment was started"))
            .field("serve_path", "Optional[str]", Field(none, "Ray serve path prefix of the deployment"))
            .field("single_node_mode", "Optional[bool]",
                   Field(no, "Whether the deployment is in single node mode, bypassing ray"))
            .field("status", "str", Field(uninitialized, "Status of the deployment"))
            .field("last_error_code", "Optional[str]",
                   Field(none, "Short error code for last failure (e.g., OOM, CUDA_ERROR, "
                               "MODEL_LOADING_FAILURE, CONTAINER_EXITED)"))
            .field("last_error_message", "Optional[str]", Field(none, "Last error message/explanation"))
            .field("last_error_at", "Optional[datetime]", Field(none, "Timestamp of last error"))
            .field("health_details", "Optional[Dict]",
                   Field(none, "Structured health details (probes, patterns, restarts)"))
            .field("instances", "List['ModelInstance']",
                   FactoryField(list, "List of instances associated with the deployment"))
            .field("created_at", "datetime", RequiredField("Time at which the deployment was created"))
            .field("gpu_memory_utilization", "Optional[float]",
                   Field(none, "GPU memory utilization as computed or passed by the user "
                               "(read-only)"))
            .field("tensor_parallel_size", "Optional[int]",
                   Field(none, "Tensor parallelism size as computed or passed by the user "
                               "(read-only)"))
            .from_attributes()
            .build();

    // Must be bound on the module under this name for ModelDeployment's instances annotation to
    // resolve. Unlike most flags here, files_synced defaults to None, so an unset value stays
    // distinct from False.
    kit::RecordBuilder(m, "ModelInstance", {BaseModel})
        .field("id", "UUID", RequiredField("The UUID of the instance"))
        .field("deployment_id", "UUID", RequiredField("The UUID of the deployment"))
        .field("deployed_at", "datetime", RequiredField("Time at which the instance was deployed"))
        .field("container_id", "Optional[str]", Field(none, "Container ID of the instance"))
        .field("node_id", "Optional[UUID]", Field(none, "Node ID where the instance is running"))
        .field("host_name", "Optional[str]", Field(none, "Name of the host"))
        .field("files_synced", "Optional[bool]", Field(none, "Whether the files are synced"))
        .field("listen_port", "Optional[int]", Field(none, "Port on which the instance is listening"))
        .field("status", "Optional[str]", Field(uninitialized, "Status of the instance"))
        .from_attributes()
        .build();

    // Adds three optional display fields on top of ModelDeployment; its required fields are all
    // inherited: m_id, m_config_id, id, requested_at and created_at.
    kit::RecordBuilder(m, "UIModelDeployment", {ModelDeployment})
        .field("m_name", "Optional[str]", Field(none, "Name of the model"))
        .field("m_config_name", "Optional[str]",
               Field(none, "Name of the model configuration used for deployment"))
        .field("host_ip", "Optional[str]",
               Field(none, "IP address associated with the host_name in case resolution is "
                           "failing for client"))
        .from_attributes()
        .build();

    // App deployments.
    kit::RecordBuilder(m, "PortMapping", {BaseModel})
        .field("container_port", "int", RequiredField("Internal container port to map"))
        .field("port_name", "Optional[str]",
               Field(none, "Descriptive name for this port (e.g., 'http', 'admin')"))
        .field("is_primary", "bool", Field(no, "Whether this is the primary port for Traefik routing"))
        .from_attributes()
        .build();

    // AppDeployment declares these four again, unchanged; they keep their places.
    const auto model_choice = [&](kit::RecordBuilder &r) -> kit::RecordBuilder & {
        // Appends the four model-preference fields to the given builder and returns that same
        // builder by reference, so the caller's chain goes on with the same record; it is used for
        // CreateAppDeployment and again for AppDeployment.
        return r
            .field("preferred_model_type", "Optional[str]",
                   Field(py::str("any"), "Preferred model type: any, large, reasoning, fast, vl"))
            .field("fail_if_model_type_unavailable", "bool",
                   Field(no, "Fail deployment if preferred model type unavailable"))
            .field("preferred_model_name", "Optional[str]",
                   Field(none, "Specific model name to prefer (substring match)"))
            .field("fail_if_model_name_unavailable", "bool",
                   Field(no, "Fail deployment if preferred model name not found"));
    };

    // Held in a named builder rather than one chained expression, because its fields are added in
    // two steps: the shared model_choice fields come after env_vars, and both steps come before
    // from_attributes and build.
    kit::RecordBuilder create_app(m, "CreateAppDeployment", {BaseModel});
    // port_mappings names PortMapping, which is already built above; name is this record's only
    // required field.
    create_app.field("name", "str", RequiredField("Name of the app deployment"))
        .field("template_id", "Optional[UUID]", Field(none, "The UUID of the app template to use"))
        .field("min_copies", "int", Field(one, "Minimum number of copies to maintain"))
        .field("starting_copies", "int", Field(one, "Number of copies to start with"))
        .field("max_copies", "Optional[int]", Field(none, "Maximum number of copies allowed"))
        .field("serve_path", "Optional[str]", Field(none, "Optional path prefix for the deployment"))
        .field("lb_port", "int", Field(py::int_(0), "Port on which the load balancer is listening"))
        .field("port_mappings", "Optional[List[PortMapping]]", Field(none, "Optional explicit port mappings"))
        .field("runtime_resources_id", "Optional[UUID]",
               Field(none, "Optional ID of the resource specification (e.g., CPU, memory "
                           "limits) for this deployment"))
        .field("env_vars", "Optional[Dict[str, str]]",
               Field(none, "Environment variables to pass to the app container"));
    // The chain's result is the create_app builder itself, so from_attributes applies to it and
    // the next line can build it.
    model_choice(create_app).from_attributes();
    // Kept because AppDeployment uses it as its base class.
    py::object CreateAppDeployment = create_app.build();

    // Extends CreateAppDeployment; 'AppInstance' is quoted in the instances annotation because
    // AppInstance is built further down, after AppPortMapping.
    kit::RecordBuilder app(m, "AppDeployment", {CreateAppDeployment});
    app.field("id", "UUID", RequiredField("The UUID of the deployment"))
        .field("requested_at", "datetime", RequiredField("Time at which the deployment was requested"))
        .field("deployed_at", "Optional[datetime]", Field(none, "Time at which the deployment was started"))
        .field("status", "str", Field(uninitialized, "Status of the deployment"))
        .field("instances", "List['AppInstance']",
               FactoryField(list, "List of instances associated with the deployment"))
        .field("created_at", "datetime", RequiredField("Time at which the deployment was created"))
        .field("compose_yml", "Optional[str]", Field(none, "The docker-compose YML from the template"));
    // The four preference fields are added again here, and image_status after them, so
    // image_status is the last field this builder adds.
    model_choice(app)
        .field("image_status", "Optional[Dict]",
               Field(none, "Runtime information about container image pull status"))
        .from_attributes();
    // The class is not kept: no later record derives from AppDeployment, and the build binds it on
    // the module, where its name resolves.
    app.build();

    // Built before AppInstance, whose port_mappings annotation names AppPortMapping; unlike
    // PortMapping, it records a host port and the instance it belongs to, and every field is
    // required except port_name and is_primary.
    kit::RecordBuilder(m, "AppPortMapping", {BaseModel})
        .field("id", "UUID", RequiredField("The UUID of the port mapping"))
        .field("instance_id", "UUID", RequiredField("The UUID of the instance this port is associated with"))
        .field("host_port", "int", RequiredField("External port on the host"))
        .field("container_port", "int", RequiredField("Internal port inside the container"))
        .field("port_name", "Optional[str]", Field(none, "Descriptive name for this port"))
        .field("is_primary", "bool", Field(no, "Whether this is the primary port for Traefik routing"))
        .field("created_at", "datetime", RequiredField("Time at which the port mapping was created"))
        .from_attributes()
        .build();

    // Mirrors ModelInstance without files_synced and adds port_mappings, which starts as an empty
    // list of its own when not given; listen_port keeps a single primary port beside it.
    kit::RecordBuilder(m, "AppInstance", {BaseModel})
        .field("id", "UUID", RequiredField("The UUID of the instance"))
        .field("deployment_id", "UUID", RequiredField("The UUID of the deployment"))
        .field("deployed_at", "datetime", RequiredField("Time at which the instance was deployed"))
        .field("container_id", "Optional[str]", Field(none, "Container ID of the instance"))
        .field("node_id", "Optional[UUID]", Field(none, "Node ID where the instance is running"))
        .field("host_name", "Optional[str]", Field(none, "Name of the host"))
        .field("listen_port", "Optional[int]",
               Field(none, "Primary port on which the instance is listening (legacy)"))
        .field("status", "Optional[str]", Field(uninitialized, "Status of the instance"))
        .field("port_mappings", "List[AppPortMapping]", FactoryField(list, "Ports mapped for this instance"))
        .from_attributes()
        .build();

    // Container logs: docstrings, and the base model's configuration.
    kit::RecordBuilder(m, "ContainerLogResponse", {BaseModel})
        .doc("Response model for container log access.")
        .field("deployment_id", "UUID", RequiredField("The UUID of the deployment"))
        .field("engine_type", "Optional[str]", Field(none, "Engine type (vllm, llamacpp, etc.)"))
        .field("container_id", "Optional[str]", Field(none, "Container ID if available"))
        .field("log_file_path", "str", RequiredField("Path to the log file"))
        .field("logs", "List[str]", RequiredField("Array of log lines"))
        .field("total_lines_seen", "int", RequiredField("Total number of lines ever captured"))
        .field("current_lines_stored", "int", RequiredField("Number of lines currently stored"))
        .field("compressed", "bool", RequiredField("Whether logs have been compressed to head+tail"))
        .field("capture_active", "bool", RequiredField("Whether log capture is currently active"))
        .build();

    // These three log records skip from_attributes, so they keep only the configuration inherited
    // from BaseModel. patterns_detected is required, while failure_lines may be left out and then
    // starts empty.
    kit::RecordBuilder(m, "ContainerLogPatternResponse", {BaseModel})
        .doc("Response model for container log pattern analysis.")
        .field("deployment_id", "UUID", RequiredField("The UUID of the deployment"))
        .field("patterns_detected", "Dict[str, bool]",
               RequiredField("Map of pattern types to detection status"))
        .field("failure_lines", "List[Dict[str, str]]",
               FactoryField(list, "Lines where failures were detected"))
        .field("analysis_timestamp", "datetime", RequiredField("When the analysis was performed"))
        .build();

    // Both fields are required; each log entry is a str-to-str mapping, and no fixed keys are
    // checked here.
    kit::RecordBuilder(m, "ContainerLogListResponse", {BaseModel})
        .doc("Response model for listing available container logs.")
        .field("engine_type", "str", RequiredField("Engine type (vllm, llamacpp, etc.)"))
        .field("logs", "List[Dict[str, str]]", RequiredField("Available log files with metadata"))
        .build();
}
