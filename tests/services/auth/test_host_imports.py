"""The host's user service and its sign-in dependency import in either order, and the user service
needs nothing of the dependency's module (which takes the service from it)."""
import pytest

CODE = """
import sys
import brindlex.services.auth.{first}
from brindlex.services.auth.services import AuthService, _builtin_user, auth_service, decode_token
print(_builtin_user("admin"), _builtin_user("ada"), "brindlex.services.auth.api" in sys.modules)
from brindlex.services.auth.api import _users, get_current_user_dependency, parse_users, user_names
print(user_names(), AuthService is sys.modules["brindlex.services.auth.api"].AuthService)
"""


@pytest.mark.parametrize("first, api_loaded", [("services", False), ("api", True)])
def test_either_module_imports_first(python, monkeypatch, first, api_loaded):
    monkeypatch.delenv("BRINDLEX_USERS", raising=False)
    monkeypatch.delenv("BRINDLEX_ADMIN_PASSWORD", raising=False)
    assert python(CODE.format(first=first)).split("\n") == [f"True False {api_loaded}", "['admin'] True", ""]
