"""clients.py: who a request comes from, as the limits count clients (stand-in).

A client is its address, with the addresses one party holds taken together: every
loopback address is this machine (a process may bind any of 127.0.0.0/8), and an IPv6
client is its /64 network (one subscriber's). Proxy headers are not read: behind a
proxy every client is the proxy.
"""
import ipaddress

LOOPBACK = "loopback"


def client_key(request):
    """The text that names `request`'s client for counting."""
    host = request.client.host if request.client else ""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return host
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    if address.is_loopback:
        return LOOPBACK
    if address.version == 6:
        return str(ipaddress.ip_network(f"{address}/64", strict=False))
    return str(address)
