"""metadata_server.py: a small DataHub-like metadata server on 127.0.0.1 for the catalog tests.

It speaks the parts of the metadata server's interface that the DataHub client library calls
for the catalog plugin: GET /config, aspect ingestion (UPSERT and JSON-Patch), entity reads
(/entitiesV2/<urn>, /aspects/<urn>), hard deletes, and GraphQL (scrollAcrossEntities with
filters, getSecretValues, createSecret). It is as strict as the real schema, taking that
strictness from the client library's own aspect classes: every stored aspect is decoded into
its class and must pass that class's validation. Refusals are answered with error statuses
(REST) or an "errors" member (GraphQL), so the client raises as it would against a real server.

Every request is recorded (method, path, headers, decoded body) for the tests to inspect.
"""
import copy
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from datahub.emitter.serialization_helper import post_json_transform
from datahub.metadata.schema_classes import ASPECT_NAME_MAP
from datahub.utilities.urns.urn import Urn

FILTER_CONDITIONS = {
    "CONTAIN", "EQUAL", "IEQUAL", "IN", "EXISTS", "GREATER_THAN", "GREATER_THAN_OR_EQUAL_TO",
    "LESS_THAN", "LESS_THAN_OR_EQUAL_TO", "START_WITH", "END_WITH", "DESCENDANTS_INCL",
    "ANCESTORS_INCL", "RELATED_INCL",
}
ENTITY_TYPES = {"DATASET": "dataset", "CONTAINER": "container"}
PATCH_OPS = {"add", "remove", "replace"}


class Refusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class GraphQLError(Exception):
    pass


def _key_aspect(urn):
    """The key aspect the server derives from an entity's URN (restli JSON form)."""
    parsed = Urn.from_string(urn)
    ids = parsed.entity_ids
    if parsed.entity_type == "dataset":
        return "datasetKey", {"platform": ids[0], "name": ids[1], "origin": ids[2]}
    if parsed.entity_type == "container":
        return "containerKey", {"guid": ids[0]}
    return None, None


def _decode_aspect(name, value):
    """The client library's aspect object for a restli JSON value, or a refusal."""
    cls = ASPECT_NAME_MAP.get(name)
    if cls is None:
        raise Refusal(422, f"Unknown aspect {name}")
    if not isinstance(value, dict):
        raise Refusal(422, f"Aspect {name} must be a JSON object")
    try:
        obj = cls.from_obj(post_json_transform(copy.deepcopy(value)))
    except Exception as e:  # the schema's own refusal
        raise Refusal(422, f"Aspect {name} does not match its schema: {e}") from None
    if not obj.validate():
        raise Refusal(422, f"Aspect {name} failed validation against its schema")
    return obj


def _pointer(path):
    if not isinstance(path, str) or not path.startswith("/"):
        raise Refusal(422, f"Invalid JSON-Patch path {path!r}")
    return [p.replace("~1", "/").replace("~0", "~") for p in path[1:].split("/")]


def _apply_patch(doc, ops):
    doc = copy.deepcopy(doc)
    for op in ops:
        if not isinstance(op, dict) or op.get("op") not in PATCH_OPS or "path" not in op:
            raise Refusal(422, f"Invalid JSON-Patch operation {op!r}")
        *parents, last = _pointer(op["path"])
        node = doc
        for part in parents:
            node = node.setdefault(part, {})
            if not isinstance(node, dict):
                raise Refusal(422, f"JSON-Patch path {op['path']} crosses a non-object")
        if op["op"] == "remove":
            node.pop(last, None)
        else:
            if "value" not in op:
                raise Refusal(422, f"JSON-Patch operation without value: {op!r}")
            node[last] = op["value"]
    return doc


class MetadataServer:
    """The server and its state; start() once, reset() between tests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self._thread = None

    @property
    def url(self):
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def port(self):
        return self._httpd.server_address[1]

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def reset(self):
        # Answers still held back by the delay go out now.
        getattr(self, "_undelayed", threading.Event()).set()
        self._undelayed = threading.Event()
        with getattr(self, "lock", threading.Lock()):
            self.entities = {}      # urn -> {aspect name: restli JSON value}
            self.secrets = {}       # name -> value
            self.requests = []      # every request, in arrival order
            self.failures = []      # [matcher, status, body, times] injected refusals
            self.delay = 0.0        # seconds before answering GraphQL (cut short by reset())
            self.page_size = None   # scroll pages smaller than the client's batch size

    # ---- what tests use ---------------------------------------------------------------------

    def fail(self, what, status, body, times=1):
        """Answer the next `times` requests whose description contains `what`: the path, then
        the GraphQL document, or the change type and aspect name of an ingested proposal."""
        self.failures.append([what, status, body, times])

    def ingested(self):
        """The ingested proposals, in order: (changeType, aspectName, entityUrn, decoded value)."""
        out = []
        for r in self.requests:
            if r["path"].startswith("/aspects") and r["method"] == "POST":
                p = r["body"]["proposal"]
                out.append((p["changeType"], p["aspectName"], p["entityUrn"], json.loads(p["aspect"]["value"])))
        return out

    def graphql(self, operation=None):
        """The recorded GraphQL bodies, optionally only those whose document names `operation`."""
        return [r["body"] for r in self.requests
                if r["path"] == "/api/graphql" and (operation is None or operation in r["body"].get("query", ""))]

    def aspect(self, urn, name):
        """The stored aspect as the client library's object (None when absent)."""
        value = self.entities.get(urn, {}).get(name)
        return None if value is None else _decode_aspect(name, value)

    # ---- request handling -------------------------------------------------------------------

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _serve(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    return self._answer(400, {"message": "Body is not JSON", "status": 400})
                split = urllib.parse.urlsplit(self.path)
                record = {"method": method, "path": split.path, "query": split.query,
                          "headers": dict(self.headers.items()), "body": body}
                with server.lock:
                    server.requests.append(record)
                    injected = server._injected(split.path, body)
                if injected:
                    status, payload = injected
                    data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                try:
                    status, payload = server._route(method, split, body)
                except Refusal as e:
                    status, payload = e.status, {"message": e.message, "status": e.status}
                self._answer(status, payload)

            def do_GET(self):
                self._serve("GET")

            def do_POST(self):
                self._serve("POST")

        return Handler

    def _injected(self, path, body):
        where = path
        if path == "/api/graphql" and isinstance(body, dict):
            where += " " + str(body.get("query", ""))
        if path == "/aspects" and isinstance(body, dict) and isinstance(body.get("proposal"), dict):
            where += " {changeType} {aspectName}".format_map(
                {"changeType": None, "aspectName": None, **body["proposal"]})
        for f in self.failures:
            what, status, payload, times = f
            if times and what in where:
                f[3] -= 1
                return status, payload
        return None

    def _route(self, method, split, body):
        path, query = split.path, urllib.parse.parse_qs(split.query)
        if method == "GET" and path == "/config":
            return 200, {"noCode": "true", "versions": {"acryldata/datahub": {"version": "v1.1.0"}}}
        if method == "POST" and path == "/aspects" and query.get("action") == ["ingestProposal"]:
            return self._ingest(body)
        if method == "GET" and path.startswith("/entitiesV2/"):
            return self._read_entity(urllib.parse.unquote(path[len("/entitiesV2/"):]))
        if method == "GET" and path.startswith("/aspects/"):
            return self._read_aspect(urllib.parse.unquote(path[len("/aspects/"):]), query)
        if method == "POST" and path == "/entities" and query.get("action") == ["delete"]:
            return self._delete(body)
        if method == "POST" and path == "/api/graphql":
            if self.delay:
                self._undelayed.wait(self.delay)
            try:
                return 200, {"data": self._graphql(body)}
            except GraphQLError as e:
                return 200, {"errors": [{"message": str(e)}], "data": None}
        raise Refusal(404, f"No route for {method} {path}")

    @staticmethod
    def _parse_urn(urn):
        try:
            return Urn.from_string(urn)
        except Exception as e:
            raise Refusal(400, f"Invalid urn {urn!r}: {e}") from None

    # ---- REST -----------------------------------------------------------------------------

    def _ingest(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("proposal"), dict):
            raise Refusal(400, "Body must hold a proposal")
        p = body["proposal"]
        for key in ("entityType", "entityUrn", "changeType", "aspectName", "aspect"):
            if key not in p:
                raise Refusal(422, f"Proposal without {key}")
        urn, name = p["entityUrn"], p["aspectName"]
        parsed = self._parse_urn(urn)
        if parsed.entity_type != p["entityType"]:
            raise Refusal(422, f"entityType {p['entityType']} does not match {urn}")
        aspect = p["aspect"]
        if not isinstance(aspect, dict) or not isinstance(aspect.get("value"), str):
            raise Refusal(422, "Aspect must be serialised JSON text")
        try:
            value = json.loads(aspect["value"])
        except ValueError:
            raise Refusal(422, "Aspect value is not JSON") from None
        with self.lock:
            current = self.entities.get(urn, {}).get(name)
        if p["changeType"] == "UPSERT":
            if aspect.get("contentType") != "application/json":
                raise Refusal(422, "UPSERT aspects are application/json")
            _decode_aspect(name, value)
        elif p["changeType"] == "PATCH":
            if aspect.get("contentType") != "application/json-patch+json" or not isinstance(value, list):
                raise Refusal(422, "PATCH must carry a JSON-Patch list")
            value = _apply_patch(current or {}, value)
            _decode_aspect(name, value)
        else:
            raise Refusal(422, f"Unsupported changeType {p['changeType']}")
        with self.lock:
            entity = self.entities.setdefault(urn, {})
            if not entity:
                key_name, key_value = _key_aspect(urn)
                if key_name:
                    entity[key_name] = key_value
            entity[name] = value
        return 200, {"value": urn}

    def _read_entity(self, urn):
        self._parse_urn(urn)
        with self.lock:
            snapshot = copy.deepcopy(self.entities)
        stored = snapshot.get(urn)
        if stored is None:  # the real server answers with the key aspect alone
            key_name, key_value = _key_aspect(urn)
            stored = {key_name: key_value} if key_name else {}
        elif "datasetKey" in stored and "browsePathsV2" not in stored:
            # The server's own default browse path: the container chain, or "Default".
            chain = list(reversed(self._ancestors(urn, snapshot)))
            stored["browsePathsV2"] = {"path": [{"id": c, "urn": c} for c in chain] or [{"id": "Default"}]}
        aspects = {n: {"name": n, "value": v} for n, v in stored.items()}
        return 200, {"urn": urn, "aspects": aspects}

    def _read_aspect(self, urn, query):
        self._parse_urn(urn)
        name = (query.get("aspect") or [None])[0]
        with self.lock:
            value = copy.deepcopy(self.entities.get(urn, {}).get(name))
        if value is None:
            raise Refusal(404, f"No aspect {name} for {urn}")
        cls = ASPECT_NAME_MAP[name]
        return 200, {"aspect": {cls.RECORD_SCHEMA.fullname.replace(".pegasus2avro", ""): value}}

    def _delete(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("urn"), str):
            raise Refusal(400, "Body must hold an urn")
        self._parse_urn(body["urn"])
        with self.lock:
            removed = self.entities.pop(body["urn"], {})
        return 200, {"value": {"rows": len(removed), "timeseriesRows": 0}}

    # ---- GraphQL --------------------------------------------------------------------------

    def _graphql(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("query"), str):
            raise GraphQLError("A GraphQL body holds a query document")
        document, variables = body["query"], body.get("variables") or {}
        if "scrollAcrossEntities(" in document:
            return self._scroll(variables)
        if "query GetSecretValues($input: GetSecretValuesInput!)" in document:
            names = self._input(variables, {"secrets": list})["secrets"]
            if not all(isinstance(n, str) for n in names):
                raise GraphQLError("secrets must be names")
            with self.lock:
                return {"getSecretValues": [{"name": n, "value": self.secrets[n]}
                                            for n in names if n in self.secrets]}
        if "mutation CreateSecret($input: CreateSecretInput!)" in document:
            given = self._input(variables, {"name": str, "value": str})
            with self.lock:
                self.secrets[given["name"]] = given["value"]
            return {"createSecret": f"urn:li:dataHubSecret:{given['name']}"}
        raise GraphQLError("Unknown operation")

    @staticmethod
    def _input(variables, fields):
        given = variables.get("input")
        if not isinstance(given, dict) or set(given) - set(fields):
            raise GraphQLError(f"input must hold exactly {sorted(fields)}")
        for name, kind in fields.items():
            if not isinstance(given.get(name), kind):
                raise GraphQLError(f"input.{name} must be {kind.__name__}")
        return given

    def _scroll(self, variables):
        types = variables.get("types")
        if types is not None and (not isinstance(types, list) or not set(types) <= set(ENTITY_TYPES)):
            raise GraphQLError(f"Unknown entity types {types}")
        text = variables.get("query")
        count = variables.get("batchSize")
        if not isinstance(text, str) or not isinstance(count, int) or isinstance(count, bool):
            raise GraphQLError("query must be text and batchSize an integer")
        or_filters = variables.get("orFilters") or []
        if not isinstance(or_filters, list):
            raise GraphQLError("orFilters must be a list")
        for group in or_filters:
            if not isinstance(group, dict) or set(group) != {"and"} or not isinstance(group["and"], list):
                raise GraphQLError(f"Invalid AndFilterInput {group!r}")
            for rule in group["and"]:
                self._check_rule(rule)
        wanted = {ENTITY_TYPES[t] for t in types} if types else set(ENTITY_TYPES.values())
        with self.lock:
            snapshot = copy.deepcopy(self.entities)
        hits = [urn for urn, aspects in snapshot.items()
                if Urn.from_string(urn).entity_type in wanted
                and self._matches_text(urn, aspects, text)
                and (not or_filters or any(all(self._rule_holds(urn, aspects, r, snapshot) for r in g["and"])
                                            for g in or_filters))]
        start = int(variables.get("scrollId") or 0)
        size = min(count, self.page_size or count)
        page = hits[start:start + size]
        next_id = str(start + size) if start + size < len(hits) else None
        return {"scrollAcrossEntities": {"nextScrollId": next_id,
                                         "searchResults": [{"entity": {"urn": u}} for u in page]}}

    @staticmethod
    def _check_rule(rule):
        if not isinstance(rule, dict) or not isinstance(rule.get("field"), str):
            raise GraphQLError(f"Invalid FacetFilterInput {rule!r}")
        if set(rule) - {"field", "values", "value", "condition", "negated"}:
            raise GraphQLError(f"Unknown members in {rule!r}")
        values = rule.get("values")
        if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
            raise GraphQLError(f"Filter values must be a list of text: {rule!r}")
        if rule.get("condition", "EQUAL") not in FILTER_CONDITIONS:
            raise GraphQLError(f"Unknown condition in {rule!r}")
        if not isinstance(rule.get("negated", False), bool):
            raise GraphQLError(f"negated must be a boolean: {rule!r}")
        if rule["field"] not in {"platform.keyword", "platform", "origin", "env", "customProperties",
                                 "removed", "browsePathV2", "owners"}:
            raise GraphQLError(f"Unknown filter field {rule['field']}")

    @staticmethod
    def _matches_text(urn, aspects, text):
        if text in ("", "*"):
            return True
        names = [urn]
        for aspect in ("datasetProperties", "containerProperties"):
            if aspects.get(aspect, {}).get("name"):
                names.append(aspects[aspect]["name"])
        key = aspects.get("datasetKey")
        if key:
            names.append(key["name"])
        return any(text.lower() in n.lower() for n in names)

    def _rule_holds(self, urn, aspects, rule, snapshot):
        field, values = rule["field"], rule["values"]
        key = aspects.get("datasetKey") or {}
        custom = (aspects.get("datasetProperties") or aspects.get("containerProperties") or {}).get(
            "customProperties", {})
        if field in ("platform.keyword", "platform"):
            platform = key.get("platform") or (aspects.get("dataPlatformInstance") or {}).get("platform")
            held = platform in values
        elif field == "origin":
            held = key.get("origin") in values
        elif field == "env":
            held = custom.get("env") in values
        elif field == "customProperties":
            held = any(v.partition("=")[0] in custom and custom[v.partition("=")[0]] == v.partition("=")[2]
                       for v in values)
        elif field == "removed":
            removed = "true" if (aspects.get("status") or {}).get("removed") else "false"
            held = removed in values
        elif field == "browsePathV2":
            held = any(c in values for c in self._ancestors(urn, snapshot))
        else:  # owners
            owners = [o["owner"] for o in (aspects.get("ownership") or {}).get("owners", [])]
            held = any(o in values for o in owners)
        return held != rule.get("negated", False)

    @staticmethod
    def _ancestors(urn, snapshot):
        seen = []
        parent = (snapshot.get(urn, {}).get("container") or {}).get("container")
        while parent and parent not in seen:
            seen.append(parent)
            parent = (snapshot.get(parent, {}).get("container") or {}).get("container")
        return seen
