"""main_job_support.py: the main job's installation laid out for a test."""
from brindlex import server


def lay_out(folder, monkeypatch, index_url):
    """A fresh installation root, database and remote index under `folder`, as `tools/run` lays them out."""
    root = folder / "root"
    monkeypatch.setenv("BRINDLEX_ROOT", str(root))
    monkeypatch.setenv("BRINDLEX_DATABASE_URL", f"sqlite:///{folder / 'brindlex.db'}")
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", index_url)
    for key in ("BRINDLEX_USERS", "BRINDLEX_ADMIN_PASSWORD", "BRINDLEX_SECRET_KEY"):
        monkeypatch.delenv(key, raising=False)
    server.write_sample_catalogue(str(root))
    server.seed_templates()
    return root
