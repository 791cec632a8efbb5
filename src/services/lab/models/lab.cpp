// lab.cpp: the "labs" and "user_lab_limits" tables on the host's declarative base.
#include "kit/kit.hpp"

KIT_MODULE(lab, m) {
    py::object Column = kit::import_from("sqlalchemy", "Column");
    py::object String = kit::import_from("sqlalchemy", "String");
    py::object DateTime = kit::import_from("sqlalchemy", "DateTime");
    py::object Integer = kit::import_from("sqlalchemy", "Integer");
    py::object ForeignKey = kit::import_from("sqlalchemy", "ForeignKey");
    m.attr("Column") = Column;
    m.attr("String") = String;
    m.attr("DateTime") = DateTime;
    m.attr("Integer") = Integer;
    m.attr("ForeignKey") = ForeignKey;
    py::object func = kit::import_from("sqlalchemy.sql", "func");
    m.attr("func") = func;
    py::object BaseModel = kit::import_relative(m, ".base", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    py::object uuid = kit::import_module("uuid");
    m.attr("uuid") = uuid;
    py::object get_uuid_column_type = kit::import_from("brindlex.lib.util", "get_uuid_column_type");
    m.attr("get_uuid_column_type") = get_uuid_column_type;
    // Asked of the host once: every UUID column below shares this one type object.
    py::object DBUUID = get_uuid_column_type();
    m.attr("DBUUID") = DBUUID;
    // The users table must be declared before a foreign key names its column.
    py::object DBUser = kit::import_from("brindlex.services.auth.models.auth", "DBUser");
    m.attr("DBUser") = DBUser;

    // Columns are made in declaration order: that order is the table's column order.
    py::object uuid4 = uuid.attr("uuid4");
    kit::ClassBuilder(m, "DBLab", {BaseModel})
        .attr("__tablename__", py::str("labs"))
        .attr("id", Column(DBUUID, "primary_key"_a = true, "default"_a = uuid4))
        .attr("username", Column(String, "nullable"_a = false))
        .attr("container_id", Column(String, "nullable"_a = false))
        .attr("status", Column(String, "nullable"_a = false))
        .attr("created_at", Column(DateTime, "server_default"_a = func.attr("now")()))
        .attr("updated_at",
              Column(DateTime, "server_default"_a = func.attr("now")(), "onupdate"_a = func.attr("now")()))
        .build();

    kit::ClassBuilder(m, "DBUserLabLimits", {BaseModel})
        .attr("__tablename__", py::str("user_lab_limits"))
        .attr("id", Column(DBUUID, "primary_key"_a = true, "default"_a = uuid4))
        .attr("user_id", Column(DBUUID, ForeignKey(DBUser.attr("id")), "nullable"_a = false))
        .attr("cpu_limit", Column(Integer, "nullable"_a = false, "default"_a = 1))
        .attr("memory_limit", Column(Integer, "nullable"_a = false, "default"_a = 4096))
        .build();
}
