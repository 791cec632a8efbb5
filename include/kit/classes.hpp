// classes.hpp: Python classes (pydantic records included) built by calling the
// base's metaclass, the way a class statement does.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;

/// class Name(*bases, **keywords): <namespace>
/// Members are set in call order, which is the order the class sees them in.
class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases = {});
    virtual ~ClassBuilder() = default;

    ClassBuilder &doc(std::string text);
    ClassBuilder &attr(std::string name, py::object value);
    ClassBuilder &keyword(std::string name, py::object value);
    ClassBuilder &method(std::string name, Signature sig, SyncBody body, std::string doc = {});
    ClassBuilder &async_method(std::string name, Signature sig, AsyncBody body, std::string doc = {});
    ClassBuilder &classmethod(std::string name, Signature sig, SyncBody body, std::string doc = {});
    ClassBuilder &async_classmethod(std::string name, Signature sig, AsyncBody body, std::string doc = {});
    ClassBuilder &staticmethod(std::string name, Signature sig, SyncBody body, std::string doc = {});
    /// property(fget[, fset]); the getter takes (self), the setter (self, value).
    ClassBuilder &property(std::string name, SyncBody getter, SyncBody setter = {}, std::string doc = {});
    /// A nested plain class (`class Config: from_attributes = True`).
    ClassBuilder &nested(std::string name, py::dict attrs);

    /// Create the class, bind it on the module under its name, and return it.
    py::object build();
    /// Create the class and return it without binding it: a class the module makes for its own
    /// use and does not name (a global of the same name keeps its value, or stays missing).
    virtual py::object make();

    const std::string &name() const { return name_; }
    std::string qualname(const std::string &member) const { return name_ + "." + member; }

protected:
    py::object make_function(std::string name, Signature sig, SyncBody body, std::string doc);
    py::module_ m_;
    std::string name_;
    std::vector<py::object> bases_;
    std::vector<std::pair<std::string, py::object>> members_;
    py::dict keywords_;
    std::vector<std::pair<std::string, py::object>>
        wrapped_;  // inside classmethod, property ...: need their owner
};

/// A pydantic record: fields in declaration order, with `Field(...)`
/// defaults, docstring and a nested `Config`. Text annotations and forward
/// references resolve against the module's namespace, never a caller's frame.
class RecordBuilder : public ClassBuilder {
public:
    /// Bases default to pydantic.BaseModel.
    RecordBuilder(py::module_ m, std::string name, std::vector<py::object> bases = {});
    /// A required field.
    RecordBuilder &field(std::string name, py::object annotation);
    /// A field with a default: a plain value or a `Field(...)` object.
    RecordBuilder &field(std::string name, py::object annotation, py::object default_);
    /// The same with the annotation held as text ("Optional[UUID]"), which
    /// pydantic resolves by name against the module's namespace.
    RecordBuilder &field(std::string name, const char *annotation) {
        return field(std::move(name), py::str(annotation));
    }
    RecordBuilder &field(std::string name, const char *annotation, py::object default_) {
        return field(std::move(name), py::str(annotation), std::move(default_));
    }
    RecordBuilder &doc(std::string text) {
        ClassBuilder::doc(std::move(text));
        return *this;
    }
    /// class Config: <attrs>
    RecordBuilder &config(py::dict attrs) {
        nested("Config", std::move(attrs));
        return *this;
    }
    /// class Config: from_attributes = True (a record read from an object's attributes).
    RecordBuilder &from_attributes();
    py::object make() override;

private:
    py::dict annotations_;
};

/// A docstring as a class body writes it in block form: each line on a line of its own,
/// indented by four, and the closing quotes on their own line ("\n    line\n    ").
std::string block_doc(std::initializer_list<const char *> lines);

/// pydantic.Field(default, description=...); no description when empty.
py::object Field(py::object default_, std::string description = {});
/// pydantic.Field(..., description=...): required.
py::object RequiredField(std::string description = {});
/// pydantic.Field(default_factory=factory, description=...).
py::object FactoryField(py::object factory, std::string description = {});

/// typing constructs, as a Python module would write them.
py::object Optional(py::object t);
py::object List(py::object t);
py::object Dict(py::object k, py::object v);
py::object Any();
/// typing.Optional[...] and typing.List[...] of several forms share these.
py::object typing(const char *name);

}  // namespace kit
