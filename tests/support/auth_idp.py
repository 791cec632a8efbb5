"""auth_idp.py: a small identity service on 127.0.0.1 for the sign-in tests.

It speaks enough OAuth2 (authorize, token, user info; RS256 access and ID
tokens; JWKS and OpenID configuration; PKCE checked at the token endpoint, as
a real service does when the authorization asked for it) and SAML 2.0 (metadata, a redirect
sign-on endpoint answering with a response signed by a throwaway key) for
social-auth-core's real backends to sign a user in against it.
"""
import base64
import datetime
import hashlib
import http.server
import json
import secrets
import threading
import time
import urllib.parse
import uuid
import zlib

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID
from lxml import etree


def make_key_and_cert(cn="idp.test"):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2)).sign(key, hashes.SHA256()))
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    cert_pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    return key, key_pem, cert_pem


def pkce_verified(authorization, verifier):
    """Whether the token request's verifier answers the authorization's PKCE challenge (RFC 7636);
    an authorization without a challenge asks for no verifier."""
    challenge = authorization.get("code_challenge")
    if challenge is None:
        return True
    if not verifier:
        return False
    method = authorization.get("code_challenge_method", "plain")
    if method == "S256":
        verifier = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    elif method != "plain":
        return False
    return secrets.compare_digest(verifier, challenge)


def cert_body(cert_pem):
    return "".join(line for line in cert_pem.splitlines() if "-----" not in line)


class IdentityProvider:
    """State of the identity service; `user` is who signs in at the next authorize."""

    def __init__(self):
        self.key, self.key_pem, self.cert_pem = make_key_and_cert()
        self.kid = "k1"
        self.clients = {}  # client id -> secret
        self.codes = {}
        self.tokens = {}
        self.user = {}
        self.extra_claims = {}
        self.token_fields = {}  # replace fields of the token response; None drops one
        self.denied = False
        self.reuse_codes = False  # a careless service: a code may be exchanged again
        self.saml = {"sign": True, "audience": None, "key_pem": self.key_pem, "cert_pem": self.cert_pem,
                     "tamper": False, "attributes": {}, "name_id": "saml-user-1"}
        self.requests = []
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.base = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    # ---- keys --------------------------------------------------------------------
    def public_key_body(self):
        der = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        return base64.b64encode(der).decode()

    def jwks(self):
        jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(self.key.public_key()))
        jwk.update(kid=self.kid, alg="RS256", use="sig")
        return {"keys": [jwk]}

    def sign(self, claims):
        return jwt.encode(claims, self.key_pem, algorithm="RS256", headers={"kid": self.kid})

    # ---- OAuth2 ------------------------------------------------------------------
    def authorize(self, query):
        redirect = query["redirect_uri"]
        if self.denied:
            return redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(
                {"error": "access_denied", "state": query.get("state", "")})
        code = secrets.token_urlsafe(16)
        self.codes[code] = {"client_id": query.get("client_id"), "redirect_uri": redirect,
                            "user": dict(self.user), "query": query}
        params = {"code": code}
        if "state" in query:
            params["state"] = query["state"]
        return redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(params)

    def token(self, form, auth_header):
        code = form.get("code", "")
        grant = self.codes.get(code) if self.reuse_codes else self.codes.pop(code, None)
        client_id, secret = form.get("client_id"), form.get("client_secret")
        if auth_header and auth_header.startswith("Basic "):
            client_id, _, secret = base64.b64decode(auth_header[6:]).decode().partition(":")
        if grant is None or grant["redirect_uri"] != form.get("redirect_uri") or \
                self.clients.get(client_id) != secret or grant["client_id"] != client_id:
            return 400, {"error": "invalid_grant"}
        if not pkce_verified(grant["query"], form.get("code_verifier")):
            return 400, {"error": "invalid_grant", "error_description": "PKCE verification failed"}
        now = int(time.time())
        claims = dict(grant["user"], aud=client_id, iat=now, exp=now + 300, iss=self.base)
        claims.update(self.extra_claims)
        access = self.sign(claims)
        self.tokens[access] = claims
        body = {"access_token": access, "token_type": "bearer", "expires_in": 300,
                "id_token": self.sign(claims)}
        if "instance_id" in grant["user"]:
            body["id"] = self.base + "/userinfo"
        for name, value in self.token_fields.items():
            if value is None:
                body.pop(name, None)
            else:
                body[name] = value
        return 200, body

    def userinfo(self, auth_header):
        token = (auth_header or "").partition(" ")[2]
        claims = self.tokens.get(token)
        if claims is None:
            return 401, {"error": "invalid_token"}
        return 200, dict(claims)

    # ---- SAML --------------------------------------------------------------------
    def saml_metadata(self):
        return f"""<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="{self.base}/saml">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data>
      <ds:X509Certificate>{cert_body(self.cert_pem)}</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{self.base}/saml/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>"""

    def saml_response(self, saml_request):
        from onelogin.saml2.utils import OneLogin_Saml2_Utils

        xml = zlib.decompress(base64.b64decode(saml_request), -15)
        req = etree.fromstring(xml)
        request_id = req.get("ID")
        acs = req.get("AssertionConsumerServiceURL")
        issuer = req.find("{urn:oasis:names:tc:SAML:2.0:assertion}Issuer").text
        cfg = self.saml
        audience = cfg["audience"] or issuer
        now = datetime.datetime.now(datetime.timezone.utc)
        fmt = "%Y-%m-%dT%H:%M:%SZ"
        issue, later = now.strftime(fmt), (now + datetime.timedelta(minutes=5)).strftime(fmt)
        attrs = "".join(
            f'<saml:Attribute Name="{name}">' + "".join(
                f"<saml:AttributeValue>{v}</saml:AttributeValue>" for v in (vals if isinstance(vals, list) else [vals]))
            + "</saml:Attribute>" for name, vals in cfg["attributes"].items())
        aid, rid = "_a" + uuid.uuid4().hex, "_r" + uuid.uuid4().hex
        # An unsolicited response (IdP-initiated) answers no request.
        irt = f' InResponseTo="{request_id}"' if cfg.get("solicited", True) else ""
        xml = f"""<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="{rid}" Version="2.0" IssueInstant="{issue}" Destination="{acs}"{irt}><saml:Issuer>{self.base}/saml</saml:Issuer><samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status><saml:Assertion ID="{aid}" Version="2.0" IssueInstant="{issue}"><saml:Issuer>{self.base}/saml</saml:Issuer><saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified">{cfg["name_id"]}</saml:NameID><saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData NotOnOrAfter="{later}" Recipient="{acs}"{irt}/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore="{issue}" NotOnOrAfter="{later}"><saml:AudienceRestriction><saml:Audience>{audience}</saml:Audience></saml:AudienceRestriction></saml:Conditions><saml:AuthnStatement AuthnInstant="{issue}" SessionIndex="{aid}"><saml:AuthnContext><saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement><saml:AttributeStatement>{attrs}</saml:AttributeStatement></saml:Assertion></samlp:Response>"""  # noqa: E501 - the response as one line
        if cfg["sign"]:
            xml = OneLogin_Saml2_Utils.add_sign(xml, cfg["key_pem"], cfg["cert_pem"])
            if isinstance(xml, bytes):
                xml = xml.decode()
        if cfg["tamper"]:
            xml = xml.replace(cfg["name_id"], "someone-else")
        return acs, base64.b64encode(xml.encode()).decode()

    def _handler(self):
        idp = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _send(self, status, body, ctype="application/json", headers=()):
                data = body if isinstance(body, bytes) else (
                    json.dumps(body) if ctype == "application/json" else body).encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):  # noqa: N802
                path, _, qs = self.path.partition("?")
                query = dict(urllib.parse.parse_qsl(qs))
                idp.requests.append(("GET", path))
                auth = self.headers.get("Authorization")
                if path.endswith("authorize") or path.endswith("authorization.oauth2"):
                    self._send(302, b"", "text/plain", [("Location", idp.authorize(query))])
                elif path.endswith("userinfo") or path.endswith("userinfo.openid") or path.endswith("/me") \
                        or path.endswith("/user"):
                    if not auth and "access_token" in query:
                        auth = "Bearer " + query["access_token"]
                    self._send(*idp.userinfo(auth))
                elif path.endswith("openid-configuration"):
                    self._send(200, {"issuer": idp.issuer_for(path), "jwks_uri": idp.base + "/jwks"})
                elif path.endswith("/jwks") or "/discovery/keys" in path:
                    self._send(200, idp.jwks())
                elif path == "/saml/metadata":
                    self._send(200, idp.saml_metadata(), "application/xml")
                elif path == "/saml/sso":
                    acs, response = idp.saml_response(query["SAMLRequest"])
                    self._send(200, {"acs": acs, "SAMLResponse": response,
                                     "RelayState": query.get("RelayState")})
                else:
                    self._send(404, {"error": "not found"})

            def do_POST(self):  # noqa: N802
                path = self.path.partition("?")[0]
                length = int(self.headers.get("Content-Length") or 0)
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                idp.requests.append(("POST", path))
                if path.endswith("token") or path.endswith("token.oauth2"):
                    self._send(*idp.token(form, self.headers.get("Authorization")))
                else:
                    self._send(404, {"error": "not found"})

            def log_message(self, *args):
                pass

        return Handler

    def issuer_for(self, path):
        return self.base + "/{tenantid}/v2.0"
