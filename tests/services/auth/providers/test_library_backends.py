"""social-auth-core's own backend test cases, run against the provider's bridged classes.

For every backend key, each test case of the library that tests the library class the bridged
class derives from (the adapters' base classes included) runs once more with the bridged class
in its place, made the library's way (with the test's strategy), on the release installed here:
a bridged class keeps every check of its base class. The cases come from the release's source
distribution, which tools/test fetches into a cache outside the tree (BRINDLEX_SOCIAL_AUTH_TESTS).
Cases that fail because of what this system decides on purpose are listed in EXPECTED_FAILURES,
each with its reason; every other case must pass.
"""
import importlib
import inspect
import os
import unittest
from importlib import metadata
from unittest import mock

import pytest
import social_core

from brindlex.services.auth.providers import social_auth

VERSION = metadata.version("social-auth-core")
CACHE = os.environ.get("BRINDLEX_SOCIAL_AUTH_TESTS", "")
SOURCE = os.path.join(CACHE, VERSION)
if not CACHE or not os.path.isfile(os.path.join(SOURCE, ".complete")):
    pytest.skip(f"the test modules of social-auth-core {VERSION} are not fetched: tools/test fetches them "
                "(tools/env.sh, social_library_tests)", allow_module_level=True)

# The fetched modules take the place of any that the installed wheel carries.
social_core.__path__.insert(0, os.path.join(SOURCE, "social_core"))
import social_core.tests  # noqa: E402

assert social_core.tests.__file__.startswith(SOURCE), social_core.tests.__file__
from social_core.backends import utils as library_backend_utils  # noqa: E402
from social_core.tests import strategy as library_strategy  # noqa: E402
from social_core.tests.backends import base as library_base  # noqa: E402
from social_core.tests.strategy import TestStrategy  # noqa: E402
from social_core.utils import module_member  # noqa: E402

# The library's modules with test cases of the classes behind the backend table.
MODULES = ["test_google", "test_github", "test_microsoft", "test_azuread", "test_okta", "test_salesforce",
           "test_keycloak", "test_saml", "test_saml_protocol", "test_saml_groups"]

SAML_ADAPTERS = ("azure-saml", "okta-saml", "onelogin-saml", "ping-saml")
PLAIN_KEY_DETAILS = ("the Ping Identity SAML adapter reads its user details from plain keys of the response "
                     "(username, email, first_name, ...), not from the SAML attributes the library's cases send")
ASSOCIATION_NAME = ("the SAML adapters are backends of their own names (azure-saml, okta-saml, ...): the case stores "
                    "or looks up the library's associations under the library's backend name \"saml\"; this system "
                    "keeps no library associations (the host keeps its users)")
PKCE_ALWAYS = ("every OAuth2 sign-in of this system sends a PKCE challenge (S256), keycloak's included, where the "
               "library leaves keycloak's off unless configured")
GROUP_OWNER_NAME = ("the case's configured backends are the library's \"saml\", whose group mappings it compares "
                    "with the adapter's by backend name")

# (backend key, test class, test method) -> why it fails on purpose. Where a release lacks a
# case, its entry is not used there.
EXPECTED_FAILURES = {
    **{("ping-saml", "SAMLTest", m): PLAIN_KEY_DETAILS
       for m in ("test_login_with_next_url", "test_login_no_next_url", "test_login_with_legacy_relay_state",
                 "test_full_name_only_details")},
    **{(key, "SAMLProtocolTest", m): ASSOCIATION_NAME for key in SAML_ADAPTERS
       for m in ("test_pipeline_preserves_existing_identity_and_logout_data",
                 "test_configured_identifier_cannot_select_persistent_association",
                 "test_fallback_does_not_select_persistent_association",
                 "test_login_name_association_migrates_to_matching_name_id",
                 "test_login_name_association_without_name_id_requires_recovery",
                 "test_matching_legacy_fallback_keeps_original_key",
                 "test_namespaced_association_requires_matching_name_id_evidence",
                 "test_nonpersistent_legacy_name_id_cannot_migrate",
                 "test_reserved_legacy_fallback_key_requires_recovery")},
    **{(key, "SAMLGroupTest", "test_active_static_mapping_is_not_a_competing_owner"): GROUP_OWNER_NAME
       for key in SAML_ADAPTERS},
}
# Release 7 has keycloak's PKCE off by default, and tests that it is.
if int(VERSION.split(".")[0]) >= 7:
    EXPECTED_FAILURES[("keycloak", "KeycloakOAuth2Test", "test_pkce_disabled_by_default")] = PKCE_ALWAYS


def library_path(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def base_class(bridged):
    """The class of the library that a bridged class stands for (an adapter's base for adapters)."""
    for cls in bridged.__mro__[1:]:
        if cls.__module__.startswith("social_core."):
            return cls
    raise AssertionError(bridged)


def library_cases():
    for name in MODULES:
        try:
            module = importlib.import_module("social_core.tests.backends." + name)
        except ModuleNotFoundError as e:
            if e.name == "social_core.tests.backends." + name:
                continue  # not a module of this release
            raise
        for _, case in inspect.getmembers(module, inspect.isclass):
            if issubclass(case, unittest.TestCase) and case.__module__ == module.__name__ and \
                    getattr(case, "backend_path", ""):
                yield case


def settings_name(backend_name):
    return "SOCIAL_AUTH_" + backend_name.upper().replace("-", "_") + "_"


def bridged_case(key, bridged, case):
    """`case` with the bridged class in place of the library's."""
    path = case.backend_path
    ours, theirs = settings_name(bridged.name), settings_name(base_class(bridged).name)

    def member(dotted):
        return bridged if dotted == path else module_member(dotted)

    class Case(case):
        def setUp(self):
            # Wherever the library's cases and its backend registry load a backend class by path.
            for module in (library_base, library_backend_utils, library_strategy):
                if hasattr(module, "module_member"):
                    self.start(mock.patch.object(module, "module_member", member))
            if ours != theirs:
                # An adapter's settings and session keys go by its own name; the library's
                # cases write them under its base class's name, on every strategy they make.
                self.start(mock.patch.object(TestStrategy, "get_setting", aliased_setting(ours, theirs)))
                our_key = bridged.name + "_"
                for name in ("session_get", "session_set", "session_pop"):
                    self.start(mock.patch.object(TestStrategy, name, aliased_session(
                        getattr(TestStrategy, name), our_key, base_class(bridged).name + "_")))
            super().setUp()
            assert type(self.backend) is bridged

        def start(self, patcher):
            patcher.start()
            self.addCleanup(patcher.stop)

    Case.__name__ = Case.__qualname__ = f"Test_{key.replace('-', '_')}__{case.__name__}"
    Case.__module__ = __name__
    for method in [m for m in dir(case) if m.startswith("test")]:
        reason = EXPECTED_FAILURES.get((key, case.__name__, method))
        if reason:
            setattr(Case, method, pytest.mark.xfail(reason=reason, strict=True)(expected_to_fail(Case, method)))
    return Case


def aliased_setting(ours, theirs):
    get_setting = TestStrategy.get_setting

    def aliased(self, name):
        try:
            return get_setting(self, name)
        except KeyError:
            if name.startswith(ours):
                return get_setting(self, theirs + name[len(ours):])
            raise

    return aliased


def aliased_session(method, ours, theirs):
    def aliased(self, name, *args):
        if isinstance(name, str) and name.startswith(ours):
            name = theirs + name[len(ours):]
        return method(self, name, *args)

    return aliased


def expected_to_fail(cls, method):
    """A method of its own for the mark: the inherited function is shared by every class."""
    def run(self):
        return getattr(super(cls, self), method)()

    run.__name__ = run.__qualname__ = method
    return run


def generate():
    backends = social_auth.SocialAuthProvider().backends
    cases = list(library_cases())
    made = {}
    for key, bridged in backends.items():
        for case in cases:
            if case.backend_path == library_path(base_class(bridged)):
                cls = bridged_case(key, bridged, case)
                made[cls.__name__] = cls
    return made


GENERATED = generate()
globals().update(GENERATED)


def test_the_library_cases_were_found():
    """Every backend has cases of the library on both releases, but salesforce (none before 7)
    and ping-identity, whose base is the library's generic OAuth2 class, without cases of its own."""
    covered = {name.split("__")[0][len("Test_"):].replace("_", "-") for name in GENERATED}
    assert covered >= set(social_auth.SocialAuthProvider().backends) - {"ping-identity", "salesforce"}
    assert "ping-identity" not in covered


def test_expected_failures_name_cases_that_exist():
    """A misspelt entry would hide nothing and fail nothing: every entry names a backend key, and
    of each class that runs on this release, some listed test is one of its tests (releases add
    tests, so not each)."""
    keys = set(social_auth.SocialAuthProvider().backends)
    listed = {}
    for key, case, method in EXPECTED_FAILURES:
        assert key in keys, key
        listed.setdefault(f"Test_{key.replace('-', '_')}__{case}", set()).add(method)
    for name, methods in listed.items():
        if name in GENERATED:
            assert methods & set(dir(GENERATED[name])), name
