// orchel_shared.hpp: what the app API (velmora) and the tool API (castrel) share: the host's
// workers, the platform's own templates and the comparison of the remote template index with them.
#pragma once

#include "kit/kit.hpp"

namespace orchel {

/// The host's workers of one kind of slow work: `run(work, *args)` awaits it there, or answers 503
/// when no worker, or none of the user's share of them, is to be had within a short wait.
py::object workers(py::handle kind);

/// A template of the platform's own: stored by a catalogue import or a remote sync, whatever its
/// name (a user's template may share it).
bool is_platform(py::handle t);

/// Where the two APIs' comparisons differ.
struct Compared {
    /// The names of the platform's templates that take part (null: every one).
    bool (*takes_part)(py::handle name);
    /// Whether a template found under a name that is false by the truth test counts as none.
    bool false_is_missing;
};

/// The remote status answer: each entry of `remote.<listing>()` whose name no platform template of
/// `template_service.list_templates()` has is new; one whose version differs from that template's
/// (compared by `!=`: versions are not ordered) is an update. Of two templates of one name the
/// later one counts. get_cache_status() of `remote` is asked last.
py::dict remote_status(py::handle remote, py::handle listing, py::handle template_service,
                       const Compared &compared);

}  // namespace orchel
