// solvane.cpp: the common base model of the platform's API records.
#include "kit/kit.hpp"

namespace {

/// fn(*args, **kwargs) with the bound *args tuple and **kwargs dict passed on as they are.
py::object call(py::handle fn, kit::Args &a) {
    PyObject *kwargs = PyDict_GET_SIZE(a[2].ptr()) ? a[2].ptr() : nullptr;
    PyObject *result = PyObject_Call(fn.ptr(), a[1].ptr(), kwargs);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The choice is made at every call: the installed pydantic decides, not the
// one that was present when the class was made.
py::object model_validate(kit::Args &a) {
    py::handle cls = a[0];
    // A null default: absent where hasattr() would say False.
    if (py::object native = kit::getattr(a.super(cls), "model_validate"_id, py::handle()))
        return call(native, a);
    return call(cls.attr("from_orm"), a);
}

py::object from_orm(kit::Args &a) {
    py::handle cls = a[0];
    if (py::object native = kit::getattr(a.super(cls), "from_orm"_id, py::handle())) return call(native, a);
    return call(cls, a);
}

}  // namespace

KIT_MODULE(solvane, m) {
    py::object PydanticBaseModel = kit::import_from("pydantic", "BaseModel");
    m.attr("PydanticBaseModel") = PydanticBaseModel;

    const kit::Signature any_args{kit::Param("cls"), kit::star_args(), kit::star_kwargs()};
    kit::RecordBuilder base(m, "BaseModel", {PydanticBaseModel});
    base.doc("extending pydantic's BaseModel to account for rollback to 1.x to support Ray "
             "more easily\n    ");
    base.classmethod("model_validate", any_args, model_validate);
    base.classmethod("from_orm", any_args, from_orm);
    base.config(py::dict("from_attributes"_a = true));
    base.build();
}
