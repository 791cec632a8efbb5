"""test_clients.py: who a request comes from: an address, an IPv6 /64, this machine's loopback addresses as
one, and behind a configured reverse proxy the client the proxies report."""
import pytest
from starlette.requests import Request

from brindlex.lib.clients import client_key, scope_key

PROXIES = "10.0.0.1, 10.1.0.0/16 ::ffff:10.2.0.1"


def request(peer, *forwarded):
    headers = [(b"x-forwarded-for", value.encode()) for value in forwarded]
    return {"type": "http", "client": (peer, 40000), "headers": headers}


@pytest.mark.parametrize("scope, key", [
    (request("203.0.113.5"), "203.0.113.5"),
    (request("::ffff:203.0.113.5"), "203.0.113.5"),
    (request("2001:db8:1:2:3::9"), "2001:db8:1:2::/64"),
    (request("127.0.0.5"), "loopback"),
    # Only a trusted proxy's header is believed.
    (request("203.0.113.5", "198.51.100.7"), "203.0.113.5"),
    (request("127.0.0.1", "198.51.100.7"), "loopback"),
    (request("10.0.0.1", "198.51.100.7"), "198.51.100.7"),
    (request("10.2.0.1", "198.51.100.7"), "198.51.100.7"),
    (request("10.0.0.1"), "10.0.0.1"),
    # Read right to left: what the client wrote itself stands before what the proxies appended.
    (request("10.0.0.1", "6.6.6.6, 198.51.100.7"), "198.51.100.7"),
    (request("10.0.0.1", "6.6.6.6", "198.51.100.7"), "198.51.100.7"),
    (request("10.0.0.1", "198.51.100.7, 10.1.4.4"), "198.51.100.7"),
    (request("10.0.0.1", "198.51.100.7:5123"), "198.51.100.7"),
    (request("10.0.0.1", "[2001:db8:1:2::7]:443"), "2001:db8:1:2::/64"),
    (request("10.0.0.1", "127.0.0.9"), "loopback"),
    # Not what a proxy writes: the last proxy is the client.
    (request("10.0.0.1", "198.51.100.7, unknown"), "10.0.0.1"),
    (request("10.0.0.1", "10.1.0.9"), "10.1.0.9"),
], ids=lambda v: repr(v) if isinstance(v, str) else None)
def test_the_client_is_the_one_the_trusted_proxies_report(monkeypatch, scope, key):
    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", PROXIES)
    assert client_key(Request(scope)) == key
    assert scope_key(scope) == key or key == "loopback"


@pytest.mark.parametrize("scope, key", [
    (request("127.0.0.5"), "127.0.0.5"),
    (request("127.0.0.1", "198.51.100.7"), "127.0.0.1"),
    (request("10.0.0.1", "127.0.0.9"), "127.0.0.9"),
])
def test_the_connection_limits_count_each_loopback_address_apart(monkeypatch, scope, key):
    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", PROXIES)
    assert scope_key(scope) == key


def test_no_proxy_is_trusted_unless_configured(monkeypatch):
    monkeypatch.delenv("BRINDLEX_TRUSTED_PROXIES", raising=False)
    assert client_key(Request(request("10.0.0.1", "198.51.100.7"))) == "10.0.0.1"


def test_a_proxy_setting_that_names_no_address_is_refused(monkeypatch):
    monkeypatch.setenv("BRINDLEX_TRUSTED_PROXIES", "10.0.0.1, proxy.example")
    with pytest.raises(ValueError, match="trusted proxy 'proxy.example' is no IP address or network"):
        client_key(Request(request("10.0.0.1")))
