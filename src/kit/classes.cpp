// classes.cpp: classes and pydantic records made the way a class statement makes them.
#include "internal.hpp"

namespace kit {

// Nothing is made until build() or make(): members are kept in the order they are added, and that
// order becomes the order of the class namespace, so a later member with the same name replaces an
// earlier one.
ClassBuilder::ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases)
    : m_(std::move(m)), name_(std::move(name)), bases_(std::move(bases)) {
    ensure_types();
}

ClassBuilder &ClassBuilder::doc(std::string text) {
    members_.emplace_back("__doc__", py::str(text));
    return *this;
}

ClassBuilder &ClassBuilder::attr(std::string name, py::object value) {
    members_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Keywords reach types.prepare_class and then the metaclass call, as keywords written in a class
// statement's parentheses do; setting the same name twice keeps the last value.
ClassBuilder &ClassBuilder::keyword(std::string name, py::object value) {
    keywords_[py::str(name)] = std::move(value);
    return *this;
}

// Shared by method(), classmethod(), staticmethod() and property(): each function gets the class's
// qualified name for `name` and the builder's module.
py::object ClassBuilder::make_function(std::string name, Signature sig, SyncBody body, std::string doc) {
    return function({name, qualname(name), std::move(doc), m_}, std::move(sig), std::move(body));
}

ClassBuilder &ClassBuilder::method(std::string name, Signature sig, SyncBody body, std::string doc) {
    return attr(name, make_function(name, std::move(sig), std::move(body), std::move(doc)));
}

ClassBuilder &ClassBuilder::async_method(std::string name, Signature sig, AsyncBody body, std::string doc) {
    return attr(name, coroutine_function({name, qualname(name), std::move(doc), m_}, std::move(sig),
                                         std::move(body)));
}

// The wrapped function is also kept in wrapped_, because members_ holds only the classmethod
// object; make() gives the class to both.
ClassBuilder &ClassBuilder::classmethod(std::string name, Signature sig, SyncBody body, std::string doc) {
    py::object f = make_function(name, std::move(sig), std::move(body), std::move(doc));
    wrapped_.emplace_back(name, f);
    return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr())));
}

ClassBuilder &ClassBuilder::async_classmethod(std::string name, Signature sig, AsyncBody body,
                                              std::string doc) {
    py::object f =
        coroutine_function({name, qualname(name), std::move(doc), m_}, std::move(sig), std::move(body));
    wrapped_.emplace_back(name, f);
    return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr())));
}

ClassBuilder &ClassBuilder::staticmethod(std::string name, Signature sig, SyncBody body, std::string doc) {
    py::object f = make_function(name, std::move(sig), std::move(body), std::move(doc));
    wrapped_.emplace_back(name, f);
    return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr())));
}

// An empty setter leaves fset as None, which gives a read-only property. An empty doc is passed as
// None, so property falls back to the getter's own docstring, which carries the same text.
ClassBuilder &ClassBuilder::property(std::string name, SyncBody getter, SyncBody setter, std::string doc) {
    py::object fget = make_function(name, Signature{Param("self")}, std::move(getter), doc);
    py::object fset = py::none();
    if (setter) fset = make_function(name, Signature{Param("self"), Param("value")}, std::move(setter), {});
    wrapped_.emplace_back(name, fget);
    if (!fset.is_none()) wrapped_.emplace_back(name, fset);
    py::object prop = py::module_::import("builtins")
                          .attr("property")(fget, fset, py::none(),
                                            doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
    return attr(name, prop);
}

// Makes a plain class with no bases through type(). Entries in attrs are copied after __module__
// and __qualname__, so they may override either one.
ClassBuilder &ClassBuilder::nested(std::string name, py::dict attrs) {
    py::dict ns;
    ns["__module__"] = m_.attr("__name__");
    ns["__qualname__"] = qualname(name);
    for (auto item : attrs) ns[item.first] = item.second;
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return attr(name, type(name, py::tuple(), ns));
}

// Binds the class in the module under name_, as a top-level class statement binds its name.
py::object ClassBuilder::build() {
    py::object cls = make();
    m_.attr(name_.c_str()) = cls;
    return cls;
}

py::object ClassBuilder::make() {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    // What a class statement does: bases such as Generic[T] give their
    // __mro_entries__, the most derived metaclass is picked and asked for the
    // namespace (__prepare__), and the bases as written stay __orig_bases__.
    py::module_ types = py::module_::import("types");
    // types.resolve_bases returns the very same tuple when no base defines __mro_entries__. The
    // identity test below therefore adds __orig_bases__ only when something changed: for example,
    // (Generic[T],) resolves to (Generic,) and keeps the tuple as written.
    py::object resolved = types.attr("resolve_bases")(bases);
    py::tuple prepared = types.attr("prepare_class")(name_, resolved, keywords_);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    // These are the keywords left after prepare_class removes "metaclass"; the metaclass call
    // passes them on to __init_subclass__.
    py::dict kwds = prepared[2];
    ns["__module__"] = m_.attr("__name__");
    ns["__qualname__"] = name_;
    for (auto &[key, value] : members_) ns[py::str(key)] = value;
    if (!resolved.is(bases)) ns["__orig_bases__"] = bases;
    py::object cls = meta(name_, resolved, ns, **kwds);
    // The class statement defined them: super() and Args::owner() find it.
    for (auto &[attr_name, value] : members_) set_owner(value, cls);
    for (auto &[attr_name, fn] : wrapped_) set_owner(fn, cls);
    return cls;
}

// With no bases given, the record derives from pydantic.BaseModel.
RecordBuilder::RecordBuilder(py::module_ m, std::string name, std::vector<py::object> bases)
    : ClassBuilder(std::move(m), std::move(name),
                   bases.empty() ? std::vector<py::object>{py::module_::import("pydantic").attr("BaseModel")}
                                 : std::move(bases)) {
    // Otherwise pydantic resolves names against whatever Python frame is
    // running (importlib's, during an import), not this module.
    keyword("__pydantic_reset_parent_namespace__", py::bool_(false));
}

RecordBuilder &RecordBuilder::from_attributes() {
    return config(py::dict(py::arg("from_attributes") = true));
}

// With an annotation and no class attribute, pydantic treats the field as required.
RecordBuilder &RecordBuilder::field(std::string name, py::object annotation) {
    annotations_[py::str(name)] = std::move(annotation);
    return *this;
}

// The default becomes a class attribute beside the annotation, as `name: T = default` does in a
// class body; it may be a value built by Field().
RecordBuilder &RecordBuilder::field(std::string name, py::object annotation, py::object default_) {
    annotations_[py::str(name)] = std::move(annotation);
    attr(std::move(name), std::move(default_));
    return *this;
}

// Placing the annotations after the docstring keeps a class body's order, whether or not doc() was
// called.
py::object RecordBuilder::make() {
    // A class body's annotations come right after its docstring.
    auto at = members_.begin();
    if (at != members_.end() && at->first == "__doc__") ++at;
    members_.insert(at, {"__annotations__", annotations_});
    return ClassBuilder::make();
}

// Each line is prefixed by a newline and four spaces, and the text ends the same way. For example,
// {"A", "B"} gives "\n    A\n    B\n    ", the layout of an indented docstring.
std::string block_doc(std::initializer_list<const char *> lines) {
    std::string doc;
    for (const char *line : lines) (doc += "\n    ") += line;
    return doc + "\n    ";
}

// An empty description passes no description keyword at all.
py::object Field(py::object default_, std::string description) {
    py::object field = py::module_::import("pydantic").attr("Field");
    if (description.empty()) return field(default_);
    return field(default_, "description"_a = description);
}

// Ellipsis as the default is how pydantic's Field marks a field as required.
py::object RequiredField(std::string description) { return Field(py::ellipsis(), std::move(description)); }

py::object FactoryField(py::object factory, std::string description) {
    py::object field = py::module_::import("pydantic").attr("Field");
    if (description.empty()) return field("default_factory"_a = factory);
    return field("default_factory"_a = factory, "description"_a = description);
}

// The typing module is looked up on every call; after the first import, the import finds it
// already loaded.
py::object typing(const char *name) { return py::module_::import("typing").attr(name); }
py::object Optional(py::object t) { return typing("Optional")[t]; }
py::object List(py::object t) { return typing("List")[t]; }
// Subscripting with the tuple (k, v) is Dict[k, v].
py::object Dict(py::object k, py::object v) { return typing("Dict")[py::make_tuple(k, v)]; }
py::object Any() { return typing("Any"); }

}  // namespace kit
