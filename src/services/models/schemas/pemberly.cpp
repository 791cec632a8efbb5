// pemberly.cpp: records of the model search API.
#include "kit/kit.hpp"

KIT_MODULE(pemberly, m) {
    py::object BaseModel = kit::import_relative(m, ".solvane", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    m.attr("List") = kit::typing("List");
    m.attr("Optional") = kit::typing("Optional");
    py::object UUID = kit::import_from("uuid", "UUID");
    m.attr("UUID") = UUID;
    // The host's model record; it must load before any search record names it.
    py::object Model = kit::import_relative(m, ".model", "Model");
    m.attr("Model") = Model;

    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), int_ = builtins.attr("int"), bool_ = builtins.attr("bool");
    py::none none;

    // Only query is required. exact defaults to False and limit to 100, so a bare query is an
    // inexact search capped at 100. Every record in this file is built with from_attributes().
    kit::RecordBuilder(m, "ModelSearchRequest", {BaseModel})
        .field("query", str)
        .field("hubs_to_search", kit::Optional(kit::List(str)), none)
        .field("exact", kit::Optional(bool_), py::bool_(false))
        .field("limit", kit::Optional(int_), py::int_(100))
        .from_attributes()
        .build();

    // The built class is kept in ModelSearchResult because the response below uses it as its list
    // element type, so this record must be built first. Each result nests a full Model.
    py::object ModelSearchResult = kit::RecordBuilder(m, "ModelSearchResult", {BaseModel})
                                       .field("id", kit::Optional(UUID), none)
                                       .field("model", Model)
                                       .from_attributes()
                                       .build();

    // results and total_results are both required, and total_results is set on its own rather than
    // derived from the length of results here.
    kit::RecordBuilder(m, "ModelSearchResponse", {BaseModel})
        .field("results", kit::List(ModelSearchResult))
        .field("total_results", int_)
        .from_attributes()
        .build();

    // hub and model are required, and version defaults to None.
    kit::RecordBuilder(m, "HubModelFileSearch", {BaseModel})
        .field("hub", str)
        .field("model", str)
        .field("version", kit::Optional(str), none)
        .from_attributes()
        .build();
}
