"""Which database serves each database alias.

Every alias maps to a database URL: ``sqlite:///relative/path.sqlite3``,
``sqlite:////absolute/path.sqlite3`` or ``postgresql://user:password@host:port/dbname``
(``postgres://`` is accepted too). The URL of an alias is, in this order of
precedence:

1. what :func:`configure_databases` set for it (or for both standard aliases);
2. the environment variable ``KESTRUM_DATABASE_URL_<ALIAS>`` (for example
   ``KESTRUM_DATABASE_URL_LAKEHOUSE``);
3. the environment variable ``KESTRUM_DATABASE_URL``;
4. ``sqlite:///kestrum.sqlite3``: one SQLite file in the working directory.

With no configuration at all, both :data:`DEFAULT_DB_ALIAS` (the latest version of
every object) and :data:`LAKEHOUSE_DB_ALIAS` (every version ever saved) are served
by that one file. Both aliases may name the same database or different ones. Any
other alias exists only once a keyword of :func:`configure_databases` or its own
environment variable names it.

A PostgreSQL URL may carry the store's own settings as query parameters, next to
libpq's: ``pool_size`` (connections per pool, default 10), ``pool_timeout``
(seconds to wait for a free connection, default 10) and ``connect_timeout``
(seconds to wait for the server when connecting, default 10; 0 waits without limit).

Passwords never leave this module in clear: ``str(url)`` and every message built
from a URL show ``***`` instead (see :func:`hide_passwords`).
"""

import math
import os
import re
import threading
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Final, Literal
from urllib.parse import unquote

from kestrum_data.aliases.using import DEFAULT_DB_ALIAS, LAKEHOUSE_DB_ALIAS

DATABASE_URL_ENV: Final = "KESTRUM_DATABASE_URL"
ALIAS_URL_ENV_PREFIX: Final = "KESTRUM_DATABASE_URL_"
DEFAULT_DATABASE_URL: Final = "sqlite:///kestrum.sqlite3"
STANDARD_ALIASES: Final = (DEFAULT_DB_ALIAS, LAKEHOUSE_DB_ALIAS)

_all_aliases: str | None = None
_by_alias: dict[str, str | None] = {}
_generation = 0
_listeners: list[Callable[[], None]] = []
_lock = threading.Lock()

# Every password seen in a URL, so that messages quoting it in a form the patterns
# below miss (a driver echoing part of a malformed URL) are masked too.
_secrets: set[str] = set()
_MASK: Final = "***"
_URL_PASSWORD = re.compile(r"(?P<head>[A-Za-z][A-Za-z0-9+.-]*://[^\s:/?#@'\"]*:)[^\s'\"/@]*(?=@)")
_KEYWORD_PASSWORD = re.compile(
    r"(?P<head>\bpassword\s*=\s*)(?:'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\"|[^\s&'\"]*)", re.IGNORECASE
)


def hide_passwords(text: str, secrets: Iterable[str] = ()) -> str:
    """``text`` with every password masked: in URLs (``user:***@host``), in ``password=***``
    (conninfo keywords and query parameters) and wherever a known password appears as such.

    Every text that quotes a database URL or a driver's message about one goes through here
    before it reaches an exception or a log line.
    """
    with _lock:
        known = {*secrets, *_secrets}
    # Longest first, so that a password containing another one is masked whole.
    for secret in sorted(known, key=len, reverse=True):
        if len(secret) >= 4:  # a shorter one would mask ordinary words; the patterns cover it in URLs
            text = text.replace(secret, _MASK)
    text = _URL_PASSWORD.sub(lambda m: m["head"] + _MASK, text)
    return _KEYWORD_PASSWORD.sub(lambda m: m["head"] + _MASK, text)


def _passwords(url: str) -> set[str]:
    """The passwords a PostgreSQL URL carries (in the user part or as a query parameter), raw and decoded."""
    found = set()
    # libpq ends the user part at the first "@" before any "/"; a raw "@" in a password
    # is a mistake, but its whole text is still a secret.
    authority = url.partition("://")[2].partition("/")[0]
    for userinfo in (authority.partition("@")[0], authority.rpartition("@")[0]):
        if ":" in userinfo:
            found.add(userinfo.split(":", 1)[1])
    for part in url.partition("?")[2].split("&"):
        key, _, value = part.partition("=")
        if unquote(key).strip().lower() == "password":
            found.add(value)
    return {variant for secret in found if secret for variant in (secret, unquote(secret))}


def _setting(url: str, key: str, raw: str) -> float:
    convert, low, wanted = _STORE_SETTINGS[key]
    try:
        value = convert(unquote(raw))
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < low:
        raise ValueError(f"invalid database URL {hide_passwords(url)!r}: {key} must be {wanted}, not {raw!r}")
    return value


# The store's own query parameters of PostgreSQL URLs: conversion, lowest value, what is wanted.
_STORE_SETTINGS: Final[dict[str, tuple[Callable[[str], float], float, str]]] = {
    "pool_size": (int, 1, "a whole number of connections, at least 1"),
    "pool_timeout": (float, 1e-3, "a number of seconds greater than 0"),
    "connect_timeout": (int, 0, "a whole number of seconds (0: no limit)"),
}


@dataclass(frozen=True, slots=True)
class DatabaseURL:
    """A parsed database URL: the kind of server and what to connect with."""

    kind: Literal["sqlite", "postgresql"]
    target: str
    """The SQLite file's absolute path, or the PostgreSQL connection URL (without the store's settings)."""
    pool_size: int | None = None
    """Most connections of one pool (PostgreSQL); None: the store's default."""
    pool_timeout: float | None = None
    """Seconds to wait for a free connection (PostgreSQL); None: the store's default."""
    connect_timeout: int | None = None
    """Seconds to wait for the server when connecting, 0 for no limit (PostgreSQL); None: the store's default."""
    secrets: frozenset[str] = field(default=frozenset(), compare=False, repr=False)
    """The URL's passwords, masked in every message about it."""

    @classmethod
    def parse(cls, url: str) -> "DatabaseURL":
        if not isinstance(url, str) or not url.strip():
            shown = repr(hide_passwords(url)) if isinstance(url, str) else type(url).__name__
            raise ValueError(f"a database URL must be a non-empty str, not {shown}")
        url = url.strip()
        scheme, sep, rest = url.partition("://")
        scheme = scheme.lower()
        if sep and scheme == "sqlite":
            if not rest.startswith("/") or rest == "/":
                raise ValueError(
                    f"invalid SQLite URL {url!r}: use sqlite:///relative/path or sqlite:////absolute/path"
                )
            path = rest[1:]
            if "\0" in path:
                raise ValueError(f"invalid SQLite URL {url!r}: the path contains a NUL character")
            # Resolved once, so that a later change of the working directory keeps the same file.
            return cls("sqlite", str(Path(path).expanduser().absolute()))
        if sep and scheme in ("postgresql", "postgres"):
            return cls._postgresql(url)
        raise ValueError(
            f"unsupported database URL {hide_passwords(url)!r}: use sqlite:///path or postgresql://user@host/dbname"
        )

    @classmethod
    def _postgresql(cls, url: str) -> "DatabaseURL":
        secrets = frozenset(_passwords(url))
        with _lock:
            _secrets.update(secrets)
        base, _, query = url.partition("?")
        kept, settings = [], {}
        for part in query.split("&") if query else ():
            key = unquote(part.partition("=")[0]).strip()
            if key not in _STORE_SETTINGS:
                kept.append(part)
                continue
            if key in settings:
                raise ValueError(f"invalid database URL {hide_passwords(url)!r}: {key} is given twice")
            settings[key] = _setting(url, key, part.partition("=")[2])
        target = base + ("?" + "&".join(kept) if kept else "")
        return cls("postgresql", target, secrets=secrets, **settings)  # type: ignore[arg-type]

    def __str__(self) -> str:
        return f"sqlite:///{self.target}" if self.kind == "sqlite" else hide_passwords(self.target, self.secrets)

    def __repr__(self) -> str:
        return f"DatabaseURL({str(self)!r})"


def configure_databases(url: str | None = None, /, **aliases: str | None) -> None:
    """Set the database of both standard aliases (``url``) and/or of single aliases (keywords).

    ``configure_databases("postgresql://app@db/objects")`` serves the ``default`` and
    ``lakehouse`` aliases from one PostgreSQL database;
    ``configure_databases(lakehouse="sqlite:///history.sqlite3")`` moves only the
    lakehouse; ``configure_databases(reports="sqlite:///reports.sqlite3")`` defines
    the alias ``reports`` (for ``QuerySet.using("reports")``); ``None`` forgets an
    alias's own URL. URLs are checked at once; connections open on first use. The
    connections of databases no alias names any more are closed once the work
    already running on them is done.
    """
    global _all_aliases, _generation
    for value in (url, *aliases.values()):
        if value is not None:
            DatabaseURL.parse(value)
    with _lock:
        if url is not None:
            _all_aliases = url
            _by_alias.clear()
        _by_alias.update(aliases)
        _generation += 1
    _changed()


def reset_databases() -> None:
    """Forget what :func:`configure_databases` set; the environment and the default apply again."""
    global _all_aliases, _generation
    with _lock:
        _all_aliases = None
        _by_alias.clear()
        _generation += 1
    _changed()


def on_configuration_change(callback: Callable[[], None]) -> None:
    """Call ``callback`` after every change of the configuration (in the thread making it)."""
    _listeners.append(callback)


def _changed() -> None:
    for callback in list(_listeners):
        callback()


def database_url(alias: str, environ: Mapping[str, str] = os.environ) -> DatabaseURL:
    """The database that serves ``alias``."""
    url = _by_alias.get(alias) or _all_aliases
    if url is None:
        url = environ.get(ALIAS_URL_ENV_PREFIX + alias.upper()) or environ.get(DATABASE_URL_ENV)
    return DatabaseURL.parse(url or DEFAULT_DATABASE_URL)


def is_configured(alias: str, environ: Mapping[str, str] = os.environ) -> bool:
    """True for the standard aliases and those a keyword of :func:`configure_databases`
    or their own environment variable defines."""
    return (
        alias in STANDARD_ALIASES
        or _by_alias.get(alias) is not None
        or bool(environ.get(ALIAS_URL_ENV_PREFIX + alias.upper()))
    )


def configured_aliases(environ: Mapping[str, str] = os.environ) -> list[str]:
    """Every alias that :func:`is_configured`: the standard ones first, then the others sorted."""
    named = {alias for alias, url in _by_alias.items() if url is not None}
    named.update(
        key[len(ALIAS_URL_ENV_PREFIX):].lower()
        for key, value in environ.items()
        if key.startswith(ALIAS_URL_ENV_PREFIX) and len(key) > len(ALIAS_URL_ENV_PREFIX) and value
    )
    return [*STANDARD_ALIASES, *sorted(named - set(STANDARD_ALIASES))]


def configuration_generation() -> int:
    """A number that changes whenever the configuration is changed in this process."""
    return _generation
