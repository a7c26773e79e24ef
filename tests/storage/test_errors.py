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

SECRET = "kestrum-Secret-42"
ROLE = "kestrum_pw_user"


@pytest.fixture
def configured() -> Iterator[Callable[..., None]]:
    yield configure_databases
    close_databases()
    reset_databases()


def _run(call: Callable[[], Any], how: str) -> Any:
    """``call`` as is, or in an event loop (``call`` then returns a coroutine)."""
    if how == "sync":
        return call()
    with mode("async"):
        return asyncio.run(call())


def _text(url: DatabaseURL) -> str:
    return f"sqlite:///{url.target}" if url.kind == "sqlite" else url.target


def _subprocess(script: str, *args: str) -> subprocess.CompletedProcess[str]:
    paths = [str(Path(__file__).parent), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    argv = [sys.executable, "-c", textwrap.dedent(script), *args]
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("how", ["sync", "async"])
def test_a_full_sqlite_database_is_a_store_error(configured: Any, tmp_path: Path, how: str) -> None:
    configured(f"sqlite:///{tmp_path}/full.sqlite3")
    Item(name="first").save()
    db, rows = storage().history_db, [Item(name="x" * 500) for _ in range(500)]

    def fill() -> None:
        with db.connect() as driver:
            driver.query(f"PRAGMA max_page_count = {driver.query('PRAGMA page_count')[0][0]}")
        Item.bulk_save(rows)

    async def afill() -> None:
        async with db.aconnect() as driver:  # the connection the next write takes again
            await driver.query(f"PRAGMA max_page_count = {(await driver.query('PRAGMA page_count'))[0][0]}")
        await Item.abulk_save(rows)

    with pytest.raises(DatabaseError, match="full.sqlite3: database or disk is full"):
        _run(fill if how == "sync" else afill, how)
    assert [item.name for item in Item.objects.execute()] == ["first"]


@pytest.fixture
def read_only_dir(tmp_path: Path) -> Iterator[Path]:
    """A directory this process cannot create files in (root ignores modes: sysfs refuses even root)."""
    if os.geteuid() == 0:
        yield Path("/sys")
        return
    (tmp_path / "locked").mkdir(mode=0o555)
    yield tmp_path / "locked"
    (tmp_path / "locked").chmod(0o755)


@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize(
    ("where", "cause"),
    [
        ("{tmp}/missing/deeper/db.sqlite3", "no such directory: {tmp}/missing"),
        ("{tmp}/plain.txt/db.sqlite3", "not a directory: {tmp}/plain.txt"),
        ("{ro}/kestrum-db.sqlite3", "permission denied: the directory {ro} is not writable"),
    ],
)
def test_an_unusable_database_path_names_the_path_and_the_cause(
    configured: Any, tmp_path: Path, read_only_dir: Path, where: str, cause: str, how: str
) -> None:
    (tmp_path / "plain.txt").write_text("not a directory")
    path = Path(where.format(tmp=tmp_path, ro=read_only_dir))
    configured(f"sqlite:///{path}")
    with pytest.raises(DatabaseUnavailableError) as raised:
        _run(Item.objects.execute if how == "sync" else Item.objects.aexecute, how)
    assert f"{path} cannot be opened for writing: {cause.format(tmp=tmp_path, ro=read_only_dir)}" in str(raised.value)


@pytest.fixture(scope="session")
def password_role(postgres_server: Any, postgres_admin: Any) -> str:
    """A role that must give its password (the test server trusts every other one)."""
    postgres_admin.execute(f"CREATE ROLE {ROLE} LOGIN PASSWORD 'the-right-one'")
    hba = postgres_server.datadir / "pg_hba.conf"
    hba.write_text(f"host all {ROLE} 127.0.0.1/32 scram-sha-256\n" + hba.read_text())
    postgres_admin.execute("SELECT pg_reload_conf()")
    return ROLE


@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize(
    ("url", "cause"),
    [
        ("postgresql://postgres:{secret}@127.0.0.1:{port}/no_such_db", 'database "no_such_db" does not exist'),
        ("postgresql://no_such_role:{secret}@127.0.0.1:{port}/postgres", 'role "no_such_role" does not exist'),
        ("postgresql://{role}:{secret}@127.0.0.1:{port}/postgres", "password authentication failed"),
        ("postgresql://{role}@127.0.0.1:{port}/postgres?password={secret}", "password authentication failed"),
        ("postgresql://postgres:{secret}@nonexistent.invalid/postgres", "resolve host"),
        ("postgresql://postgres:{secret}%zz@127.0.0.1:{port}/postgres", "percent-encoded"),
    ],
    ids=["database", "role", "password", "password-parameter", "host", "malformed"],
)
def test_postgresql_misconfiguration_fails_at_once_with_the_cause_and_no_password(
    configured: Any, postgres_server: Any, password_role: str, caplog: pytest.LogCaptureFixture,
    url: str, cause: str, how: str,
) -> None:
    caplog.set_level(logging.DEBUG)
    # A pool timeout beyond the test's patience: the cause must come from the first attempt.
    url = url.format(secret=SECRET, port=postgres_server.port, role=password_role)
    configured(url + ("&" if "?" in url else "?") + "pool_timeout=600")
    with pytest.raises(DatabaseError) as raised:
        _run(Item.objects.execute if how == "sync" else Item.objects.aexecute, how)
    assert cause in str(raised.value) and "***" in str(raised.value)
    assert SECRET not in "".join(traceback.format_exception(raised.value)) + repr(raised.value) + caplog.text


def test_a_database_lost_after_its_pool_opened_is_reported_with_the_cause(
    configured: Any, postgres_server: Any, postgres_admin: Any
) -> None:
    postgres_admin.execute("CREATE DATABASE kestrum_lost")
    configured(postgres_server.dsn("kestrum_lost") + "?pool_timeout=0.5")
    Item(name="x").save()
    postgres_admin.execute("DROP DATABASE kestrum_lost WITH (FORCE)")
    with pytest.raises(DatabaseUnavailableError, match='database "kestrum_lost" does not exist'):
        Item.objects.execute()


@pytest.mark.parametrize(("settings", "blocked"), [("pool_size=1&pool_timeout=0.2", True), ("pool_size=2", False)])
def test_the_pool_size_and_timeout_of_a_url_apply(
    configured: Any, postgres_server: Any, pg_conn: Any, settings: str, blocked: bool
) -> None:
    configured(postgres_server.dsn(pg_conn.info.dbname) + "?" + settings)
    Item(name="x").save()
    found: list[Any] = []

    def count() -> None:
        try:
            found.append(Item.objects.count().execute())
        except DatabaseUnavailableError as error:
            found.append(str(error))

    with transaction():  # holds one connection of the pool
        reader = threading.Thread(target=count)
        reader.start()
        reader.join()
    assert "couldn't get a connection after 0.20 sec" in found[0] if blocked else found == [1]


@pytest.mark.parametrize(
    "query", ["pool_size=0", "pool_size=many", "pool_timeout=-1", "pool_timeout=inf", "connect_timeout=1.5"]
)
def test_invalid_pool_settings_are_refused_at_configuration(query: str) -> None:
    with pytest.raises(ValueError, match=query.partition("=")[0]) as raised:
        configure_databases(f"postgresql://app:{SECRET}@db.example/objects?{query}")
    assert SECRET not in str(raised.value) and "app:***@db.example" in str(raised.value)


@pytest.mark.parametrize(
    ("text", "masked"),
    [
        ("postgres://app:{s}@h1:5432,h2/objects?sslmode=require", "postgres://app:***@h1:5432,h2/objects?sslmode=require"),
        ("postgresql://app@db/objects?password={s}&x=1", "postgresql://app@db/objects?password=***&x=1"),
        ("host=db password='{s} it\\'s' dbname=objects", "host=db password=*** dbname=objects"),
        ('invalid percent-encoded token: "{s}"', 'invalid percent-encoded token: "***"'),
    ],
)
def test_passwords_are_masked_in_urls_conninfo_and_driver_texts(text: str, masked: str) -> None:
    url = DatabaseURL.parse(f"postgresql://app:{SECRET}@db/objects")  # a password seen in a URL is known
    assert SECRET not in str(url) + repr(url)
    assert hide_passwords(text.format(s=SECRET)) == masked


@pytest.mark.parametrize("defined", ["not", "keyword", "environment"])
def test_a_query_alias_must_be_configured(
    store: str, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, defined: str
) -> None:
    monkeypatch.chdir(tmp_path)
    Item(name="kept").save()
    if defined == "keyword":
        configure_databases(reports=_text(database_url(DEFAULT_DB_ALIAS)))
    elif defined == "environment":
        monkeypatch.setenv("KESTRUM_DATABASE_URL_REPORTS", _text(database_url(DEFAULT_DB_ALIAS)))
    if defined == "not":
        with pytest.raises(UnknownAliasError, match="'reports'.*: default, lakehouse"):
            Item.objects.using("reports").execute()
        assert not (tmp_path / "kestrum.sqlite3").exists()
    else:
        assert [item.name for item in Item.objects.using("reports").execute()] == ["kept"]
    register_backend("reports", MemoryBackend([]))  # a registered backend needs no configuration
    try:
        assert Item.objects.using("reports").count().execute() == 0
    finally:
        unregister_backend("reports")


THREADS = """
import resource, sys, threading
from kestrum_data.config import configure_databases
from store_models import Item
resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
configure_databases(sys.argv[1])
for n in range(200):
    thread = threading.Thread(target=lambda: Item(name="x").save() and Item.objects.count().execute())
    thread.start()
    thread.join()
print(Item.objects.count().execute())
"""


def test_threads_that_end_release_their_sqlite_connections(tmp_path: Path) -> None:
    done = _subprocess(THREADS, f"sqlite:///{tmp_path}/threads.sqlite3")
    assert done.returncode == 0 and done.stderr == "" and done.stdout.strip() == "200", done.stderr


def _open_handles(url: DatabaseURL, pg_conn: Any) -> int:
    """Connections this process holds to the database of ``url``."""
    if url.kind == "sqlite":
        return sum(os.path.realpath(fd).startswith(url.target) for fd in Path("/proc/self/fd").iterdir())
    query = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
    return pg_conn.execute(query).fetchone()[0]


def test_reconfiguring_closes_replaced_databases_once_their_work_in_flight_is_done(
    store: str, tmp_path: Path, request: pytest.FixtureRequest
) -> None:
    pg_conn = request.getfixturevalue("pg_conn") if store == "postgresql" else None
    replaced = database_url(DEFAULT_DB_ALIAS)
    entered, switched, errors = threading.Event(), threading.Event(), []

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
    deadline = time.monotonic() + 30  # a server notices a closed connection a moment later
    while _open_handles(replaced, pg_conn) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _open_handles(replaced, pg_conn) == 0
    configure_databases(_text(replaced))
    assert [item.name for item in Item.objects.execute()] == ["in flight"]


LOOP_SHUTDOWN = """
import asyncio, gc, sys
from kestrum_data.config import configure_databases
from kestrum_data.store.storage import storage
from kestrum_utils.utils.decorators import set_mode
from store_models import Item
set_mode("async")

async def holds_a_connection(started):
    async with storage().atransaction():
        await Item(name="held").asave()
        started.set()
        await asyncio.sleep(3600)

async def leave_holding():
    started = asyncio.Event()
    holder = asyncio.create_task(holds_a_connection(started))
    await started.wait()
    return holder

with asyncio.Runner() as runner:
    configure_databases(sys.argv[1])
    runner.run(Item(name="a").asave())
    configure_databases(sys.argv[2])     # while the runner, which used the store, lives
    gc.collect()
    runner.run(Item(name="b").asave())
    configure_databases(sys.argv[1])
    gc.collect()
    holder = runner.run(leave_holding())   # the loop shuts down while a task holds a connection
set_mode("sync")
print(holder.cancelled(), sorted(item.name for item in Item.objects.execute()))
"""


def test_event_loops_shut_down_cleanly_while_their_store_is_switched_or_busy(store: str, tmp_path: Path) -> None:
    done = _subprocess(LOOP_SHUTDOWN, _text(database_url(DEFAULT_DB_ALIAS)), f"sqlite:///{tmp_path}/other.sqlite3")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.strip() == "True ['a']"
