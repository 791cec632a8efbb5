"""sample_catalogue.py: the main job's sample data (stand-in): an orchel catalogue, prebuilt tool
templates and a small remote template index served on a loopback port of its own, and the seeding of
the catalogue's apps as templates on a fresh installation."""
import http.server
import json
import logging
import os
import threading

logger = logging.getLogger("brindlex.server")

SAMPLE_ORCHEL_APPS = [
    {
        "name": "static-site",
        "description": "A static web site served by nginx.",
        "category": "web",
        "tags": ["web", "nginx"],
        "version": "1.0.0",
        "risk_tier": 0,
        "image": "nginx:1.27-alpine",
        "compose_yml": "services:\n  web:\n    image: nginx:1.27-alpine\n    ports:\n      - \"80\"\n",
    },
    {
        "name": "kv-store",
        "description": "An in-memory key-value store.",
        "category": "data",
        "tags": ["cache"],
        "version": "1.0.0",
        "risk_tier": 1,
        "image": "redis:7-alpine",
        "compose_yml": "services:\n  redis:\n    image: redis:7-alpine\n",
    },
    {
        "name": "notebook",
        "description": "A notebook server with a model client.",
        "category": "development",
        "tags": ["notebook", "python"],
        "version": "2.1.0",
        "risk_tier": 2,
        "env_defaults": {"NOTEBOOK_TOKEN": "change-me"},
        "compose_yml": ("services:\n  notebook:\n    image: python:3.11-slim\n"
                        "    command: [\"python\", \"-m\", \"http.server\", \"8888\"]\n"),
    },
]

SAMPLE_ORCHEL_TOOLS = [
    {
        "name": "tool-echo",
        "description": "Echoes what it is sent.",
        "image": "python:3.11-slim",
        "capabilities": ["echo"],
        "compose_yml": "services:\n  echo:\n    image: python:3.11-slim\n",
    },
    {
        "name": "tool-weather",
        "description": "Current weather and forecasts for a place.",
        "image": "python:3.11-slim",
        "capabilities": ["current_weather", "forecast"],
        "required_env_vars": ["WEATHER_API_KEY"],
        "category": "data",
        "tags": ["weather"],
        "compose_yml": "services:\n  weather:\n    image: python:3.11-slim\n",
    },
]

# The prebuilt tool templates, deployable at once with POST /tool/deploy-template/<name>.
SAMPLE_TOOL_TEMPLATES = [
    {
        "name": "tool-websearch",
        "description": "Web search for tool-using clients.",
        "image": "python:3.11-slim",
        "port": 8080,
        "capabilities": ["search"],
        "required_env_vars": ["SEARCH_API_KEY"],
        "env_defaults": {"SEARCH_REGION": "eu"},
        "category": "research",
        "tags": ["search", "web"],
    },
    {
        "name": "tool-clock",
        "description": "The time in any time zone.",
        "image": "python:3.11-slim",
        "port": 8080,
        "capabilities": ["now", "convert"],
        "env_defaults": {"TZ": "UTC"},
        "category": "utility",
        "tags": ["time"],
    },
]

SAMPLE_REMOTE_INDEX = {
    "apps": [
        {
            "name": "static-site",
            "version": "1.1.0",
            "description": "A static web site served by nginx, with gzip on.",
            "compose_yml": "services:\n  web:\n    image: nginx:1.27-alpine\n    environment:\n      NGINX_GZIP: \"on\"\n",
        },
        {
            "name": "markdown-wiki",
            "version": "0.3.0",
            "description": "A small wiki that keeps pages as markdown files.",
            "category": "web",
            "compose_yml": "services:\n  wiki:\n    image: python:3.11-slim\n",
        },
    ],
    "tools": [
        {"name": "tool-echo", "version": "1.0.0", "compose_yml": "services:\n  echo:\n    image: python:3.11-slim\n"},
        {"name": "tool-clock", "version": "1.0.0", "compose_yml": "services:\n  clock:\n    image: python:3.11-slim\n"},
    ],
}


def write_sample_catalogue(root):
    """Put the sample orchel catalogue and prebuilt tool templates under `root`, keeping files already there."""
    folder = os.path.join(root, "orchel", "default")
    os.makedirs(folder, exist_ok=True)
    for filename, entries in (("apps.json", SAMPLE_ORCHEL_APPS), ("tools.json", SAMPLE_ORCHEL_TOOLS),
                              ("tool_templates.json", SAMPLE_TOOL_TEMPLATES)):
        path = os.path.join(folder, filename)
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as f:
                json.dump(entries, f, indent=2)


class _IndexHandler(http.server.BaseHTTPRequestHandler):
    body = b"{}"

    def do_GET(self):  # noqa: N802 - the handler's protocol names it so
        if self.path.split("?")[0] != "/index.json":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def start_sample_index(index=None):
    """Serve `index` at http://127.0.0.1:<free port>/index.json from a daemon thread.

    The index has a server of its own, as a real one would: the API fetches it
    like any other remote index, bounds and all.
    """
    handler = type("IndexHandler", (_IndexHandler,),
                   {"body": json.dumps(index or SAMPLE_REMOTE_INDEX).encode()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, name="sample-index", daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/index.json"


def seed_templates():
    """Store the orchel catalogue's apps as templates when the store is still empty."""
    from brindlex.serving.orchel.apps.templates import TemplateService
    from brindlex.serving.schemas.templates import CreateAppTemplate, RiskTier, TemplateSource, TemplateVisibility
    from brindlex.util.orchel import is_orchel_available, load_orchel_apps

    service = TemplateService()
    if service.list_templates() or not is_orchel_available():
        return 0
    count = 0
    for number, entry in enumerate(load_orchel_apps()):
        fields = {k: v for k, v in entry.items() if k in CreateAppTemplate.model_fields}
        try:
            fields.update(source_type=TemplateSource.BRINDLEX, visibility=TemplateVisibility.public,
                          risk_tier=RiskTier(entry.get("risk_tier", 1)))
            service.create_template(CreateAppTemplate(**fields))
        except ValueError as e:  # pydantic's ValidationError included
            # One bad entry must not keep the server from starting with the others.
            name = entry.get("name")
            label = f"{name!r}" if name is not None else f"number {number}"
            logger.warning("Skipping catalogue entry %s: %s", label, e)
            continue
        count += 1
    return count
