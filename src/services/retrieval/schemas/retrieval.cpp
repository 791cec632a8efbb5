// retrieval.cpp: records of the retrieval API, on pydantic's own base model.
#include "kit/kit.hpp"

// Defines the retrieval module's request and response records as pydantic models. It imports
// BaseModel and the typing aliases, republishes them on the module, then builds each record field
// by field with a type and an optional default.
KIT_MODULE(retrieval, m) {
    py::object BaseModel = kit::import_from("pydantic", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    m.attr("List") = kit::typing("List");
    m.attr("Dict") = kit::typing("Dict");
    m.attr("Any") = kit::typing("Any");
    m.attr("Optional") = kit::typing("Optional");

    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), int_ = builtins.attr("int"), bool_ = builtins.attr("bool");
    py::none none;
    // Each call builds a fresh Dict(str, Any) type, used for pathspec, ray_kwargs and each dataset
    // entry.
    auto mapping = [&] { return kit::Dict(str, kit::Any()); };

    // Only query lacks a default, so it is the one required field.
    kit::RecordBuilder(m, "RetrieveDatasetsRequest", {BaseModel})
        .field("query", str)
        .field("platform", kit::Optional(str), none)
        .field("environment", kit::Optional(str), none)
        .field("owners", kit::Optional(kit::List(str)), none)
        .field("container", kit::Optional(str), none)
        .field("location", kit::Optional(str), none)
        .field("pathspec", kit::Optional(mapping()), none)
        .field("iterator", kit::Optional(bool_), py::bool_(false))
        .field("ray_mode", kit::Optional(str), py::str("read_binary_files"))
        .field("ray_kwargs", kit::Optional(mapping()), none)
        .build();

    kit::RecordBuilder(m, "RetrieveDatasetsResponse", {BaseModel})
        .field("datasets", kit::List(mapping()))
        .build();

    // collections and query are required; max_results falls back to 100.
    kit::RecordBuilder(m, "RetrieveRelevantChunksRequest", {BaseModel})
        .field("collections", kit::List(str))
        .field("query", str)
        .field("catalog_urns", kit::Optional(kit::List(str)), none)
        .field("max_results", int_, py::int_(100))
        .build();

    // Kept because build returns the record class, which the chunk response below uses as its list
    // element type, so it must be built first.
    py::object ChunkData = kit::RecordBuilder(m, "ChunkData", {BaseModel})
                               .field("source", str)
                               .field("offset", int_)
                               .field("data", str)
                               .build();

    kit::RecordBuilder(m, "RetrieveRelevantChunksResponse", {BaseModel})
        .field("chunks", kit::List(ChunkData))
        .build();
}
