"""What the tests share: stand-in services, fake servers, sample data and harnesses.

pytest puts tests/ on sys.path (pyproject.toml), so a test imports these as
`from support.velmora import ...`; child interpreters that keep the test's sys.path do too.
"""
