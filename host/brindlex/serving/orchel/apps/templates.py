"""templates.py: the app template store, kept in the serving database (host stand-in)."""
from pydantic import ValidationError

from brindlex.lib.jsonsafe import ensure_servable
from brindlex.serving.models.models import (as_uuid, DBAppDeployment, DBAppTemplate, serving_session,
                                            utcnow)
from brindlex.serving.orchel.remote_template_service import get_remote_template_service
from brindlex.serving.schemas.templates import (AppTemplate, CreateAppTemplate, TemplateSource,
                                                TemplateVisibility)
from brindlex.util.orchel import get_orchel_apps_path, is_orchel_available, load_orchel_apps

# Deployments in these states no longer hold on to their template.
INACTIVE_STATES = ("STOPPED", "FAILED")
TOOL_PREFIXES = ("tool-", "mcp-")
# Fields that a remote index entry may set on a template: never `verified`, which
# an index must not be able to grant its own templates.
REMOTE_FIELDS = tuple(f for f in CreateAppTemplate.model_fields
                      if f not in ("owner_id", "source_type", "verified"))


class ActiveDeploymentError(Exception):
    """A template cannot change while deployments still use it."""

    def __init__(self, message, active_deployments=None):
        super().__init__(message)
        self.active_deployments = list(active_deployments or [])


def _check_compose(text):
    """Refuse a compose document that is not YAML or whose services are no mapping."""
    import yaml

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


def _error_text(e):
    if isinstance(e, ValidationError):
        return "; ".join(f"{'.'.join(map(str, err['loc'])) or 'template'}: {err['msg']}"
                         for err in e.errors())
    return str(e)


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

    # -- the operations the API calls -------------------------------------

    def create_template(self, req):
        """Store a new template; ValueError when it is refused."""
        if not isinstance(req, CreateAppTemplate):
            req = CreateAppTemplate.model_validate(req)
        # Stored fields come back in every listing: one that cannot be served must not get in.
        ensure_servable(req)
        name = req.name.strip() if isinstance(req.name, str) else ""
        if not name:
            raise ValueError("Template name must not be empty")
        _check_compose(req.compose_yml)
        data = req.model_dump()
        data["name"] = name
        for key in ("source_type", "visibility", "risk_tier"):
            data[key] = data[key].value
        with self._session() as s:
            if s.query(DBAppTemplate.id).filter(DBAppTemplate.name == name).first():
                raise ValueError(f"A template named '{name}' already exists")
            row = DBAppTemplate(**data)
            s.add(row)
            s.commit()
            return self._record(row)

    def list_templates(self):
        """Every stored template, oldest first."""
        with self._session() as s:
            rows = s.query(DBAppTemplate).order_by(DBAppTemplate.created_at, DBAppTemplate.name).all()
            return [self._record(r) for r in rows]

    def get_template(self, template_id):
        """The template, or None."""
        tid = as_uuid(template_id)
        if tid is None:
            return None
        with self._session() as s:
            row = s.get(DBAppTemplate, tid)
            return None if row is None else self._record(row)

    def get_template_by_name(self, name):
        with self._session() as s:
            row = s.query(DBAppTemplate).filter(DBAppTemplate.name == name).first()
            return None if row is None else self._record(row)

    def update_template(self, template_id):
        """Bring a template up to date with its entry in the remote index."""
        tid = as_uuid(template_id)
        with self._session() as s:
            row = None if tid is None else s.get(DBAppTemplate, tid)
            if row is None:
                return {"success": False, "error": f"Template {template_id} not found"}
            self._refuse_if_used(s, row, "update")
            remote = get_remote_template_service()
            entries = remote.get_remote_tools() if row.name.startswith(TOOL_PREFIXES) else remote.get_remote_apps()
            entry = next((e for e in entries if e.get("name") == row.name), None)
            if entry is None:
                return {"success": False, "error": f"Template '{row.name}' is not in the remote index"}
            current = self._record(row)
            fields = current.model_dump(include=set(CreateAppTemplate.model_fields))
            fields.update({k: entry[k] for k in REMOTE_FIELDS if k in entry})
            try:
                updated = CreateAppTemplate.model_validate(fields)
                ensure_servable(updated)
                _check_compose(updated.compose_yml)
            except ValueError as e:
                return {"success": False, "error": f"Remote template '{row.name}' is invalid: {_error_text(e)}"}
            previous = row.version
            changed = False
            for key in REMOTE_FIELDS:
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
        tid = as_uuid(template_id)
        with self._session() as s:
            row = None if tid is None else s.get(DBAppTemplate, tid)
            if row is None:
                return {"success": False, "error": f"Template {template_id} not found"}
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
        stored = {t.name for t in self.list_templates()}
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
        stored = {t.name for t in self.list_templates()}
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
                created = self.create_template(CreateAppTemplate.model_validate(fields))
            except ValueError as e:
                errors.append(f"Failed to import {name}: {_error_text(e)}")
                continue
            stored.add(created.name)
            imported.append(created.name)
        result = {"success": not errors, "imported_count": len(imported), "imported": imported,
                  "skipped": skipped, "errors": errors}
        if errors:
            result["error"] = "; ".join(errors)
        return result
