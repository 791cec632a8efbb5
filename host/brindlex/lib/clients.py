"""clients.py: who a request comes from, as the limits count clients (stand-in).

A client is its address, with the addresses one party holds taken together: every
loopback address is this machine (a process may bind any of 127.0.0.0/8), and an IPv6
client is its /64 network (one subscriber's).

Behind a reverse proxy every connection comes from the proxy. The serving setting
trusted_proxies (BRINDLEX_TRUSTED_PROXIES: addresses or networks, comma-separated; none
by default) names the proxies whose X-Forwarded-For is believed: the client is then the
address that the nearest untrusted hop of that header names, read from the right (each
trusted proxy appends the address it was reached from). A connection from anywhere else
is its own client whatever its headers say.
"""
import ipaddress
import os

LOOPBACK = "loopback"


def trusted_networks():
    """The networks of the trusted proxies (a ValueError names an entry that is none)."""
    from brindlex.serving.config import settings

    # The serving settings' own attribute where they have one, else the variable itself.
    if isinstance(getattr(type(settings), "trusted_proxies", None), property):
        raw = settings.trusted_proxies
    else:
        raw = getattr(settings, "_pinned", {}).get("trusted_proxies", os.environ.get("BRINDLEX_TRUSTED_PROXIES"))
    return parse_networks(raw)


def parse_networks(raw):
    """The networks of a trusted-proxies value: text (comma-separated) or a list of texts;
    a ValueError names an entry that is no address or network."""
    if not raw:
        return ()
    items = raw.split(",") if isinstance(raw, str) else list(raw)
    networks = []
    for item in items:
        item = str(item).strip()
        if not item:
            continue
        try:
            networks.append(ipaddress.ip_network(item, strict=False))
        except ValueError:
            raise ValueError(f"trusted proxy {item!r} is no IP address or network") from None
    return tuple(networks)


def _address(text):
    try:
        address = ipaddress.ip_address(text.strip().strip("[]"))
    except ValueError:
        return None
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address


def _trusted(address, networks):
    return address is not None and any(address in n for n in networks if n.version == address.version)


def client_address(request):
    """The client's address as text: the peer's, or behind trusted proxies the forwarded one."""
    host = request.client.host if request.client else ""
    networks = trusted_networks()
    if not networks or not _trusted(_address(host), networks):
        return host
    hops = [h.strip() for v in request.headers.getlist("x-forwarded-for") for h in v.split(",")]
    for hop in reversed([h for h in hops if h]):
        if not _trusted(_address(hop), networks):
            return hop
        host = hop
    return host


def client_key(request):
    """The text that names `request`'s client for counting."""
    host = client_address(request)
    address = _address(host)
    if address is None:
        return host
    if address.is_loopback:
        return LOOPBACK
    if address.version == 6:
        return str(ipaddress.ip_network(f"{address}/64", strict=False))
    return str(address)
