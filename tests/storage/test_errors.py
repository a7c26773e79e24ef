"""Errors say what happened and never show a password; connections are released and closed."""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import traceback
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from store_models import Item

from kestrum_data.aliases.using import DEFAULT_DB_ALIAS
from kestrum_data.config import DatabaseURL, configure_databases, database_url, hide_passwords, reset_databases
from kestrum_data.store import DatabaseError, DatabaseUnavailableError, UnknownAliasError, close_databases
from kestrum_data.store.storage import storage
from kestrum_models.querysets.executor import register_backend, unregister_backend
from kestrum_models.querysets.testing import MemoryBackend
from kestrum_models.storage import transaction
from kestrum_utils.utils.decorators import mode

ROOT = Path(__file__).resolve().parents[2]
SECRET = "kestrum-Secret-42"
PASSWORD_ROLE = "kestrum_pw_user"


def _run(call: Callable[[], Any], how: str) -> Any:
    """``call`` as is, or inside an event loop (``call`` then returns a coroutine)."""
    if how == "sync":
        return call()
    with mode("async"):
        return asyncio.run(call())


def _text(url: DatabaseURL) -> str:
    return f"sqlite:///{url.target}" if url.kind == "sqlite" else url.target


def _subprocess(script: str, *args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests" / "storage")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args], env=env, capture_output=True, text=True, timeout=300
    )


# -- SQLite: failures are the store's errors -------------------------------------------


@pytest.mark.parametrize("how", ["sync", "async"])
def test_a_full_sqlite_database_is_a_store_error_and_keeps_nothing_of_the_write(tmp_path: Path, how: str) -> None:
    configure_databases(f"sqlite:///{tmp_path}/full.sqlite3")
    db = storage().history_db

    def fill() -> None:
        Item(name="first").save()
        with db.connect() as driver:
            pages = driver.query("PRAGMA page_count")[0][0]
            driver.query(f"PRAGMA max_page_count = {pages}")
        Item.bulk_save([Item(name="x" * 500) for _ in range(500)])

    async def afill() -> None:
        await Item(name="first").asave()
        async with db.aconnect() as driver:  # the connection the next write takes again
            pages = (await driver.query("PRAGMA page_count"))[0][0]
            await driver.query(f"PRAGMA max_page_count = {pages}")
        await Item.abulk_save([Item(name="x" * 500) for _ in range(500)])

    try:
        with pytest.raises(DatabaseError, match="full") as raised:
            _run(fill if how == "sync" else afill, how)
        assert "full.sqlite3" in str(raised.value)
        assert [item.name for item in Item.objects.execute()] == ["first"]
    finally:
        close_databases()
        reset_databases()


@pytest.fixture
def read_only_dir(tmp_path: Path) -> Iterator[Path]:
    """A directory this process cannot create files in (for root, who ignores modes: sysfs)."""
    if os.geteuid() == 0:
        yield Path("/sys")
        return
    path = tmp_path / "locked"
    path.mkdir()
    path.chmod(0o555)
    yield path
    path.chmod(0o755)


@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize(
    ("where", "cause"),
    [
        (lambda tmp, ro: tmp / "missing" / "deeper" / "db.sqlite3", lambda tmp, ro: f"no such directory: {tmp}/missing"),
        (lambda tmp, ro: tmp / "plain.txt" / "db.sqlite3", lambda tmp, ro: f"not a directory: {tmp}/plain.txt"),
        (lambda tmp, ro: ro / "kestrum-db.sqlite3", lambda tmp, ro: f"permission denied: the directory {ro} is not"),
    ],
    ids=["missing", "file", "read-only"],
)
def test_an_unusable_database_path_names_the_path_and_the_cause(
    tmp_path: Path, read_only_dir: Path, where: Any, cause: Any, how: str
) -> None:
    (tmp_path / "plain.txt").write_text("not a directory")
    path = where(tmp_path, read_only_dir)
    configure_databases(f"sqlite:///{path}")
    try:
        with pytest.raises(DatabaseUnavailableError) as raised:
            _run(Item.objects.execute if how == "sync" else Item.objects.aexecute, how)
        message = str(raised.value)
        assert str(path) in message and cause(tmp_path, read_only_dir) in message
        assert not path.exists()
    finally:
        close_databases()
        reset_databases()


# -- PostgreSQL: misconfiguration fails at once, with the cause, without the password --


@pytest.fixture(scope="session")
def password_role(postgres_server: Any, postgres_admin: Any) -> str:
    """A role that must give its password (the test server trusts every other one)."""
    postgres_admin.execute(f"CREATE ROLE {PASSWORD_ROLE} LOGIN PASSWORD 'the-right-one'")
    hba = postgres_server.datadir / "pg_hba.conf"
    hba.write_text(f"host all {PASSWORD_ROLE} 127.0.0.1/32 scram-sha-256\n" + hba.read_text())
    postgres_admin.execute("SELECT pg_reload_conf()")
    return PASSWORD_ROLE


MISCONFIGURED = {
    "database": ("postgresql://postgres:{secret}@127.0.0.1:{port}/no_such_db", 'database "no_such_db" does not exist'),
    "role": ("postgresql://no_such_role:{secret}@127.0.0.1:{port}/postgres", 'role "no_such_role" does not exist'),
    "password": ("postgresql://{role}:{secret}@127.0.0.1:{port}/postgres", "password authentication failed"),
    "password-parameter": ("postgresql://{role}@127.0.0.1:{port}/postgres?password={secret}", "password authentication"),
    "host": ("postgresql://postgres:{secret}@nonexistent.invalid/postgres", "resolve host"),
    "malformed": ("postgresql://postgres:{secret}%zz@127.0.0.1:{port}/postgres", "percent-encoded"),
}


@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize("case", list(MISCONFIGURED))
def test_postgresql_misconfiguration_fails_at_once_with_the_cause_and_no_password(
    postgres_server: Any, password_role: str, caplog: pytest.LogCaptureFixture, case: str, how: str
) -> None:
    template, cause = MISCONFIGURED[case]
    # A pool timeout far beyond the test's patience: the cause must come from the first attempt.
    url = template.format(secret=SECRET, port=postgres_server.port, role=password_role)
    url += ("&" if "?" in url else "?") + "pool_timeout=600"
    caplog.set_level(logging.DEBUG)
    configure_databases(url)
    try:
        with pytest.raises(DatabaseError) as raised:
            _run(Item.objects.execute if how == "sync" else Item.objects.aexecute, how)
        shown = "".join(traceback.format_exception(raised.value)) + repr(raised.value) + caplog.text
        assert cause in str(raised.value) and "***" in str(raised.value)
        assert SECRET not in shown and SECRET.lower() not in shown.lower()
    finally:
        close_databases()
        reset_databases()


@pytest.mark.parametrize("how", ["sync", "async"])
def test_a_database_lost_after_its_pool_opened_is_reported_with_the_cause(
    postgres_server: Any, postgres_admin: Any, how: str
) -> None:
    postgres_admin.execute("CREATE DATABASE kestrum_lost")
    configure_databases(postgres_server.dsn("kestrum_lost") + "?pool_timeout=0.5")

    def lose() -> None:
        Item(name="x").save()
        postgres_admin.execute("DROP DATABASE kestrum_lost WITH (FORCE)")
        Item.objects.execute()

    async def alose() -> None:
        await Item(name="x").asave()
        postgres_admin.execute("DROP DATABASE kestrum_lost WITH (FORCE)")
        await Item.objects.aexecute()

    try:
        with pytest.raises(DatabaseUnavailableError, match='database "kestrum_lost" does not exist'):
            _run(lose if how == "sync" else alose, how)
    finally:
        close_databases()
        reset_databases()
        postgres_admin.execute("DROP DATABASE IF EXISTS kestrum_lost WITH (FORCE)")


@pytest.mark.parametrize(("settings", "blocked"), [("pool_size=1&pool_timeout=0.2", True), ("pool_size=2", False)])
def test_the_pool_size_and_timeout_of_a_url_apply(postgres_server: Any, pg_conn: Any, settings: str, blocked: bool) -> None:
    configure_databases(postgres_server.dsn(pg_conn.info.dbname) + "?" + settings)
    Item(name="x").save()
    found: list[Any] = []
    try:
        with transaction():  # holds one connection of the pool
            reader = threading.Thread(target=lambda: found.append(_outcome(Item.objects.count().execute)))
            reader.start()
            reader.join()
        if blocked:
            assert isinstance(found[0], DatabaseUnavailableError) and "couldn't get a connection" in str(found[0])
        else:
            assert found == [1]
    finally:
        close_databases()
        reset_databases()


def _outcome(call: Callable[[], Any]) -> Any:
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the outcome is what the test looks at
        return error


@pytest.mark.parametrize(
    ("query", "named"),
    [
        ("pool_size=0", "pool_size"),
        ("pool_size=many", "pool_size"),
        ("pool_timeout=-1", "pool_timeout"),
        ("pool_timeout=inf", "pool_timeout"),
        ("connect_timeout=1.5", "connect_timeout"),
        ("pool_size=2&pool_size=3", "pool_size"),
    ],
)
def test_invalid_pool_settings_are_refused_at_configuration(query: str, named: str) -> None:
    with pytest.raises(ValueError, match=named) as raised:
        configure_databases(f"postgresql://app:{SECRET}@db.example/objects?{query}")
    assert SECRET not in str(raised.value) and "app:***@db.example" in str(raised.value)


@pytest.mark.parametrize(
    ("text", "masked"),
    [
        ("postgresql://app:{s}@db:5432/objects", "postgresql://app:***@db:5432/objects"),
        ("postgres://app:{s}@h1:5432,h2:5433/objects?sslmode=require", "postgres://app:***@h1:5432,h2:5433/objects?sslmode=require"),
        ("postgresql://app@db/objects?sslmode=require&password={s}&x=1", "postgresql://app@db/objects?sslmode=require&password=***&x=1"),
        ("host=db user=app password={s} dbname=objects", "host=db user=app password=*** dbname=objects"),
        ("host=db password='{s} it\\'s' dbname=objects", "host=db password=*** dbname=objects"),
        ('failed: invalid percent-encoded token: "{s}"', 'failed: invalid percent-encoded token: "***"'),
    ],
)
def test_passwords_are_masked_in_urls_conninfo_and_driver_texts(text: str, masked: str) -> None:
    text = text.format(s=SECRET)
    if text.startswith("postgres"):
        url = DatabaseURL.parse(text)
        assert SECRET not in str(url) + repr(url)
    else:
        DatabaseURL.parse(f"postgresql://app:{SECRET}@db/objects")  # a password seen in a URL is known
    assert hide_passwords(text) == masked


# -- Aliases ---------------------------------------------------------------------------


@pytest.mark.parametrize("defined", ["not", "keyword", "environment"])
def test_a_query_alias_must_be_configured(
    store: str, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, defined: str
) -> None:
    monkeypatch.chdir(tmp_path)
    Item(name="kept").save()
    url = _text(database_url(DEFAULT_DB_ALIAS))
    if defined == "keyword":
        configure_databases(reports=url)
    elif defined == "environment":
        monkeypatch.setenv("KESTRUM_DATABASE_URL_REPORTS", url)
    if defined == "not":
        with pytest.raises(UnknownAliasError, match="'reports'.*default, lakehouse") as raised:
            Item.objects.using("reports").execute()
        assert isinstance(raised.value, LookupError)
        assert not (tmp_path / "kestrum.sqlite3").exists()
    else:
        assert [item.name for item in Item.objects.using("reports").execute()] == ["kept"]
    register_backend("reports", MemoryBackend([]))
    try:
        assert Item.objects.using("reports").count().execute() == 0
    finally:
        unregister_backend("reports")


# -- Resources -------------------------------------------------------------------------


THREADS = """
import resource, sys, threading
from kestrum_data.config import configure_databases
from store_models import Item
resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
configure_databases(sys.argv[1])
failures = []
def work(n):
    try:
        Item(name=str(n)).save()
        Item.objects.count().execute()
    except Exception as error:
        failures.append(repr(error))
for n in range(200):
    thread = threading.Thread(target=work, args=(n,))
    thread.start()
    thread.join()
print(Item.objects.count().execute(), failures[:1])
"""


def test_threads_that_end_release_their_sqlite_connections(tmp_path: Path) -> None:
    done = _subprocess(THREADS, f"sqlite:///{tmp_path}/threads.sqlite3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["200", "[]"]


def _open_handles(url: DatabaseURL, pg_conn: Any) -> int:
    """Connections this process holds to the database of ``url``."""
    if url.kind == "sqlite":
        fds = Path("/proc/self/fd")
        return sum(1 for fd in fds.iterdir() if os.path.realpath(fd).startswith(url.target))
    return pg_conn.execute(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
    ).fetchone()[0]


def _eventually(check: Callable[[], bool]) -> bool:
    deadline = time.monotonic() + 30
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_reconfiguring_closes_replaced_databases_once_their_work_in_flight_is_done(
    store: str, tmp_path: Path, request: pytest.FixtureRequest
) -> None:
    pg_conn = request.getfixturevalue("pg_conn") if store == "postgresql" else None
    replaced = database_url(DEFAULT_DB_ALIAS)
    entered, switched = threading.Event(), threading.Event()
    errors: list[BaseException] = []

    def in_flight() -> None:
        try:
            with transaction():
                Item(name="in flight").save()
                entered.set()
                switched.wait(30)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    writer = threading.Thread(target=in_flight)
    writer.start()
    entered.wait(30)
    configure_databases(f"sqlite:///{tmp_path}/other.sqlite3")
    Item(name="elsewhere").save()
    still_open = _open_handles(replaced, pg_conn)
    switched.set()
    writer.join()
    assert errors == [] and still_open > 0
    assert _eventually(lambda: _open_handles(replaced, pg_conn) == 0)
    configure_databases(_text(replaced))
    assert [item.name for item in Item.objects.execute()] == ["in flight"]


LOOP_SHUTDOWN = """
import asyncio, gc, sys
from kestrum_data.config import configure_databases
from kestrum_data.store.storage import storage
from kestrum_utils.utils.decorators import set_mode
from store_models import Item
set_mode("async")
store, other = sys.argv[1], sys.argv[2]

async def holds_a_connection(started):
    async with storage().atransaction():
        await Item(name="held").asave()
        started.set()
        await asyncio.sleep(3600)

async def main():
    started = asyncio.Event()
    holder = asyncio.create_task(holds_a_connection(started))
    await started.wait()
    return holder

with asyncio.Runner() as runner:
    configure_databases(store)
    runner.run(Item(name="a").asave())
    configure_databases(other)           # while the runner, which used the store, lives
    gc.collect()
    runner.run(Item(name="b").asave())
    configure_databases(store)
    gc.collect()
    holder = runner.run(main())          # the loop shuts down while a task holds a connection
print(holder.cancelled())
set_mode("sync")
print(sorted(item.name for item in Item.objects.execute()))
"""


def test_event_loops_shut_down_cleanly_while_their_store_is_switched_or_busy(store: str, tmp_path: Path) -> None:
    done = _subprocess(LOOP_SHUTDOWN, _text(database_url(DEFAULT_DB_ALIAS)), f"sqlite:///{tmp_path}/other.sqlite3")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.splitlines() == ["True", "['a']"]
