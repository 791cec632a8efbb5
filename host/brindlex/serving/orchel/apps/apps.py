"""apps.py: app deployments and their instances, kept in the serving database (host stand-in).

No container engine is driven here: a deployment and its instances are records
with the status "RECORDED" until they are stopped. Deployments are shared by the
platform's users; the values of their environment variables (API keys,
passwords) are neither stored nor answered: a deployment shows "***" for each.
One user keeps at most max_user_deployments of them (serving settings), stopped
ones included: at that limit a new one takes the place of the user's oldest
stopped one, and with none stopped it is refused. One deployment as listed
(its instances and the compose document of its template included) is at most
max_deployment_bytes as JSON.
"""
import asyncio
import socket

from brindlex.lib.jsonsafe import ensure_servable
from brindlex.lib.limits import check_limits, check_record_size
from brindlex.services.auth.context import request_user
from brindlex.serving.models.models import (
    DBAppDeployment,
    DBAppInstance,
    DBAppTemplate,
    DBDeploymentCreator,
    as_uuid,
    serving_session,
    utcnow,
)
from brindlex.serving.orchel.apps.templates import PLATFORM, TemplateService
from brindlex.serving.orchel.remote_template_service import get_remote_template_service
from brindlex.serving.schemas.serving import AppDeployment, AppInstance, CreateAppDeployment

RECORDED = "RECORDED"
# What a deployment shows instead of an environment variable's value, as tool deployments do.
REDACTED = "***"
STOPPED = "STOPPED"
INACTIVE_STATES = (STOPPED, "FAILED")
# A stand-in without containers still refuses a request it could never serve.
MAX_COPIES = 64


def _instance_record(row):
    return AppInstance.model_validate(row)


def request_creator():
    """The id of the signed-in user of the request being served; None when the platform itself acts."""
    who = request_user()
    return None if who is None else getattr(who.user, "id", None)


class AppService:
    """App deployments; every instance shares the same store."""

    def __init__(self, database_url=None):
        self._database_url = database_url

    def _session(self):
        return serving_session(self._database_url)()

    def _deployment_record(self, session, row):
        instances = (session.query(DBAppInstance).filter(DBAppInstance.deployment_id == row.id)
                     .order_by(DBAppInstance.deployed_at).all())
        data = dict(row.request)
        data.update(id=row.id, name=row.name, requested_at=row.requested_at,
                    deployed_at=row.deployed_at, status=row.status, created_at=row.created_at,
                    compose_yml=row.compose_yml, image_status=row.image_status,
                    instances=[_instance_record(i) for i in instances])
        return AppDeployment.model_validate(data)

    async def create_deployment(self, request):
        """Record a deployment of `request` with `starting_copies` instances."""
        if not isinstance(request, CreateAppDeployment):
            request = CreateAppDeployment.model_validate(request)
        # Stored fields come back in every listing: one too large, or one that cannot be served, must not get in.
        check_limits(request)
        ensure_servable(request)
        name = request.name.strip()
        if not name:
            raise ValueError("Deployment name must not be empty")
        if not 0 <= request.starting_copies <= MAX_COPIES:
            raise ValueError(f"starting_copies must be between 0 and {MAX_COPIES}")
        # A real engine would start containers here and let the loop run meanwhile.
        await asyncio.sleep(0)
        with self._session() as s:
            compose = None
            if request.template_id is not None:
                template = TemplateService(self._database_url).get_template(request.template_id)  # None: not yours to see
                if template is None:
                    raise ValueError(f"Template {request.template_id} not found")
                compose = template.compose_yml
            taken = (s.query(DBAppDeployment.id)
                     .filter(DBAppDeployment.name == name,
                             DBAppDeployment.status.notin_(INACTIVE_STATES)).first())
            if taken:
                raise ValueError(f"An active deployment named '{name}' already exists")
            creator = request_creator()
            if creator is not None:
                self._make_room(s, creator)
            now = utcnow()
            stored = request.model_dump(mode="json")
            if stored.get("env_vars"):
                stored["env_vars"] = {key: REDACTED for key in stored["env_vars"]}
            row = DBAppDeployment(name=name, template_id=request.template_id,
                                  request=stored, status=RECORDED,
                                  compose_yml=compose, requested_at=now, deployed_at=now,
                                  created_at=now)
            s.add(row)
            s.flush()
            if creator is not None:
                s.add(DBDeploymentCreator(deployment_id=row.id, kind="app", creator_id=creator))
            host = socket.gethostname()
            for _ in range(request.starting_copies):
                s.add(DBAppInstance(deployment_id=row.id, deployed_at=now, host_name=host,
                                    status=RECORDED, port_mappings=[]))
            s.flush()
            record = self._deployment_record(s, row)
            check_record_size(record, "deployment")
            s.commit()
            return record

    @staticmethod
    def _make_room(session, creator):
        """Below the limit of deployments `creator` keeps, or at it with the oldest stopped one removed."""
        from brindlex.serving.config import settings

        limit = settings.max_user_deployments
        mine = (session.query(DBAppDeployment)
                .join(DBDeploymentCreator, DBDeploymentCreator.deployment_id == DBAppDeployment.id)
                .filter(DBDeploymentCreator.creator_id == creator, DBDeploymentCreator.kind == "app"))
        kept = mine.count()
        over = kept - limit + 1
        if over <= 0:
            return
        stopped = (mine.filter(DBAppDeployment.status.in_(INACTIVE_STATES))
                   .order_by(DBAppDeployment.created_at).limit(over).all())
        if len(stopped) < over:
            raise ValueError(f"You keep {kept} deployments, the most one user may keep ({limit}); stop one, "
                             f"and the oldest stopped one makes room for the next")
        for old in stopped:
            session.query(DBAppInstance).filter(DBAppInstance.deployment_id == old.id).delete()
            session.query(DBDeploymentCreator).filter(DBDeploymentCreator.deployment_id == old.id).delete()
            session.delete(old)
        session.flush()

    def list_deployments(self):
        """Every deployment, oldest first, stopped ones included."""
        with self._session() as s:
            rows = s.query(DBAppDeployment).order_by(DBAppDeployment.created_at).all()
            return [self._deployment_record(s, r) for r in rows]

    def get_deployment(self, deployment_id):
        """The deployment, or None."""
        did = as_uuid(deployment_id)
        with self._session() as s:
            row = None if did is None else s.get(DBAppDeployment, did)
            return None if row is None else self._deployment_record(s, row)

    async def stop_deployment(self, deployment_id):
        """Stop a deployment and its instances; False when there is no such deployment."""
        await asyncio.sleep(0)
        did = as_uuid(deployment_id)
        with self._session() as s:
            row = None if did is None else s.get(DBAppDeployment, did)
            if row is None:
                return False
            if row.status != STOPPED:
                row.status = STOPPED
                row.stopped_at = utcnow()
                for inst in s.query(DBAppInstance).filter(DBAppInstance.deployment_id == row.id):
                    inst.status = STOPPED
                s.commit()
            return True

    def list_instances(self, deployment_id=None):
        """The instances of one deployment, or of all when `deployment_id` is None."""
        with self._session() as s:
            q = s.query(DBAppInstance)
            if deployment_id is not None:
                q = q.filter(DBAppInstance.deployment_id == as_uuid(deployment_id))
            return [_instance_record(r) for r in q.order_by(DBAppInstance.deployed_at).all()]

    def get_instance(self, instance_id):
        """The instance, or None."""
        iid = as_uuid(instance_id)
        with self._session() as s:
            row = None if iid is None else s.get(DBAppInstance, iid)
            return None if row is None else _instance_record(row)

    def get_sync_status(self):
        """How many of the remote index's apps are stored as templates."""
        remote = get_remote_template_service()
        names = [e.get("name") for e in remote.get_remote_apps() if e.get("name")]
        # Imported means stored as the platform's template: a user's own of the same name is not it.
        with self._session() as s:
            stored = {n for (n,) in s.query(DBAppTemplate.name).filter(DBAppTemplate.source_type == PLATFORM)}
        missing = [n for n in names if n not in stored]
        return {
            "total_remote_apps": len(names),
            "imported_apps": len(names) - len(missing),
            "missing_apps": missing,
            "missing_count": len(missing),
            "cache_status": remote.get_cache_status(),
        }
