"""exceptions.py: the catalog's exceptions (host stand-in)."""


class CatalogException(Exception):
    """A failure of the data catalog."""


class SecretExistsError(CatalogException):
    """A secret of that name already holds another value."""
