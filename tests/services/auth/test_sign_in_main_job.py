"""The main job's sign-in end to end over real HTTP: uvicorn on 127.0.0.1, keycloak and one
SAML backend against the loopback identity service, then an API call with the cookie."""
import socket
import threading
import time
import urllib.parse

import pytest
import requests

from brindlex.services.auth.quessant import AuthProviderFactory


@pytest.fixture
def server(auth_settings, idp, monkeypatch):
    import uvicorn

    from brindlex.server import create_app

    monkeypatch.setattr(AuthProviderFactory, "_providers", {})
    monkeypatch.setattr(AuthProviderFactory, "_social_provider", None)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    base = f"http://127.0.0.1:{sock.getsockname()[1]}"
    auth_settings.base_url = base
    idp.clients["main-client"] = "main-secret"
    s = auth_settings
    s.keycloak_client_id, s.keycloak_client_secret = "main-client", "main-secret"
    s.keycloak_public_key = idp.public_key_body()
    s.keycloak_authorization_url = idp.base + "/kc/authorize"
    s.keycloak_access_token_url = idp.base + "/kc/token"
    s.keycloak_userinfo_url = idp.base + "/kc/userinfo"
    s.okta_saml_entity_id = base + "/saml-sp"
    s.okta_saml_metadata_url = idp.base + "/saml/metadata"
    srv = uvicorn.Server(uvicorn.Config(create_app(), log_level="warning"))
    thread = threading.Thread(target=srv.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    for _ in range(100):
        if srv.started:
            break
        time.sleep(0.05)
    yield base
    srv.should_exit = True
    thread.join(10)
    sock.close()


def test_keycloak_sign_in_through_the_host_routes(server, idp):
    idp.user = {"sub": "k-9", "preferred_username": "kim", "email": "kim@example.test", "name": "Kim"}
    http = requests.Session()
    r = http.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=10)
    assert r.status_code == 302 and r.headers["location"].startswith(idp.base)
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.headers["location"]).query))
    assert query["redirect_uri"] == server + "/auth/callback/keycloak"
    r = http.get(r.headers["location"], allow_redirects=False, timeout=10)
    callback = r.headers["location"]
    assert callback.startswith(server + "/auth/callback/keycloak?")
    r = http.get(callback, timeout=10)
    assert r.status_code == 200, r.text
    body = r.json()
    assert set(body) == {"id", "username", "email"} and body["username"] == "kim"
    assert "access_token" in http.cookies
    assert "httponly" in r.headers["set-cookie"].lower()
    # The app API takes the cookie as the sign-in.
    assert http.get(server + "/deployments", timeout=10).status_code == 200
    assert requests.get(server + "/deployments", timeout=10).status_code == 401


def test_saml_sign_in_through_the_host_routes(server, idp):
    idp.saml["attributes"] = {"urn:oid:0.9.2342.19200300.100.1.1": "sid", "urn:oid:0.9.2342.19200300.100.1.3":
                              "sid@example.test", "urn:oid:2.5.4.42": "Sid", "urn:oid:2.5.4.4": "Saml"}
    http = requests.Session()
    r = http.get(server + "/auth/login/okta-saml", allow_redirects=False, timeout=10)
    assert r.status_code == 302
    answer = http.get(r.headers["location"], timeout=10).json()
    assert answer["acs"] == server + "/auth/callback/okta-saml"
    r = http.post(answer["acs"], data={"SAMLResponse": answer["SAMLResponse"],
                                       "RelayState": answer["RelayState"]}, timeout=10)
    assert r.status_code == 200, r.text
    assert r.json()["username"] == "sid" and "access_token" in http.cookies
    assert http.get(server + "/deployments", timeout=10).status_code == 200


def test_unknown_provider_and_bad_callback(server):
    # An unknown key, and a known backend the settings leave unconfigured.
    for key in ("nope", "github"):
        r = requests.get(server + "/auth/login/" + key, allow_redirects=False, timeout=10)
        assert (r.status_code, r.json()) == (404, {"detail": "Unknown sign-in provider"})
    r = requests.get(server + "/auth/callback/keycloak?code=x", timeout=10)
    assert r.status_code == 400
