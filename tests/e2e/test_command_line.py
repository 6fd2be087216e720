"""The executable's command line, the start-up up to the service action,
where the log goes and the lines that loading the configuration writes.

Every run here ends by itself: a version or usage request, a bad command
line, or the service action "bogus", which fails harmlessly after the
configuration has been loaded and the log set up. The runs that load the
production defaults are additionally kept off the network (a private network
namespace) where the machine allows it.
"""

from __future__ import annotations

import functools
import os
import re
import subprocess
from pathlib import Path

import pytest

from harness import agent_config, free_port, render_ini

VERSION_LINE = b"Tolvane v1.0.0\n"
DATE_TIME = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
SOURCE = r"[^\s/:]+:\d+: "
DEFAULTS_NOTE = "— using production defaults (portal.tolvane.com)"
BOGUS_LINE = "Service action 'bogus' failed: Failed to bogus Tolvane: Unknown action bogus"

USAGE_PARTS = [
    "-config", "Path to configuration file", '"config.ini"',
    "-service", "Service action: install, uninstall, start, stop, restart",
    "-version", "Show version information",
]


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@functools.cache
def can_isolate() -> bool:
    try:
        return subprocess.run(["unshare", "-rn", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def run(agent, *args: str, cwd: Path | None = None, offline: bool = False,
        timeout: float = 15) -> subprocess.CompletedProcess:
    """Runs the agent to its end. offline: in a network namespace of its own
    (for runs on the production defaults)."""
    cmd = [str(agent.binary), *args]
    if offline and can_isolate():
        cmd = ["unshare", "-rn", *cmd]
    return subprocess.run(cmd, cwd=cwd or agent.workdir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, start_new_session=True)


def lines(stream: bytes) -> list[str]:
    return stream.decode("utf-8", "replace").splitlines()


def messages(stream: bytes, source: bool | None = None) -> list[str]:
    """The log lines of a stream with their headers removed; every line must
    carry date and time, and the source position exactly when source is True
    (None: either)."""
    out = []
    for line in lines(stream):
        pos = {True: SOURCE, False: "", None: f"(?:{SOURCE})?"}[source]
        m = re.match(f"^{DATE_TIME}{pos}(.*)$", line)
        assert m, f"line without the expected header: {line!r}"
        msg = m.group(1)
        if source is False:
            assert not re.match(SOURCE, msg), f"unexpected source position: {line!r}"
        out.append(msg)
    return out


def loopback_config(**logging: str) -> dict[str, dict[str, str]]:
    port = free_port()
    sections = agent_config(api_url=f"http://127.0.0.1:{port}",
                            ws_url=f"ws://127.0.0.1:{port}/ws",
                            pos_base_url="http://127.0.0.1:3566")
    sections["Logging"].update(logging)
    return sections


def guard_config(agent) -> None:
    """A config.ini that ends any start that reads it with status 1 (its log
    file cannot be opened) before a service action could run."""
    agent.write_config(loopback_config(File="no/such/dir/agent.log", Console="true"))


# --------------------------------------------------------------------------
# Version, usage and bad command lines: nothing of the start-up happens


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version"],
    ["-version=true"],
    ["-version", "-service", "install"],
    ["-service", "install", "-version"],
    ["-config", "elsewhere.ini", "-version"],
], ids=lambda a: " ".join(a))
def test_version_prints_one_line_and_nothing_else(agent, tmp_path, args):
    guard_config(agent)
    before = sorted(p.name for p in agent.workdir.iterdir())
    res = run(agent, *args)
    assert (res.returncode, res.stdout, res.stderr) == (0, VERSION_LINE, b"")
    assert sorted(p.name for p in agent.workdir.iterdir()) == before


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["-service", "bogus", "-h"]],
                         ids=lambda a: " ".join(a))
def test_help_prints_usage_and_exits_zero(agent, args):
    guard_config(agent)
    res = run(agent, *args)
    assert res.returncode == 0
    assert res.stdout == b""
    text = res.stderr.decode()
    for part in USAGE_PARTS:
        assert part in text, text
    assert text.index("-config") < text.index("-service") < text.index("-version")
    assert "Failed" not in text and "Config file" not in text


@pytest.mark.parametrize("args, problem", [
    (["-bogus"], "bogus"),
    (["--bogus=1", "-version"], "bogus"),
    (["-config"], "config"),
    (["-service"], "service"),
    (["-version=maybe"], "maybe"),
    (["-version", "-config"], "config"),
], ids=["undefined", "undefined-before-version", "config-without-value",
        "service-without-value", "bad-switch-value", "version-then-bad"])
def test_bad_command_line_exits_two_with_problem_and_usage(agent, args, problem):
    guard_config(agent)
    res = run(agent, *args)
    assert res.returncode == 2
    assert res.stdout == b""
    text = res.stderr.decode()
    first = text.splitlines()[0]
    assert problem in first, text
    for part in USAGE_PARTS:
        assert part in text, text


# --------------------------------------------------------------------------
# Service actions and the configuration path


@pytest.mark.parametrize("args, word", [
    (["-service", "Install"], "Install"),
    (["-service=bogus"], "bogus"),
    (["--service", "bogus", "stray", "-version"], "bogus"),
], ids=["capital-letter", "equals-form", "stops-at-non-option"])
def test_unknown_action_is_logged_and_exits_zero(agent, args, word):
    agent.write_config(loopback_config(File="agent.log", Console="false"))
    res = run(agent, *args)
    assert res.returncode == 0, res.stderr
    assert res.stdout == b""
    logged = messages((agent.workdir / "agent.log").read_bytes(), source=True)
    assert len(logged) == 1, logged
    assert logged[0] == f"Service action '{word}' failed: Failed to {word} Tolvane: Unknown action {word}"


def test_unknown_action_names_a_display_name_with_a_blank(agent):
    """A service name that could not name a unit file is no obstacle to any
    action but install: the unknown word is reported under that name."""
    sections = loopback_config(File="agent.log", Console="false")
    sections["Service"] = {"Name": "Front desk", "Description": "Till agent"}
    agent.write_config(sections)
    res = run(agent, "-service", "Install")
    assert res.returncode == 0, res.stderr
    assert messages((agent.workdir / "agent.log").read_bytes(), source=True) == [
        "Service action 'Install' failed: Failed to Install Front desk: Unknown action Install"]


def test_config_lines_on_stderr_before_the_log_is_set_up(agent):
    sections = loopback_config(File="agent.log", Console="true")
    sections["POS"]["BaseURL"] = ""
    agent.write_config(sections)
    res = run(agent, "-service", "bogus")
    assert res.returncode == 0
    assert messages(res.stderr, source=False) == [
        f"Config file loaded: {agent.config_path}",
        "Configuration loaded successfully",
        f"Portal URL: {sections['Portal']['URL']}",
        "POS Base URL: ",
    ]


@pytest.mark.parametrize("args, where", [
    ([], "exe/config.ini"),
    (["-config", "config.ini"], "exe/config.ini"),
    (["-config=../agent.ini"], "agent.ini"),
    (["--config", "./sub/../other.ini"], "exe/other.ini"),
    (["-config", "sub//nested.ini"], "exe/sub/nested.ini"),
    (["-config", "ABS"], "elsewhere/abs.ini"),
], ids=["default", "plain", "parent", "dot-dot", "doubled-slash", "absolute"])
def test_config_path_is_taken_against_the_executable(agent, tmp_path, args, where):
    # The executable lives in tmp_path/agent; "exe/" stands for that folder.
    exe_dir = agent.workdir
    target = exe_dir / where[4:] if where.startswith("exe/") else tmp_path / where
    target.parent.mkdir(parents=True, exist_ok=True)
    sections = loopback_config(Console="true")
    marker = f"http://127.0.0.1:{free_port()}/marker"
    sections["POS"]["BaseURL"] = marker
    agent.write_config(loopback_config(Console="true"))  # the decoy beside the executable
    target.write_text(render_ini(sections))
    args = [str(target) if a == "ABS" else a for a in args]

    cwd = tmp_path / "shell"
    cwd.mkdir()
    res = run(agent, *args, "-service", "bogus", cwd=cwd)
    assert res.returncode == 0, res.stderr
    config_lines = messages(res.stderr, source=False)
    assert config_lines[0] == f"Config file loaded: {target}"
    assert f"POS Base URL: {marker}" in config_lines
    assert f"{BOGUS_LINE}" in messages(res.stdout, source=True)


def malformed(agent, tmp_path):
    agent.config_path.write_text("[Portal]\nURL = ws://127.0.0.1:1/ws\nstray\n")
    return [], agent.config_path


def missing(agent, tmp_path):
    return [], agent.config_path


def empty_value(agent, tmp_path):
    return ["-config="], agent.workdir


def directory(agent, tmp_path):
    (tmp_path / "conf.d").mkdir()
    return ["-config", "../conf.d"], tmp_path / "conf.d"


@pytest.mark.parametrize("case", [missing, malformed, empty_value, directory],
                         ids=lambda f: f.__name__)
def test_unloadable_config_falls_back_to_defaults(agent, tmp_path, case):
    args, shown = case(agent, tmp_path)
    cwd = tmp_path / "shell"
    cwd.mkdir()
    res = run(agent, *args, "-service", "bogus", cwd=cwd, offline=True)
    assert res.returncode == 0, res.stderr
    assert messages(res.stderr, source=False) == [f"No config file found at {shown} {DEFAULTS_NOTE}"]
    # The defaults: the log file tolvane.log in the working directory, and the
    # console, so the line goes to standard output with its source position.
    assert messages(res.stdout, source=True) == [BOGUS_LINE]
    assert (cwd / "tolvane.log").read_bytes() == b""
    assert not (agent.workdir / "tolvane.log").exists()


# --------------------------------------------------------------------------
# Where the log goes


@pytest.mark.parametrize("console, file_name", [
    ("false", "agent.log"),
    ("true", "agent.log"),
    ("true", "tolvane.log"),
    ("false", "logs/agent.log"),
], ids=["file-only", "file-and-console", "default-file-and-console", "file-in-subdir"])
def test_log_destination(agent, tmp_path, console, file_name):
    sections = loopback_config(Console=console)
    if file_name != "tolvane.log":
        sections["Logging"]["File"] = file_name
    agent.write_config(sections)
    cwd = tmp_path / "shell"
    (cwd / "logs").mkdir(parents=True)
    res = run(agent, "-service", "bogus", cwd=cwd)
    assert res.returncode == 0, res.stderr

    log_file = cwd / file_name
    assert log_file.is_file(), "the log file belongs in the working directory"
    # Created readable by owner and group only, whatever the umask allows.
    assert log_file.stat().st_mode & 0o777 == 0o640 & ~current_umask()
    assert not (agent.workdir / file_name).exists()
    assert messages(res.stderr, source=False)[0].startswith("Config file loaded: ")
    if console == "true":
        assert messages(res.stdout, source=True) == [BOGUS_LINE]
        assert log_file.read_bytes() == b""
    else:
        assert res.stdout == b""
        assert messages(log_file.read_bytes(), source=True) == [BOGUS_LINE]


def test_log_file_keeps_its_content_and_is_appended_to(agent, tmp_path):
    agent.write_config(loopback_config(File="agent.log", Console="false"))
    earlier = "2025/01/31 14:05:09 entry.cpp:1: an earlier run\n"
    (agent.workdir / "agent.log").write_text(earlier)
    for _ in range(2):
        assert run(agent, "-service", "bogus").returncode == 0
    text = (agent.workdir / "agent.log").read_text()
    assert text.startswith(earlier)
    assert messages(text[len(earlier):].encode(), source=True) == [BOGUS_LINE, BOGUS_LINE]


@pytest.mark.parametrize("console", ["true", "false"])
def test_log_file_that_cannot_be_opened_is_fatal(agent, console):
    agent.write_config(loopback_config(File="missing/dir/agent.log", Console=console))
    res = run(agent, "-service", "bogus")
    assert res.returncode == 1
    assert res.stdout == b""
    last = messages(res.stderr, source=False)[-1]
    assert re.fullmatch(r"Failed to setup logging: failed to open log file: .*missing/dir/agent\.log.+",
                        last), last
    assert "Service action" not in res.stderr.decode()
