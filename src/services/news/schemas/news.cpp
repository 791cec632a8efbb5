// news.cpp: records of the news feed API.
#include "kit/kit.hpp"

namespace {

// Rendered in the record's JSON schema only; nothing validates against it.
constexpr const char *kExampleContent =
    "## Latest Brindlex Updates\n"
    "\n"
    "### Brindlex 0.9.0 Released\n"
    "*January 10, 2025*\n"
    "\n"
    "Major update with improved model deployment, enhanced UI, and better performance "
    "monitoring.\n"
    "\n"
    "### New Model Support\n"
    "*January 5, 2025*\n"
    "\n"
    "Added support for **Llama 3.3**, **DeepSeek V3**, and **Qwen 2.5** series models.";

}  // namespace

KIT_MODULE(news, m) {
    py::object BaseModel = kit::import_relative(m, ".solvane", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    // Field is pydantic's field helper. Every field below is built with it so that it carries a
    // description, and it is exposed on the module like the other imported names.
    py::object Field = kit::import_from("pydantic", "Field");
    m.attr("Field") = Field;
    m.attr("Optional") = kit::typing("Optional");
    m.attr("List") = kit::typing("List");
    py::object datetime = kit::import_from("datetime", "datetime");
    m.attr("datetime") = datetime;

    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), int_ = builtins.attr("int"), bool_ = builtins.attr("bool");
    // Every field is Field(...) with keywords only: default= where there is one.
    auto required = [&](const char *description) { return Field("description"_a = description); };
    // Fields built with required() pass no default, so pydantic treats them as mandatory. This
    // helper adds the default alongside the description.
    auto with_default = [&](py::object value, const char *description) {
        return Field("default"_a = value, "description"_a = description);
    };

    // The field names lastUpdated and totalItems keep their camelCase spelling as written, with no
    // alias set. All three fields are required.
    py::object NewsMetadata = kit::RecordBuilder(m, "NewsMetadata", {BaseModel})
                                  .doc(kit::block_doc({"Metadata for news feed."}))
                                  .field("version", str, required("Version of the news feed format"))
                                  .field("lastUpdated", datetime, required("When the news was last updated"))
                                  .field("totalItems", int_, required("Total number of news items"))
                                  .build();

    // date is a plain str, so the YYYY-MM-DD format named in its description is not enforced by
    // the type. featured defaults to False and tags to an empty list, and every other field is
    // required.
    py::object NewsItem =
        kit::RecordBuilder(m, "NewsItem", {BaseModel})
            .doc(kit::block_doc({"Individual news item."}))
            .field("id", str, required("Unique identifier for the news item"))
            .field("title", str, required("Title of the news item"))
            .field("date", str, required("Publication date in YYYY-MM-DD format"))
            .field("category", str, required("Category of the news item"))
            .field("content", str, required("Markdown content of the news item"))
            .field("featured", bool_, with_default(py::bool_(false), "Whether this item is featured"))
            .field("author", str, required("Author of the news item"))
            // pydantic copies a mutable default per record, so items never share tags.
            .field("tags", kit::List(str), with_default(py::list(), "Tags associated with the news item"))
            .build();

    // This record nests the NewsMetadata and NewsItem classes built above, so those must be built
    // first. Nothing here checks that an item's category appears in categories.
    kit::RecordBuilder(m, "NewsResponse", {BaseModel})
        .doc(kit::block_doc({"Complete news response structure."}))
        .field("metadata", NewsMetadata, required("News feed metadata"))
        .field("categories", kit::List(str), required("Available news categories"))
        .field("items", kit::List(NewsItem), required("List of news items"))
        .build();

    // The example sets content and timestamp but leaves error out, and the timestamp is given as
    // an ISO string rather than a datetime.
    py::dict example("content"_a = kExampleContent, "timestamp"_a = "2025-01-15T00:00:00Z");
    // Every field is Optional with a None default, so an empty record is valid, and a failed fetch
    // can fill in error alone. The config places the example under json_schema_extra, which
    // pydantic adds to the generated JSON schema.
    kit::RecordBuilder(m, "NewsContent", {BaseModel})
        .doc(kit::block_doc({"Pydantic model for news content returned from the API.",
                             "Legacy model for backward compatibility."}))
        .field("content", kit::Optional(str),
               with_default(py::none(), "The markdown content of the news item"))
        .field("error", kit::Optional(str), with_default(py::none(), "Error message if news fetch failed"))
        .field("timestamp", kit::Optional(datetime),
               with_default(py::none(), "When this news content was retrieved"))
        .config(py::dict("json_schema_extra"_a = py::dict("example"_a = example)))
        .build();
}
