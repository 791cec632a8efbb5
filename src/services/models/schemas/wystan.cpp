// wystan.cpp: model family records, the create request and the stored family.
#include "kit/kit.hpp"

KIT_MODULE(wystan, m) {
    py::object BaseModel = kit::import_relative(m, ".solvane", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    py::object datetime = kit::import_from("datetime", "datetime");
    m.attr("datetime") = datetime;
    py::object UUID = kit::import_from("uuid", "UUID");
    m.attr("UUID") = UUID;

    py::object str = py::module_::import("builtins").attr("str");

    // The class is kept because ModelFamily below subclasses it. The record itself holds only the
    // required name.
    py::object CreateModelFamily =
        kit::RecordBuilder(m, "CreateModelFamily", {BaseModel})
            .doc("Object for Creating Model Families, instantiable\n    e.g.: Llama, GPT2, BERT, etc.")
            .field("name", str)
            .from_attributes()
            .build();

    // Because it derives from CreateModelFamily and not directly from BaseModel, it inherits name
    // and adds id and created_timestamp. None of the three fields has a default.
    kit::RecordBuilder(m, "ModelFamily", {CreateModelFamily})
        .doc("A model family, after creation (meaning it includes an RESTful id)")
        .field("id", UUID)
        .field("created_timestamp", datetime)
        .from_attributes()
        .build();
}
