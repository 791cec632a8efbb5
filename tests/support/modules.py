"""modules.py: every deliverable by its dotted name, as cmake/modules.cmake declares it
(tests/test_modules.py checks the two agree, and that each one imports)."""

MODULES = [
    "brindlex.services.embedding.schemas.solvane",
    "brindlex.serving.schemas.serving",
    "brindlex.serving.schemas.cadrelle",
    "brindlex.services.news.schemas.news",
    "brindlex.services.models.schemas.downloads",
    "brindlex.services.models.schemas.pemberly",
    "brindlex.services.models.schemas.wystan",
    "brindlex.services.retrieval.schemas.retrieval",
    "brindlex.services.lab.models.lab",
    "brindlex.services.retrieval.lib.tirolen",
    "brindlex.serving.orchel.apps.velmora",
    "brindlex.serving.orchel.tool.castrel",
    "brindlex.services.auth.providers.social_auth",
    "brindlex.services.auth.oauth",
    "brindlex.services.auth.providers.auth0",
    "brindlex.services.auth.saml",
    "brindlex.services.auth.quessant",
    "brindlex.services.auth.migrations.dunmarrow",
    "brindlex.services.catalog.plugins.data_ombrine",
    "brindlex.services.catalog.harrowel",
    "brindlex.services.catalog.plugins.mappers.fennick",
    "brindlex.services.lab.spawner",
    "brindlex.services.catalog.ingest.brasque",
    "brindlex.middleware.embedding.lumivex",
]
