"""clients.py: who a request comes from, as the limits count clients (stand-in).

A client is its address, with the addresses one party holds taken together: an
IPv6 client is its /64 network (one subscriber's). For the sign-in's limits every
loopback address is this machine, one client (a process may bind any of
127.0.0.0/8); the connection limits count each loopback address apart, so that
two local clients that connect from different addresses have a share each.

Behind a reverse proxy every connection comes from the proxy. The serving setting
trusted_proxies (BRINDLEX_TRUSTED_PROXIES: addresses and networks, separated by
commas or spaces; none by default) names the proxies whose X-Forwarded-For is
believed: for a request from one of them, the client is the address the header
holds last that is not itself a trusted proxy (read right to left, since each
proxy appends the address it was reached from, and whatever a client sends
itself stands before those). From any other address the header is ignored.
"""
import ipaddress

from brindlex.serving.config import proxy_networks, settings

LOOPBACK = "loopback"

_parsed = ("", ())


def trusted_proxies():
    """The networks of the serving setting trusted_proxies; ValueError naming an entry that is none."""
    global _parsed
    text = settings.trusted_proxies or ""
    if _parsed[0] != text:
        _parsed = (text, proxy_networks(text))
    return _parsed[1]


def _address(text):
    """The address `text` names (an IPv4-mapped IPv6 address as IPv4, a port after it dropped), or None."""
    text = text.strip()
    if text.startswith("["):  # [2001:db8::1]:443
        text = text[1:].split("]", 1)[0]
    elif text.count(":") == 1:  # 192.0.2.1:443
        text = text.split(":", 1)[0]
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address


def _trusted(address, proxies):
    return address is not None and any(address in network for network in proxies)


def client_address(host, forwarded=()):
    """The address of the client of a request from `host` whose X-Forwarded-For headers are `forwarded`
    (their values, in order): `host` itself unless it is a trusted proxy; None when `host` is no address."""
    address = _address(host or "")
    proxies = trusted_proxies()
    if not _trusted(address, proxies):
        return address
    hops = [hop for value in forwarded for hop in value.split(",") if hop.strip()]
    for hop in reversed(hops):
        previous, address = address, _address(hop)
        if address is None:  # not what a proxy writes: the last proxy that did is the client
            return previous
        if not _trusted(address, proxies):
            return address
    return address


def address_key(address, loopback_apart=False):
    """The text that names the client at `address` (an ip_address) for counting."""
    if address.is_loopback and not loopback_apart:
        return LOOPBACK
    if address.version == 6:
        return str(ipaddress.ip_network(f"{address}/64", strict=False))
    return str(address)


def client_key(request):
    """The text that names `request`'s client for counting (all loopback addresses as one)."""
    host = request.client.host if request.client else ""
    headers = getattr(request, "headers", None)
    address = client_address(host, headers.getlist("x-forwarded-for") if headers is not None else ())
    return host if address is None else address_key(address)


def scope_key(scope):
    """The text that names the client of the ASGI request `scope` for the connection limits (each loopback
    address apart)."""
    client = scope.get("client")
    host = client[0] if client else ""
    forwarded = [v.decode("latin-1") for k, v in scope.get("headers", ()) if k.lower() == b"x-forwarded-for"]
    address = client_address(host, forwarded)
    return host if address is None else address_key(address, loopback_apart=True)
