"""The main job's sign-in end to end over real HTTP: uvicorn on 127.0.0.1, keycloak and one
SAML backend against the loopback identity service, then an API call with the cookie."""
import socket
import threading
import time
import urllib.parse

import pytest
import requests

from brindlex.services.auth.quessant import AuthProviderFactory
from support.processes import scaled
from support.sign_in import follow
from support.sign_in_backends import CSRF


@pytest.fixture
def keycloak(auth_settings, idp, monkeypatch):
    """The sign-in settings of a keycloak backend at the loopback identity service, and a
    provider factory that has built nothing yet."""
    monkeypatch.setattr(AuthProviderFactory, "_providers", {})
    monkeypatch.setattr(AuthProviderFactory, "_social_provider", None)
    idp.clients["main-client"] = "main-secret"
    s = auth_settings
    s.keycloak_client_id, s.keycloak_client_secret = "main-client", "main-secret"
    s.keycloak_public_key = idp.public_key_body()
    s.keycloak_authorization_url = idp.base + "/kc/authorize"
    s.keycloak_access_token_url = idp.base + "/kc/token"
    s.keycloak_userinfo_url = idp.base + "/kc/userinfo"
    return s


@pytest.fixture
def server(keycloak, idp):
    import uvicorn

    from brindlex.server import create_app

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    base = f"http://127.0.0.1:{sock.getsockname()[1]}"
    s = keycloak
    s.base_url = base
    s.okta_saml_entity_id = base + "/saml-sp"
    s.okta_saml_metadata_url = idp.base + "/saml/metadata"
    # As the main job serves (brindlex.server.make_server): proxy headers are the application's to read.
    srv = uvicorn.Server(uvicorn.Config(create_app(), log_level="warning", proxy_headers=False))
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
    r = http.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    assert r.status_code == 302 and r.headers["location"].startswith(idp.base)
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.headers["location"]).query))
    assert query["redirect_uri"] == server + "/auth/callback/keycloak"
    r = http.get(r.headers["location"], allow_redirects=False, timeout=scaled(10))
    callback = r.headers["location"]
    assert callback.startswith(server + "/auth/callback/keycloak?")
    r = http.get(callback, timeout=scaled(10))
    assert r.status_code == 200, r.text
    body = r.json()
    assert set(body) == {"id", "username", "email"} and body["username"] == "kim"
    assert "access_token" in http.cookies
    assert "httponly" in r.headers["set-cookie"].lower()
    # The sign-in has ended: the binding cookie goes.
    assert "sign_in_binding" not in http.cookies
    # The app API takes the cookie as the sign-in.
    assert http.get(server + "/deployments", timeout=scaled(10)).status_code == 200
    assert requests.get(server + "/deployments", timeout=scaled(10)).status_code == 401


def binding_cookie(r):
    """The binding cookie a login set: its value and its attributes, lower-cased."""
    (header,) = [h for h in r.raw.headers.getlist("set-cookie") if h.startswith("sign_in_binding=")]
    value, *attributes = [part.strip() for part in header.split(";")]
    return value.split("=", 1)[1], {a.split("=", 1)[0].lower(): (a.split("=", 1) + [""])[1].lower()
                                    for a in attributes}


def test_saml_sign_in_through_the_host_routes(server, idp):
    idp.saml["attributes"] = {"urn:oid:0.9.2342.19200300.100.1.1": "sid", "urn:oid:0.9.2342.19200300.100.1.3":
                              "sid@example.test", "urn:oid:2.5.4.42": "Sid", "urn:oid:2.5.4.4": "Saml"}
    http = requests.Session()
    r = http.get(server + "/auth/login/okta-saml", allow_redirects=False, timeout=scaled(10))
    assert r.status_code == 302
    # The identity service POSTs from its own site: only a SameSite=None cookie comes along,
    # which browsers take only as Secure (also from a loopback address over http).
    binding, attributes = binding_cookie(r)
    assert attributes["samesite"] == "none" and "secure" in attributes and "httponly" in attributes
    assert attributes["path"] == "/auth/callback/okta-saml" and attributes["max-age"] == "600"
    answer = http.get(r.headers["location"], timeout=scaled(10)).json()
    assert answer["acs"] == server + "/auth/callback/okta-saml"
    # requests keeps Secure cookies for https; a browser sends this one back to 127.0.0.1.
    http.cookies.set("sign_in_binding", binding, path="/auth/callback/okta-saml")
    r = http.post(answer["acs"], data={"SAMLResponse": answer["SAMLResponse"],
                                       "RelayState": answer["RelayState"]}, timeout=scaled(10))
    assert r.status_code == 200, r.text
    assert r.json()["username"] == "sid" and "access_token" in http.cookies
    assert http.get(server + "/deployments", timeout=scaled(10)).status_code == 200


def test_unknown_provider_and_bad_callback(server):
    # An unknown key, and a known backend the settings leave unconfigured.
    for key in ("nope", "github"):
        r = requests.get(server + "/auth/login/" + key, allow_redirects=False, timeout=scaled(10))
        assert (r.status_code, r.json()) == (404, {"detail": "Unknown sign-in provider"})
    r = requests.get(server + "/auth/callback/keycloak?code=x", timeout=scaled(10))
    assert r.status_code == 400


def test_oauth2_login_binds_the_state_to_the_browser(server, idp):
    idp.user = {"sub": "k-1", "preferred_username": "mallory", "email": "mallory@example.test"}
    r = requests.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    binding, attributes = binding_cookie(r)
    assert len(binding) >= 43 and attributes["samesite"] == "lax" and "httponly" in attributes
    assert "secure" not in attributes  # the base URL is http here: a Secure cookie would not come back
    assert attributes["path"] == "/auth/callback/keycloak" and attributes["max-age"] == "600"
    other = requests.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    assert binding_cookie(other)[0] != binding


def test_callback_link_of_another_browser_is_refused_and_not_spent(server, idp):
    """The attacker begins a sign-in, signs in at the identity service as himself and sends the
    callback link to the victim: the victim's browser gets no cookie of the attacker's account."""
    attacker, victim = requests.Session(), requests.Session()
    idp.user = {"sub": "k-6", "preferred_username": "mallory", "email": "mallory@example.test"}
    r = attacker.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    link = attacker.get(r.headers["location"], allow_redirects=False, timeout=scaled(10)).headers["location"]
    for browser in (victim, requests):  # with a binding cookie of its own, and with none
        if browser is victim:
            victim.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
        r = browser.get(link, timeout=scaled(10))
        assert (r.status_code, r.json()) == (401, {"detail": CSRF})
        assert "access_token" not in r.cookies
    # The victim's own sign-in still completes.
    idp.user = {"sub": "k-7", "preferred_username": "victor", "email": "victor@example.test"}
    r = victim.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    r = victim.get(victim.get(r.headers["location"], allow_redirects=False, timeout=scaled(10)).headers["location"],
                   timeout=scaled(10))
    assert r.status_code == 200 and r.json()["username"] == "victor"
    # Refused, not spent: only the attacker's own browser can finish the attacker's sign-in.
    r = attacker.get(link, timeout=scaled(10))
    assert r.status_code == 200 and r.json()["username"] == "mallory"


def test_https_makes_both_cookies_secure(keycloak, idp):
    """On https the binding cookie is a "__Host-" cookie (Secure, the whole site, one per
    provider) and the 12-hour session cookie is Secure, without any further setting."""
    from fastapi.testclient import TestClient

    from brindlex.server import create_app

    keycloak.base_url = "https://platform.test"
    idp.user = {"sub": "k-8", "preferred_username": "sue", "email": "sue@example.test"}
    with TestClient(create_app(), base_url="https://platform.test") as client:
        r = client.get("/auth/login/keycloak", follow_redirects=False)
        (binding,) = r.headers.get_list("set-cookie")
        name, *attributes = [part.strip().lower() for part in binding.split(";")]
        assert name.startswith("__host-sign_in_binding-keycloak=")
        assert {"httponly", "secure", "path=/", "samesite=lax"} <= set(attributes), binding
        query = follow(r.headers["location"])
        r = client.get("/auth/callback/keycloak", params=query)
        assert r.status_code == 200, r.text
        session = [h for h in r.headers.get_list("set-cookie") if h.startswith("access_token=")]
        assert len(session) == 1 and "secure" in session[0].lower()
        assert client.get("/deployments").status_code == 200


@pytest.mark.parametrize("host, client", [
    ("203.0.113.5", "203.0.113.5"),
    ("2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"),
    ("2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2::/64"),
    ("::ffff:203.0.113.5", "203.0.113.5"),
    ("testclient", "testclient"),
    (None, ""),
    ("127.0.0.1", "loopback"),
    ("127.8.9.10", "loopback"),
    ("::1", "loopback"),
    ("::ffff:127.0.0.2", "loopback"),
], ids=["ipv4", "ipv6", "ipv6-same-network", "ipv4-mapped", "name", "none", "loopback", "other-loopback",
        "ipv6-loopback", "mapped-loopback"])
def test_sign_ins_are_counted_per_address_and_ipv6_network(host, client):
    """One subscriber's IPv6 addresses are one client, as its IPv4 address is, and this machine's
    loopback addresses are all this machine."""
    from types import SimpleNamespace

    from brindlex.server import sign_in_client

    request = SimpleNamespace(client=SimpleNamespace(host=host) if host is not None else None)
    assert sign_in_client(request) == client


def test_unknown_provider_at_the_callback_is_answered_as_at_the_login(server, caplog):
    for key in ("nope", "github", "nope%0AERROR%20forged"):
        for method in ("GET", "POST"):
            r = requests.request(method, server + "/auth/callback/" + key + "?code=x&state=y", timeout=10)
            assert (r.status_code, r.json()) == (404, {"detail": "Unknown sign-in provider"})
    assert not [r for r in caplog.records if r.levelno >= 40]


def test_callback_and_login_routes_follow_their_settings(keycloak, idp):
    from fastapi.testclient import TestClient

    from brindlex.server import create_app

    keycloak.callback_path, keycloak.login_path = "/sso/{provider}/done", "/sso/{provider}"
    idp.user = {"sub": "k-3", "preferred_username": "cal", "email": "cal@example.test"}
    with TestClient(create_app(), base_url="http://127.0.0.1:8000") as client:
        r = client.get("/sso/keycloak", follow_redirects=False)
        assert r.status_code == 302
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(r.headers["location"]).query))
        assert query["redirect_uri"] == "http://127.0.0.1:8000/sso/keycloak/done"
        r = client.get("/sso/keycloak/done", params=follow(r.headers["location"]))
        assert r.status_code == 200 and r.json()["username"] == "cal", r.text
        assert client.get("/auth/login/keycloak", follow_redirects=False).status_code == 404


@pytest.mark.parametrize("path, shown", [
    ("/auth/callback/keycloak?code=c0de&state=s7a7e", "/auth/callback/keycloak"),
    ("/platform/auth/callback/keycloak?code=c0de&state=s7a7e", "/platform/auth/callback/keycloak"),
    ("/auth/login/keycloak?next=x", "/auth/login/keycloak?next=x"),
], ids=["callback", "under-a-root-path", "login"])
def test_access_log_shows_callbacks_without_their_query(path, shown):
    """uvicorn's access line (its path with the root path of --root-path before it)."""
    import logging

    from brindlex.services.auth.sign_in_routes import CallbackQueryHidden

    record = logging.LogRecord("uvicorn.access", logging.INFO, __file__, 1, '%s - "%s %s HTTP/%s" %d',
                               ("127.0.0.1:5000", "GET", path, "1.1", 200), None)
    assert CallbackQueryHidden("/auth/callback/").filter(record)
    assert record.getMessage() == f'127.0.0.1:5000 - "GET {shown} HTTP/1.1" 200'


# ---- behind a reverse proxy: every client is the proxy's address, unless it is trusted ------------------

def forwarded(address):
    return {"X-Forwarded-For": f"198.18.0.1, {address}"}


@pytest.mark.parametrize("trusted", ["127.0.0.1", "127.0.0.0/8, ::1"])
def test_behind_a_trusted_proxy_one_clients_flood_of_sign_ins_leaves_others_signing_in(
        server, idp, keycloak, monkeypatch, trusted):
    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", trusted)
    keycloak.pending_sign_in_client_limit = 3
    flood = [requests.get(server + "/auth/login/keycloak", headers=forwarded("203.0.113.5"), allow_redirects=False,
                          timeout=10).status_code for _ in range(5)]
    assert flood == [302, 302, 302, 429, 429]
    idp.user = {"sub": "k-11", "preferred_username": "olive", "email": "olive@example.test"}
    http = requests.Session()
    http.headers.update(forwarded("198.51.100.7"))
    r = http.get(server + "/auth/login/keycloak", allow_redirects=False, timeout=10)
    assert r.status_code == 302
    r = http.get(http.get(r.headers["location"], allow_redirects=False, timeout=10).headers["location"], timeout=10)
    assert r.status_code == 200 and r.json()["username"] == "olive"


def test_without_trusted_proxies_forwarded_addresses_are_not_believed(server, keycloak):
    keycloak.pending_sign_in_client_limit = 3
    answers = [requests.get(server + "/auth/login/keycloak", headers=forwarded(f"203.0.113.{n}"),
                            allow_redirects=False, timeout=10).status_code for n in range(4)]
    assert answers == [302, 302, 302, 429]


def password(address, username, secret):
    return requests.post(BASE[0] + "/auth/token", json={"username": username, "password": secret},
                         headers=forwarded(address), timeout=10).status_code


BASE = []


def test_behind_a_trusted_proxy_failed_passwords_lock_out_only_their_client(server, monkeypatch):
    """A client's failures under unknown names, and under a user's name, hold up that client alone:
    every other client's right password signs in, that user's included."""
    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", "127.0.0.1")
    monkeypatch.setenv("BRINDLEX_USERS", "admin:admin-pw,bob:bob-pw")
    BASE[:] = [server]
    assert [password("203.0.113.5", "admin", "wrong") for _ in range(6)] == [401] * 5 + [429]
    assert password("203.0.113.5", "bob", "bob-pw") == 200  # its other names are not held up yet
    assert password("198.51.100.7", "admin", "admin-pw") == 200
    assert {password("203.0.113.5", f"guess{n}", "pw") for n in range(15)} == {401}
    assert password("203.0.113.5", "bob", "bob-pw") == 429
    for address in ("198.51.100.7", "2001:db8::7"):
        assert password(address, "admin", "admin-pw") == 200
        assert password(address, "bob", "bob-pw") == 200


@pytest.mark.parametrize("trusted, peer, chain, client", [
    ("", "203.0.113.5", "198.51.100.7", "203.0.113.5"),  # nobody trusted: the header is anyone's
    ("127.0.0.1", "203.0.113.5", "198.51.100.7", "203.0.113.5"),  # a peer that is not a trusted proxy
    ("127.0.0.1", "127.0.0.1", "198.51.100.7", "198.51.100.7"),
    ("127.0.0.1", "127.0.0.1", "6.6.6.6, 198.51.100.7", "198.51.100.7"),  # what the client wrote is ignored
    ("127.0.0.1, 10.0.0.0/8", "127.0.0.1", "6.6.6.6, 198.51.100.7, 10.1.2.3", "198.51.100.7"),
    ("127.0.0.1", "127.0.0.1", "2001:db8:1:2::99", "2001:db8:1:2::/64"),
    ("127.0.0.1", "127.0.0.1", "", "loopback"),  # no header: the proxy's own request
    ("::1", "::1", "[2001:db8::1]", "2001:db8::/64"),
], ids=["none-trusted", "untrusted-peer", "forwarded", "forged-prefix", "two-proxies", "ipv6", "no-header",
        "bracketed"])
def test_behind_trusted_proxies_the_client_is_the_forwarded_address(monkeypatch, trusted, peer, chain, client):
    from types import SimpleNamespace

    from starlette.datastructures import Headers

    from brindlex.lib.clients import client_key

    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", trusted)
    headers = Headers({"x-forwarded-for": chain} if chain else {})
    assert client_key(SimpleNamespace(client=SimpleNamespace(host=peer), headers=headers)) == client


def test_trusted_proxies_that_are_no_addresses_stop_the_start(auth_settings, monkeypatch):
    from brindlex.services.auth.config import SettingError

    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", "127.0.0.1, proxy.example")
    with pytest.raises(SettingError, match=r"^Serving setting trusted_proxies \(BRINDLEX_TRUSTED_PROXIES\): "
                                           r"trusted proxy 'proxy.example' is no IP address or network"):
        auth_settings.check()
