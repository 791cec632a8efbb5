// downloads.cpp: records of the model download API.
#include "kit/kit.hpp"

KIT_MODULE(downloads, m) {
    // BaseModel is imported relative to this module's package and set as a module attribute, so
    // the records below derive from it and the name stays visible on the module.
    py::object BaseModel = kit::import_relative(m, ".solvane", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    // Optional and List are exposed on the module only as names. The field types below are built
    // with kit::Optional and kit::List instead.
    m.attr("Optional") = kit::typing("Optional");
    m.attr("List") = kit::typing("List");
    py::object datetime = kit::import_from("datetime", "datetime");
    m.attr("datetime") = datetime;
    py::object UUID = kit::import_from("uuid", "UUID");
    m.attr("UUID") = UUID;

    py::module_ builtins = py::module_::import("builtins");
    // These builtin types are fetched once and reused as field types by every record in the
    // module.
    py::object str = builtins.attr("str"), int_ = builtins.attr("int"), bool_ = builtins.attr("bool"),
               float_ = builtins.attr("float");
    // This single None value is the default for each optional field, so such fields may be left
    // out when a record is created.
    py::none none;

    // Only model is required. A request that omits deploy_after_download asks for deployment,
    // since that field defaults to True, and the Optional type still allows an explicit None. For
    // example, {"model": "x"} leaves version, hub, files_to_download and novice_selected_context
    // as None and deploy_after_download as True.
    kit::RecordBuilder(m, "ModelDownloadRequest", {BaseModel})
        .doc(kit::block_doc({"Request object for downloading a model."}))
        .field("model", str)
        .field("version", kit::Optional(str), none)
        .field("hub", kit::Optional(str), none)
        .field("files_to_download", kit::Optional(kit::List(str)), none)
        .field("deploy_after_download", kit::Optional(bool_), py::bool_(true))
        .field("novice_selected_context", kit::Optional(int_), none)
        .build();

    // Both model and file_name are required, and version and hub default to None. This record has
    // no deploy flag and no file list, unlike the whole-model request.
    kit::RecordBuilder(m, "ModelFileDownloadRequest", {BaseModel})
        .doc(kit::block_doc({"Request object for downloading a specific file from a model."}))
        .field("model", str)
        .field("file_name", str)
        .field("version", kit::Optional(str), none)
        .field("hub", kit::Optional(str), none)
        .build();

    // id, m_id, name, download and is_downloading must be given. Every progress field defaults to
    // None, so a status can be built before any progress is known. Elapsed, remaining and
    // throughput are strings, the percentage and pid are ints, and the process start time is a
    // float.
    kit::RecordBuilder(m, "ModelDownloadStatus", {BaseModel})
        .doc(kit::block_doc({"Status object for a model download."}))
        .field("id", UUID)
        .field("m_id", UUID)
        .field("name", str)
        .field("download", bool_)
        .field("is_downloading", bool_)
        .field("storage_location", kit::Optional(str), none)
        .field("download_node", kit::Optional(str), none)
        .field("download_percentage", kit::Optional(int_), none)
        .field("download_elapsed", kit::Optional(str), none)
        .field("download_remaining", kit::Optional(str), none)
        .field("download_throughput", kit::Optional(str), none)
        .field("dl_requested_at", kit::Optional(datetime), none)
        .field("download_pid", kit::Optional(int_), none)
        .field("download_process_start_time", kit::Optional(float_), none)
        .field("download_cancelled_at", kit::Optional(datetime), none)
        .build();

    // result, message and file_id are required, and cancelled_at stays None unless set. Its doc is
    // a plain string rather than passing through kit::block_doc as the records above do.
    kit::RecordBuilder(m, "ModelDownloadCancelResponse", {BaseModel})
        .doc("Response object for download cancellation.")
        .field("result", bool_)
        .field("message", str)
        .field("file_id", UUID)
        .field("cancelled_at", kit::Optional(datetime), none)
        .build();

    // Plain [] defaults: pydantic copies them, so no two records share a list.
    kit::RecordBuilder(m, "BulkDownloadCancelResponse", {BaseModel})
        .doc("Response object for bulk download cancellation.")
        .field("result", bool_)
        .field("message", str)
        .field("total_downloads", int_)
        .field("cancelled_count", int_)
        .field("failed_count", int_)
        .field("cancelled_files", kit::List(UUID), py::list())
        .field("failed_files", kit::List(UUID), py::list())
        .field("cancelled_at", kit::Optional(datetime), none)
        .build();
}
