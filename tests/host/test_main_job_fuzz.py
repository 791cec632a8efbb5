"""test_main_job_fuzz.py: every route the main job mounts, fuzzed from its own OpenAPI document.

The application runs in-process over ASGI, so an exception that escapes it
fails the test instead of becoming the framework's plain 500. The answers
must match the document; their status codes are not checked, since the
framework documents only 200 and 422 (the sign-in's 401 and 429, the handlers'
400, 403, 404 and 409, the size limit's 413 and the catch-alls' 500 are
answers of their own). Two users share the job, taking turns case by case,
so that what one stores the other lists, reads and tries to change.
"""
import itertools

import pytest
import schemathesis
from hypothesis import strategies as st
from schemathesis.specs.openapi.checks import (
    content_type_conformance,
    response_headers_conformance,
    response_schema_conformance,
)

from brindlex import server
from brindlex.services.auth.api import create_access_token, user_for
from support.main_job import lay_out

# Fixed, so that a failure found here is found again on every run.
SEED = 20261214
# Per operation, in the random (fuzzing) phase; the examples and coverage phases add a bounded set.
MAX_EXAMPLES = 50
# Operation labels ("METHOD /path") that must not be fuzzed. The image pull runs this machine's docker
# client, which would fetch images from the network wherever one is installed.
NOT_FUZZED = ["POST /images/pull/{template_id}"]

CHECKS = [response_schema_conformance, content_type_conformance, response_headers_conformance]

CONFIG = schemathesis.Config.from_dict({
    "seed": SEED,
    "generation": {"mode": "all", "max-examples": MAX_EXAMPLES, "database": "none"},
    "phases": {"examples": {"enabled": True}, "coverage": {"enabled": True},
               "fuzzing": {"enabled": True}, "stateful": {"enabled": False}},
})
schema = schemathesis.openapi.from_asgi("/openapi.json", server.create_app(), config=CONFIG)
if NOT_FUZZED:
    schema = schema.exclude(name=NOT_FUZZED)

COMPOSE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


@schema.hook
def flatmap_body(context, body):
    """Half the bodies with a compose document get a valid one, so that records get stored, then listed."""
    if isinstance(body, dict) and isinstance(body.get("compose_yml"), str):
        return st.sampled_from([body, dict(body, compose_yml=COMPOSE)])
    return st.just(body)


USERS = ("admin", "bob")


@pytest.fixture(scope="module")
def bearers(tmp_path_factory, sample_index_url):
    """One installation for every operation, so that what one stores the others list and read; the
    bearer headers of its two users."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        lay_out(tmp_path_factory.mktemp("fuzz"), monkeypatch, sample_index_url)
        monkeypatch.setenv("BRINDLEX_USERS", "admin:admin,bob:bobpw")
        yield [{"Authorization": "Bearer " + create_access_token(user_for(name))} for name in USERS]


# Whose turn it is: the cases alternate between the users in the order they are generated.
turns = itertools.count()


@schema.parametrize()
def test_every_route_answers_as_documented(case, bearers):
    bearer = bearers[next(turns) % len(bearers)]
    headers = None if case.operation.path == "/auth/token" else bearer
    case.call_and_validate(headers=headers, checks=CHECKS)


@pytest.mark.parametrize("user", range(len(USERS)), ids=USERS)
def test_listings_still_answer_after_the_fuzz(bearers, user):
    """Whatever the fuzz stored, every listing (a GET without path parameters) still answers as documented,
    to each user."""
    listings = [op.ok() for op in schema.get_all_operations()
                if op.ok().method.upper() == "GET" and not list(op.ok().path_parameters)]
    assert len(listings) >= 4
    for operation in listings:
        case = operation.Case()
        response = case.call(headers=bearers[user])
        assert response.status_code == 200, (operation.label, response.text)
        case.validate_response(response, checks=CHECKS)
