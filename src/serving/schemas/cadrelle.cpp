// cadrelle.cpp: the prompt-format record.
#include "kit/kit.hpp"

// Binds pydantic's BaseModel and Field and typing's Optional as attributes of this module, then
// builds the single record PromptFormat on that BaseModel; each of its fields is given a default,
// so it can be made with no arguments.
KIT_MODULE(cadrelle, m) {
    py::object BaseModel = kit::import_from("pydantic", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    m.attr("Field") = kit::import_from("pydantic", "Field");
    m.attr("Optional") = kit::typing("Optional");

    const py::object str = kit::str_type();
    // Every field but cadrelle is typed Optional[str], so None is accepted even though each
    // default is a string.
    const py::object text = kit::Optional(str);
    // Single str objects reused as the default of several fields; Python strings are immutable, so
    // sharing one object between fields changes nothing.
    const py::str newline("\n"), two_newlines("\n\n");
    using kit::Field;

    // The default template's placeholders name this record's own fields, except {system_message}
    // and {prompt}, which no field here supplies; the three assistant fields have no placeholder
    // in it.
    kit::RecordBuilder(m, "PromptFormat", {BaseModel})
        .doc("An object with formatting details")
        .field("cadrelle", str,
               Field(py::str("{preamble}{system_header}{newline_after_system_header}"
                             "{system_message}{newlines_after_system}{user_header}"
                             "{newline_after_user_header}{prompt}{newlines_after_user}"),
                     "The format of the prompt"))
        .field("preamble", text, Field(py::str(""), "The preamble of the prompt"))
        .field("system_header", text, Field(py::str("### System Message"), "The system header of the prompt"))
        .field("newline_after_system_header", text, Field(newline, "Newline after system header"))
        .field("newlines_after_system", text, Field(two_newlines, "Newlines after system message"))
        .field("user_header", text, Field(py::str("### User Message"), "The user header of the prompt"))
        .field("newline_after_user_header", text, Field(newline, "Newline after user header"))
        .field("newlines_after_user", text, Field(two_newlines, "Newlines after user message"))
        .field("assistant_header", text,
               Field(py::str("### Assistant"), "The assistant header of the prompt"))
        .field("newline_after_assistant_header", text, Field(newline, "Newline after assistant header"))
        .field("newlines_after_assistant", text, Field(two_newlines, "Newlines after assistant message"))
        .build();
}
