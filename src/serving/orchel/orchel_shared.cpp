// orchel_shared.cpp: what the app API and the tool API share (orchel_shared.hpp).
#include "orchel_shared.hpp"

namespace orchel {

// Looks the pool of the given kind up on every call and hands back its bound run method; this
// module's callers pass "store" for template store work and "remote" for remote index work.
py::object workers(py::handle kind) {
    return kit::import_module("brindlex.serving.workers").attr("pool"_id)(kind).attr("run"_id);
}

// The attribute is checked first, so a template with no source_type counts as a user's and never
// raises here; otherwise its source name must equal the platform's own.
bool is_platform(py::handle t) {
    return kit::has_attr(t, "source_type"_id) &&
           kit::eq(t.attr("source_type"_id).attr("name"_id), "BRINDLEX"_id);
}

py::dict remote_status(py::handle remote, py::handle listing, py::handle template_service,
                       const Compared &compared) {
    py::object entries = kit::call_method(remote, listing);
    // Indexed once, so that each remote entry is matched with one look-up.
    py::dict platform;
    for (py::handle t : py::iter(kit::call_method(template_service, "list_templates"_id))) {
        if (!is_platform(t)) continue;
        py::object name = t.attr("name"_id);
        // A null takes_part admits every platform template. With a filter, only accepted names are
        // indexed, so a remote entry whose name the filter rejects can only count as new.
        if (!compared.takes_part || compared.takes_part(name)) platform[name] = t;
    }

    py::list new_names, updates;
    for (py::handle entry : py::iter(entries)) {
        py::object name = kit::get(entry, "name"_id);
        if (!kit::truthy(name)) continue;
        // No stored value is None: a template without source_type is never the platform's.
        py::object local = kit::get(platform, name);
        // With false_is_missing, a stored template that is false by the truth test counts as
        // absent and its name is reported as new.
        if (local.is_none() || (compared.false_is_missing && !kit::truthy(local))) {
            new_names.append(name);
            continue;
        }
        // A remote entry with no version counts as "1.0.0". Plain inequality decides, so a remote
        // "1.0" against a local "1.0.0" counts as an update.
        py::object version = kit::get(entry, "version"_id, "1.0.0"_id);
        py::object local_version = local.attr("version"_id);
        if (!kit::ne(version, local_version)) continue;
        py::dict update;
        update["id"] = kit::str(local.attr("id"_id));
        update["name"] = name;
        update["local_version"] = local_version;
        update["remote_version"] = version;
        updates.append(update);
    }
    py::dict answer;
    answer["new_templates_available"] = py::len(new_names);
    answer["updates_available"] = py::len(updates);
    answer["new_template_names"] = new_names;
    answer["updateable_templates"] = updates;
    answer["cache_status"] = kit::call_method(remote, "get_cache_status"_id);
    return answer;
}

}  // namespace orchel
