// dunmarrow.cpp: adds the sign-in fields to the users table, and removes them again.
#include "kit/kit.hpp"

namespace {

const char *const kColumns[] = {"first_name", "last_name", "department", "job_title"};

}  // namespace

KIT_MODULE(dunmarrow, m) {
    m.doc() = "Migration script to add new fields to the users table for enhanced OAuth integration.";
    m.attr("op") = kit::import_from("alembic", "op");
    m.attr("sa") = kit::import_module("sqlalchemy");
    m.attr("JSON") = kit::import_from("sqlalchemy.dialects.postgresql", "JSON");

    // `op` and `sa` are looked up when called: the runner binds the proxy to its context then.
    kit::def(m, "upgrade", {}, [](kit::Args &a) {
        py::object op = a.global("op"), sa = a.global("sa");
        for (const char *name : kColumns)
            op.attr("add_column")("users", sa.attr("Column")(name, sa.attr("String")(), "nullable"_a = true));
        op.attr("add_column")("users",
                              sa.attr("Column")("custom_attributes", a.global("JSON"), "nullable"_a = true));
        return py::none();
    });
    kit::def(m, "downgrade", {}, [](kit::Args &a) {
        py::object op = a.global("op");
        for (const char *name : {"custom_attributes", "job_title", "department", "last_name", "first_name"})
            op.attr("drop_column")("users", name);
        return py::none();
    });
}
