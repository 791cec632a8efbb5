"""templates.py: the app template store, kept in the serving database (host stand-in).

Who may do what, for a request signed in as a user (brindlex.services.auth.context):
a private template exists only for its owner; a public one (the catalogue's, the
remote index's, or a user's own made public) is read by every user and changed or
deleted by its owner or an admin. A template created through the API is the
user's own (source "user", not verified) whatever the request says; only the
catalogue import and the remote sync store the platform's templates (source
"brindlex"), and only they may be "trusted" (risk tier 0): a user's template
that says so is stored "guided". Platform templates have names of their own: a
user's template cannot take a name that reads like one the catalogue or a stored
platform template holds (brindlex.lib.names), and users' templates are named
apart per owner, so none blocks or replaces a platform template of the same
name. One user keeps at most max_user_templates templates, and no template is
larger than max_template_bytes as JSON (serving settings). Outside a request the
platform itself acts, unrestricted.
"""
import os

from fastapi import HTTPException
from pydantic import ValidationError
from sqlalchemy import or_
from sqlalchemy.exc import IntegrityError

from brindlex.lib.jsonsafe import ensure_servable
from brindlex.lib.limits import check_limits
from brindlex.lib.names import bidi_control, has_control, reads_like
from brindlex.services.auth.context import request_user
from brindlex.serving.models.models import DBAppDeployment, DBAppTemplate, as_uuid, serving_session, utcnow
from brindlex.serving.orchel.remote_template_service import get_remote_template_service
from brindlex.serving.schemas.templates import (
    AppTemplate,
    CreateAppTemplate,
    RiskTier,
    TemplateSource,
    TemplateVisibility,
)
from brindlex.util.orchel import (
    get_orchel_apps_path,
    get_orchel_dir,
    is_orchel_available,
    load_orchel_apps,
    load_tool_servers,
)

# Deployments in these states no longer hold on to their template.
INACTIVE_STATES = ("STOPPED", "FAILED")
TOOL_PREFIXES = ("tool-", "mcp-")
# Fields that a remote index entry may set on a template: never `verified`, which
# an index must not be able to grant its own templates.
REMOTE_FIELDS = tuple(f for f in CreateAppTemplate.model_fields
                      if f not in ("owner_id", "source_type", "verified"))
# What an update from the index brings: content, never who may see the template.
UPDATE_FIELDS = tuple(f for f in REMOTE_FIELDS if f != "visibility")
PLATFORM = TemplateSource.BRINDLEX.value
PUBLIC = TemplateVisibility.public.value
# The requests whose templates are the platform's own: the catalogue imports (the
# remote sync stores the index's templates through import_new_remote_templates).
CATALOGUE_IMPORTS = ("import_orchel_apps", "import_tool_orchel_servers")


class ActiveDeploymentError(Exception):
    """A template cannot change while deployments still use it."""

    def __init__(self, message, active_deployments=None):
        super().__init__(message)
        self.active_deployments = list(active_deployments or [])


def _shown(value, width=60):
    """A value for a message, cut short: an error answer must not echo megabytes."""
    text = value if isinstance(value, str) else repr(value)
    return text if len(text) <= width else text[:width] + "..."


def _label(value):
    return repr(_shown(value))


def _check_image(image, where):
    """Refuse an image reference that the docker client could not be handed as it is."""
    from brindlex.serving.config import settings

    if has_control(image):
        raise ValueError(f"{where} holds a control character")
    if len(image) > settings.max_text_chars:
        raise ValueError(f"{where} is longer than {settings.max_text_chars} characters")


def _check_compose(text):
    """Refuse a compose document that is not YAML, whose services are no mapping, that names an image
    that is not text (or not one the docker client could be handed), or more images than one pull handles."""
    import yaml

    from brindlex.serving.config import settings

    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ValueError(f"compose_yml is not valid YAML: {e}") from None
    except RecursionError:
        raise ValueError("compose_yml is nested too deeply to read") from None
    if not isinstance(doc, dict):
        raise ValueError("compose_yml must be a YAML mapping")
    services = doc.get("services", {})
    if not isinstance(services, dict) or not all(isinstance(s, dict) for s in services.values()):
        raise ValueError("compose_yml: 'services' must map service names to mappings")
    images = [(name, service["image"]) for name, service in services.items() if "image" in service]
    for name, image in images:
        # A number, a date, null or !!binary would reach the docker client and the image key as they are.
        if not isinstance(image, str):
            raise ValueError(f"compose_yml: the image of service {_label(name)} is not text")
        _check_image(image, f"compose_yml: the image of service {_label(name)}")
    if len(images) > settings.max_template_images:
        raise ValueError(f"compose_yml names {len(images)} images; a template may name at most "
                         f"{settings.max_template_images}")


def _check_template(req):
    """Everything a template must be before it is stored, whoever stores it."""
    from brindlex.serving.config import settings

    check_limits(req, sized={"compose_yml": settings.max_compose_bytes})
    ensure_servable(req)
    if isinstance(req.name, str) and has_control(req.name):
        raise ValueError("name: holds a control character")
    reordering = bidi_control(req.name) if isinstance(req.name, str) else None
    if reordering is not None:
        raise ValueError(f"name: holds a bidirectional control (U+{ord(reordering):04X}), which reorders how "
                         f"the name shows")
    if req.image is not None:
        _check_image(req.image, "image")
    _check_compose(req.compose_yml)
    size = len(req.model_dump_json().encode("utf-8"))
    if size > settings.max_template_bytes:
        raise ValueError(f"template: {size} bytes as JSON, larger than {settings.max_template_bytes}")


def _error_text(e):
    if isinstance(e, ValidationError):
        return "; ".join(f"{'.'.join(map(str, err['loc'])) or 'template'}: {err['msg']}"
                         for err in e.errors())
    return str(e)


def _viewer():
    """The signed-in user of the request being served; None when the platform itself acts."""
    who = request_user()
    return None if who is None else who.user


def _visible(row, user):
    return user is None or row.visibility == PUBLIC or row.owner_id == user.id


def _changeable(row, user):
    return (user is None or row.owner_id == user.id
            or (row.visibility == PUBLIC and bool(getattr(user, "is_admin", False))))


def _catalogue_names():
    """The names that the orchel catalogue files hold (apps and tool servers)."""
    names = set()
    for path, load in ((get_orchel_apps_path(), load_orchel_apps),
                       (os.path.join(get_orchel_dir(), "tools.json"), load_tool_servers)):
        if os.path.exists(path):
            try:
                names.update(e["name"] for e in load(path) if isinstance(e.get("name"), str))
            except (OSError, ValueError):  # a broken catalogue reserves nothing
                pass
    return names


def is_catalogue_name(name):
    """Whether `name` reads like a name the orchel catalogue holds."""
    return reads_like(name, _catalogue_names())


class TemplateService:
    """App templates in the serving database; every instance shares the same store."""

    def __init__(self, database_url=None):
        self._database_url = database_url

    def _session(self):
        return serving_session(self._database_url)()

    @staticmethod
    def _record(row):
        return AppTemplate.model_validate(row)

    def _active_deployments(self, session, template_id):
        rows = (session.query(DBAppDeployment)
                .filter(DBAppDeployment.template_id == template_id,
                        DBAppDeployment.status.notin_(INACTIVE_STATES))
                .order_by(DBAppDeployment.created_at).all())
        return [{"id": str(r.id), "name": r.name, "status": r.status} for r in rows]

    def _refuse_if_used(self, session, row, action):
        active = self._active_deployments(session, row.id)
        if active:
            raise ActiveDeploymentError(
                f"Cannot {action} template '{row.name}': {len(active)} active deployment(s) use it",
                active)

    def _row(self, session, template_id, user):
        """The stored row of `template_id` if `user` may see it, else None."""
        tid = as_uuid(template_id)
        row = None if tid is None else session.get(DBAppTemplate, tid)
        return row if row is not None and _visible(row, user) else None

    @staticmethod
    def _refuse_unless_changeable(row, user):
        if not _changeable(row, user):
            raise HTTPException(status_code=403, detail="Only the template's owner may change it")

    # -- the operations the API calls -------------------------------------

    def create_template(self, req):
        """Store a new template; ValueError when it is refused."""
        if not isinstance(req, CreateAppTemplate):
            req = CreateAppTemplate.model_validate(req)
        who = request_user()
        by_user = who is not None and who.operation not in CATALOGUE_IMPORTS
        if by_user:
            # Made through the API: the user's own, whatever the request says it is.
            update = {"source_type": TemplateSource.USER, "verified": False, "owner_id": who.user.id}
            if req.risk_tier == RiskTier.trusted:
                update["risk_tier"] = RiskTier.guided
            req = req.model_copy(update=update)
        return self._store(req, reserve_names=by_user)

    @staticmethod
    def _platform_names(session):
        return {n for (n,) in session.query(DBAppTemplate.name).filter(DBAppTemplate.source_type == PLATFORM)}

    def _refuse_reserved(self, session, name):
        """A user's template may not take a name that reads like a platform template's."""
        if reads_like(name, _catalogue_names() | self._platform_names(session)):
            raise ValueError(f"The name '{name}' belongs to a platform template")

    @staticmethod
    def _refuse_beyond_quota(session, owner):
        from brindlex.serving.config import settings

        limit = settings.max_user_templates
        kept = (session.query(DBAppTemplate.id)
                .filter(DBAppTemplate.owner_id == owner, DBAppTemplate.source_type != PLATFORM).count())
        if kept >= limit:
            raise ValueError(f"You keep {kept} templates, the most one user may keep ({limit}); "
                             f"delete one first")

    def _store(self, req, reserve_names):
        # Stored fields come back in every listing: one too large, or one that cannot be served, must not get in.
        _check_template(req)
        name = req.name.strip() if isinstance(req.name, str) else ""
        if not name:
            raise ValueError("Template name must not be empty")
        data = req.model_dump()
        data["name"] = name
        for key in ("source_type", "visibility", "risk_tier"):
            data[key] = data[key].value
        with self._session() as s:
            same_name = s.query(DBAppTemplate.id).filter(DBAppTemplate.name == name)
            if data["source_type"] == PLATFORM:
                taken = same_name.filter(DBAppTemplate.source_type == PLATFORM).first()
            else:
                if reserve_names:
                    self._refuse_reserved(s, name)
                owner = data["owner_id"]
                taken = same_name.filter(DBAppTemplate.source_type != PLATFORM,
                                         DBAppTemplate.owner_id.is_(None) if owner is None
                                         else DBAppTemplate.owner_id == owner).first()
                if owner is not None and not taken:
                    self._refuse_beyond_quota(s, owner)
            if taken:
                raise ValueError(f"A template named '{name}' already exists")
            row = DBAppTemplate(**data)
            s.add(row)
            try:
                s.commit()
            except IntegrityError:  # another request stored the name meanwhile
                raise ValueError(f"A template named '{name}' already exists") from None
            return self._record(row)

    def list_templates(self):
        """Every stored template the request's user may see, oldest first."""
        user = _viewer()
        with self._session() as s:
            q = s.query(DBAppTemplate)
            if user is not None:
                q = q.filter(or_(DBAppTemplate.visibility == PUBLIC, DBAppTemplate.owner_id == user.id))
            rows = q.order_by(DBAppTemplate.created_at, DBAppTemplate.name).all()
            return [self._record(r) for r in rows]

    def get_template(self, template_id):
        """The template, or None (also for one the request's user may not see)."""
        with self._session() as s:
            row = self._row(s, template_id, _viewer())
            return None if row is None else self._record(row)

    def get_template_by_name(self, name):
        """The template of that name the request's user may see: the platform's first, then the user's own;
        a user's only where the name is not the catalogue's (also before the catalogue is imported)."""
        user = _viewer()
        with self._session() as s:
            rows = [r for r in s.query(DBAppTemplate).filter(DBAppTemplate.name == name)
                    .order_by(DBAppTemplate.created_at).all() if _visible(r, user)]
            if not any(r.source_type == PLATFORM for r in rows) and is_catalogue_name(name):
                return None
            rows.sort(key=lambda r: (r.source_type != PLATFORM, user is None or r.owner_id != user.id))
            return self._record(rows[0]) if rows else None

    def update_template(self, template_id):
        """Bring a template up to date with its entry in the remote index."""
        user = _viewer()
        with self._session() as s:
            row = self._row(s, template_id, user)
            if row is None:
                return {"success": False, "error": f"Template {template_id} not found"}
            self._refuse_unless_changeable(row, user)
            self._refuse_if_used(s, row, "update")
            remote = get_remote_template_service()
            entries = remote.get_remote_tools() if row.name.startswith(TOOL_PREFIXES) else remote.get_remote_apps()
            entry = next((e for e in entries if e.get("name") == row.name), None)
            if entry is None:
                return {"success": False, "error": f"Template '{row.name}' is not in the remote index"}
            current = self._record(row)
            fields = current.model_dump(include=set(CreateAppTemplate.model_fields))
            fields.update({k: entry[k] for k in UPDATE_FIELDS if k in entry})
            try:
                updated = CreateAppTemplate.model_validate(fields)
                if row.source_type != PLATFORM and updated.risk_tier == RiskTier.trusted:
                    # Nor can the index make a user's template trusted.
                    updated = updated.model_copy(update={"risk_tier": RiskTier.guided})
                _check_template(updated)
            except ValueError as e:
                return {"success": False, "error": f"Remote template '{row.name}' is invalid: {_error_text(e)}"}
            previous = row.version
            changed = False
            for key in UPDATE_FIELDS:
                value = getattr(updated, key)
                if key in ("visibility", "risk_tier"):
                    value = value.value
                if getattr(row, key) != value:
                    setattr(row, key, value)
                    changed = True
            if changed:
                row.updated_at = utcnow()
                s.commit()
            return {"success": True, "updated": changed, "previous_version": previous,
                    "template": self._record(row).model_dump(mode="json")}

    def delete_template(self, template_id):
        """Delete a template that no active deployment uses."""
        user = _viewer()
        with self._session() as s:
            row = self._row(s, template_id, user)
            if row is None:
                return {"success": False, "error": f"Template {template_id} not found"}
            self._refuse_unless_changeable(row, user)
            self._refuse_if_used(s, row, "delete")
            name = row.name
            s.delete(row)
            s.commit()
            return {"success": True, "message": f"Template '{name}' deleted"}

    def list_brindlex_app_orchel(self):
        """The orchel catalogue's app entries, each marked with whether it is stored."""
        if not is_orchel_available():
            return []
        entries = load_orchel_apps(get_orchel_apps_path())
        # Stored as the platform's own: a user's template of the same name is not the catalogue's app.
        with self._session() as s:
            stored = self._platform_names(s)
        return [dict(e, imported=e.get("name") in stored) for e in entries]

    def import_new_remote_templates(self, template_type="apps", owner_id=None):
        """Store the remote index's templates of `template_type` whose names are not stored yet."""
        if template_type not in ("apps", "tools"):
            return {"success": False, "error": f"Unknown template type: {template_type!r}"}
        remote = get_remote_template_service()
        try:
            entries = remote.get_remote_apps() if template_type == "apps" else remote.get_remote_tools()
        except Exception as e:  # the index is unreachable or unreadable: a reported failure
            return {"success": False, "error": str(e)}
        # Only the platform's own templates count as stored: a user's template of the same name stays
        # the user's, beside the platform's.
        with self._session() as s:
            stored = self._platform_names(s)
        imported, skipped, errors = [], [], []
        for entry in entries:
            name = entry.get("name")
            if not name or name in stored:
                skipped.append(name)
                continue
            fields = {k: entry[k] for k in REMOTE_FIELDS if k in entry}
            fields.setdefault("visibility", TemplateVisibility.public)
            fields.update(source_type=TemplateSource.BRINDLEX, owner_id=owner_id)
            try:
                created = self._store(CreateAppTemplate.model_validate(fields), reserve_names=False)
            except ValueError as e:
                errors.append(f"Failed to import {_shown(name)}: {_error_text(e)}")
                continue
            stored.add(created.name)
            imported.append(created.name)
        result = {"success": not errors, "imported_count": len(imported), "imported": imported,
                  "skipped": skipped, "errors": errors}
        if errors:
            result["error"] = "; ".join(errors)
        return result
