"""config.py: the catalog settings (host stand-in).

One settings object, read by attribute. The values come from the environment when the module
is first imported, with the defaults below.
"""
import os


class CatalogSettings:
    """Where the DataHub metadata server is and what new datasets get by default."""

    def __init__(self):
        self.datahub_rest_host = os.environ.get("BRINDLEX_DATAHUB_REST_HOST", "localhost")
        self.rest_port = int(os.environ.get("BRINDLEX_DATAHUB_REST_PORT", "8080"))
        self.disable_ssl_verification = os.environ.get("BRINDLEX_DATAHUB_DISABLE_SSL_VERIFICATION", "") != ""
        self.datahub_default_env = os.environ.get("BRINDLEX_DATAHUB_DEFAULT_ENV", "PROD")
        self.datahub_default_owner = os.environ.get("BRINDLEX_DATAHUB_DEFAULT_OWNER", "brindlex")
        self.datahub_default_status = os.environ.get("BRINDLEX_DATAHUB_DEFAULT_STATUS", "CONFORMING")
        self.datahub_default_location = os.environ.get("BRINDLEX_DATAHUB_DEFAULT_LOCATION", "local")
        # Upper bound, in seconds, of one request to the metadata server's GraphQL endpoint.
        self.datahub_request_timeout = float(os.environ.get("BRINDLEX_DATAHUB_REQUEST_TIMEOUT", "30"))


settings = CatalogSettings()
