"""The Debian package: its contents as dpkg-deb shows them, and a real
install, remove and purge with dpkg.

dpkg runs inside a throw-away copy of this machine: an overlay of / in a
private mount namespace, entered with chroot. Everything the package and its
maintainer scripts write lands in the overlay's upper directory, which the
test reads and then deletes; the real file system is never changed. No
systemd runs here, so the copy gets the signs of a systemd machine (the
/run/systemd/system directory) and a stand-in systemctl that records its
arguments and does the file work (enable, preset, is-enabled) with the real
systemctl offline: the scripts and debhelper's deb-systemd-helper and
deb-systemd-invoke run for real, and the recorded calls show what systemd
would have been asked.

The agent runs inside the copy as the service would: as the user tolvane,
without privileges, with the file system read-only but for its own three
directories (what the package's systemd unit asks of systemd).

The package comes from $TOLVANE_DEB, else build/tolvane_*_amd64.deb
(scripts/package.sh builds it). The upgrade test also builds two packages
from it: one in the layout of 1.0.0 (the configuration a conffile, all of it
root's; its maintainer scripts are kept in fixtures/tolvane-1.0.0/) and one
with a higher version and a changed template.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import textwrap
from pathlib import Path

import pytest

from harness import (AGENT_ID, LOOPBACK, STANDARD_PATH, Reply, free_port, package_file, render_ini,
                     wait_until)

OLD_LAYOUT = Path(__file__).resolve().parent / "fixtures" / "tolvane-1.0.0"
# The package's unit, and the one the agent writes for itself
# (tolvane -service install), which earlier versions left in /etc.
PKG_UNIT = "/usr/lib/systemd/system/Tolvane.service"
UNIT = "/etc/systemd/system/Tolvane.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/Tolvane.service"


DEB = package_file()
pytestmark = pytest.mark.skipif(DEB is None or not DEB.is_file(),
                                reason="no .deb: run scripts/package.sh or set TOLVANE_DEB")


def run(argv: list[str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


# --------------------------------------------------------------------------
# What dpkg-deb shows


def test_contents_and_modes():
    listing = run(["dpkg-deb", "-c", str(DEB)]).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split(None, 5)
        entries[parts[5].removeprefix(".")] = (parts[0], parts[1])
    assert entries["/opt/tolvane/tolvane"] == ("-rwxr-xr-x", "root/root")
    # The configuration is made by postinst from a template that holds no
    # secret; nothing under /etc belongs to dpkg.
    assert entries["/usr/share/tolvane/config.ini"][0] == "-rw-r--r--"
    assert not any(n.startswith("/etc/") for n in entries), sorted(entries)
    assert entries[PKG_UNIT][0] == "-rw-r--r--"
    assert not any(".service.d/" in n or n.startswith("/lib/") for n in entries), sorted(entries)
    link = [n for n in entries if n.startswith("/opt/tolvane/config.ini")]
    assert link == ["/opt/tolvane/config.ini -> /etc/tolvane/config.ini"]
    for doc in ("/usr/share/doc/tolvane/copyright", "/usr/share/doc/tolvane/changelog.gz"):
        assert doc in entries
    assert all(owner == "root/root" for _, owner in entries.values())
    # The queue and log directories belong to postinst and purge, not dpkg.
    assert not any(n.startswith("/var/") for n in entries)


def test_control_fields():
    info = run(["dpkg-deb", "-f", str(DEB)]).stdout
    fields = dict(re.findall(r"^(\S+): (.*)$", info, re.M))
    assert fields["Package"] == "tolvane"
    assert fields["Version"] == "1.0.0"
    assert fields["Architecture"] == "amd64"
    assert DEB.name == "tolvane_1.0.0_amd64.deb"
    depends = fields["Depends"]
    for dep in ("adduser", "init-system-helpers", "libc6", "libcurl4", "libssl3"):
        assert dep in depends, depends
    # One package for Debian 12 and 13: Boost's libraries are named after
    # their release, so none may be needed at run time.
    assert "libboost" not in depends, depends


def test_maintainer_scripts_and_no_conffiles(tmp_path):
    run(["dpkg-deb", "-e", str(DEB), str(tmp_path)])
    # The agent rewrites its configuration: as a conffile, every upgrade with
    # a changed template would stop at dpkg's question.
    assert not (tmp_path / "conffiles").exists()
    for script in ("postinst", "prerm", "postrm"):
        path = tmp_path / script
        assert path.stat().st_mode & 0o777 == 0o755, script
        checked = run(["sh", "-n", str(path)])
        assert checked.returncode == 0, checked.stderr
        assert path.read_text().startswith("#!/bin/sh\n")
        # Root never runs the agent on its user's configuration: no line
        # calls it (the executable first on a line, or a service action).
        code = [line.split("#", 1)[0].strip() for line in path.read_text().splitlines()]
        assert not any(line.startswith(("/opt/tolvane/tolvane", '"/opt/tolvane/tolvane'))
                       or "-service" in line for line in code), script


def test_packaged_config_points_state_at_var():
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(DEB)], stdout=subprocess.PIPE) as p:
        text = run(["tar", "-xO", "./usr/share/tolvane/config.ini"], stdin=p.stdout).stdout
    assert re.search(r"^FilePath\s*=\s*/var/lib/tolvane/queue\.jsonl$", text, re.M), text
    assert re.search(r"^File\s*=\s*/var/log/tolvane/tolvane\.log$", text, re.M), text
    assert re.search(r"^AgentID\s*=\s*$", text, re.M), text
    assert re.search(r"^Listen\s*=\s*127\.0\.0\.1:7720$", text, re.M), text


def test_lintian_finds_no_error():
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed (scripts/setup.sh installs it)")
    res = run(["lintian", "--fail-on", "error", str(DEB)])
    assert res.returncode == 0, res.stdout + res.stderr
    assert not re.search(r"^E: ", res.stdout, re.M), res.stdout


# --------------------------------------------------------------------------
# Installing into a throw-away copy of the machine


class Sandbox:
    """An overlay of / that lives as long as the test: upper holds every
    change made inside."""

    FAKE_SYSTEMCTL = textwrap.dedent("""\
        #!/bin/sh
        # Stand-in for systemctl: records the call. What only reads or
        # changes unit files is done by the real systemctl, offline on this
        # copy's files; the rest (start, stop, daemon-reload) just succeeds.
        echo "$*" >> /var/tmp/systemctl.calls
        verb=
        for word in "$@"; do
          case "$word" in
            preset|enable|disable|reenable|is-enabled|mask|unmask) verb=$word ;;
          esac
        done
        [ -n "$verb" ] || exit 0
        for word in "$@"; do
          shift
          case "$word" in
            --system|--root=*|--) ;;
            *) set -- "$@" "$word" ;;
          esac
        done
        exec /usr/bin/systemctl --root=/ "$@"
        """)

    def __init__(self, base: Path) -> None:
        self.base = base
        self.upper = base / "upper"
        for d in ("upper", "work", "root"):
            (base / d).mkdir(parents=True)
        # Seen inside as a systemd machine with a recording systemctl.
        (self.upper / "run/systemd/system").mkdir(parents=True)
        fake = self.upper / "usr/local/sbin/systemctl"
        fake.parent.mkdir(parents=True)
        fake.write_text(self.FAKE_SYSTEMCTL)
        fake.chmod(0o755)
        # Services may start here (a build machine's policy-rc.d may say no).
        policy = self.upper / "usr/sbin/policy-rc.d"
        policy.parent.mkdir(parents=True)
        policy.write_text("#!/bin/sh\nexit 0\n")
        policy.chmod(0o755)
        (self.upper / "var/tmp").mkdir(parents=True)
        shutil.copy(DEB, self.upper / "var/tmp/tolvane.deb")

    def _argv(self) -> list[str]:
        """The command to run inside goes in as "$1" of this script."""
        root = self.base / "root"
        script = textwrap.dedent(f"""\
            set -e
            mount -t overlay overlay -o lowerdir=/,upperdir={self.upper},workdir={self.base / 'work'} {root}
            mount -t proc proc {root}/proc
            mount --rbind /dev {root}/dev
            exec chroot {root} /usr/bin/env -i PATH={STANDARD_PATH} HOME=/root LANG=C.UTF-8 \\
                DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
            """)
        return ["unshare", "--mount", "--propagation", "private", "--fork",
                "sh", "-c", script, "sandbox"]

    def run(self, command: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run(self._argv() + [command], capture_output=True, text=True,
                              timeout=timeout)

    def popen(self, command: str, log: Path) -> subprocess.Popen:
        return subprocess.Popen(self._argv() + [command], stdout=open(log, "wb"),
                                stderr=subprocess.STDOUT, start_new_session=True)

    def path(self, absolute: str) -> Path:
        """A file as changed inside (only what was written there)."""
        return self.upper / absolute.lstrip("/")

    def exists(self, absolute: str) -> bool:
        return self.run(f"test -e {absolute} || test -L {absolute}").returncode == 0

    def systemctl_calls(self) -> list[str]:
        calls = self.path("/var/tmp/systemctl.calls")
        return calls.read_text().splitlines() if calls.exists() else []

    def systemd_asked(self) -> list[str]:
        """The calls that act, without their options: "start Tolvane.service",
        "daemon-reload"; the questions deb-systemd-invoke asks first
        (is-enabled, is-active) are left out."""
        out = []
        for call in self.systemctl_calls():
            words = [w for w in call.split() if not w.startswith("-")]
            if words and words[0] not in ("is-enabled", "is-active"):
                out.append(" ".join(words))
        return out


def _sandbox_usable() -> str | None:
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    return None


@pytest.fixture
def sandbox(tmp_path):
    why = _sandbox_usable()
    if why:
        pytest.skip(why)
    box = Sandbox(tmp_path / "sandbox")
    probe = box.run("true")
    if probe.returncode != 0:
        pytest.skip(f"cannot mount an overlay of / here: {probe.stderr.strip()}")
    yield box
    # The upper directory is all there is; removing it removes every trace.
    shutil.rmtree(tmp_path / "sandbox", ignore_errors=True)


def dpkg(box: Sandbox, args: str) -> subprocess.CompletedProcess:
    res = box.run(f"dpkg {args}")
    assert res.returncode == 0, res.stdout + res.stderr
    return res


def owner_and_mode(box: Sandbox, path: str) -> str:
    """"user:group mode" as seen inside, e.g. "tolvane:adm 2750"."""
    res = box.run(f"stat -c '%U:%G %a' {path}")
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


def user_exists(box: Sandbox, name: str, database: str = "passwd") -> bool:
    return box.run(f"getent {database} {name}").returncode == 0


# The agent as the service runs it: the user tolvane with no groups beside
# its own, no capabilities, no new privileges, umask 0077, and the file
# system read-only apart from bind mounts of its three directories
# (ProtectSystem=strict with ReadWritePaths).
AS_SERVICE = textwrap.dedent("""\
    for d in /etc/tolvane /var/lib/tolvane /var/log/tolvane; do mount --bind "$d" "$d"; done
    mount -o remount,bind,ro /
    umask 0077
    exec setpriv --reuid=tolvane --regid=tolvane --clear-groups --no-new-privs \\
        --inh-caps=-all --bounding-set=-all /opt/tolvane/tolvane
    """)


class RunningAgent:
    """The installed agent running inside the sandbox; its output in log."""

    def __init__(self, box: Sandbox, log: Path, as_service: bool = True) -> None:
        self.log = log
        self.proc = box.popen(AS_SERVICE if as_service else "exec /opt/tolvane/tolvane", log)

    def output(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def status(self) -> dict[str, str]:
        """/proc/PID/status of the agent: the process named tolvane in the
        session this object started."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                fields = stat[stat.rindex(")") + 2:].split()
                if stat[stat.index("(") + 1:stat.rindex(")")] != "tolvane":
                    continue
                if int(fields[3]) != self.proc.pid:  # the session id
                    continue
                lines = (entry / "status").read_text().splitlines()
            except (OSError, ValueError):
                continue
            return dict(line.split(":\t", 1) for line in lines if ":\t" in line)
        raise AssertionError("the agent process is not running")

    def wait_for(self, text: str, timeout: float = 15) -> None:
        wait_until(lambda: text in self.output(), timeout, repr(text))

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)


def write_agent_config(box: Sandbox, portal) -> Path:
    """Points the installed configuration at the fake portal (the terminal
    comes from the portal's answer); the file keeps its owner and mode."""
    conf = box.path("/etc/tolvane/config.ini")
    conf.write_text(render_ini({
        "Portal": {"URL": portal.ws_url, "APIURL": portal.api_url, "HeartbeatInterval": "1",
                   "StatusPollInterval": "1", "ConnectionTimeout": "5"},
        "Queue": {"FilePath": "/var/lib/tolvane/queue.jsonl"},
        "Logging": {"File": "/var/log/tolvane/tolvane.log", "Console": "true"},
        "Status": {"Listen": f"{LOOPBACK}:{free_port()}"},
    }))
    return conf


def queue_an_answer(agent: RunningAgent, portal, pos, request_id: str, connection: int) -> None:
    """The terminal is slow to answer a request, the portal connection drops
    meanwhile: the answer goes into the queue file."""
    pos.route("GET", f"/api/{request_id}", Reply(200, {"id": request_id}, delay=1.5))
    portal.send_ws({"type": "request", "requestId": request_id,
                    "payload": {"method": "GET", "url": f"{pos.base_url}/api/{request_id}"}})
    pos.wait_for_request(f"/api/{request_id}", timeout=10)
    portal.drop_ws()
    portal.wait_for_disconnect(connection, timeout=10)
    agent.wait_for(f"Queued message (requestId={request_id}, type=request_response)")


def replayed_on(portal, connection: int, request_id: str) -> bool:
    return any(m.conn == connection and m.type == "request_response"
               and m.data.get("requestId") == request_id for m in portal.messages())


def test_install_remove_purge(sandbox):
    real_before = Path("/opt/tolvane").exists(), Path("/etc/tolvane").exists()
    assert not user_exists(sandbox, "tolvane")

    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    assert sandbox.systemd_asked() == ["preset Tolvane.service", "daemon-reload",
                                       "start Tolvane.service"]
    # The package's own unit, enabled; none in /etc.
    unit = sandbox.run(f"cat {PKG_UNIT}").stdout
    assert "ExecStart=/opt/tolvane/tolvane\n" in unit
    assert "ConditionFileIsExecutable=/opt/tolvane/tolvane\n" in unit
    assert "User=tolvane\n" in unit and "ProtectSystem=strict\n" in unit
    assert not sandbox.exists(UNIT)
    assert sandbox.run(f"readlink -f {WANTS}").stdout.strip() == PKG_UNIT
    # Its own system user and group, without a login or a home.
    passwd = sandbox.run("getent passwd tolvane").stdout.strip().split(":")
    assert int(passwd[2]) < 1000 and passwd[5] == "/nonexistent", passwd
    assert passwd[6] in ("/usr/sbin/nologin", "/sbin/nologin", "/bin/false"), passwd
    assert user_exists(sandbox, "tolvane", "group")
    expected = {
        "/etc/tolvane": "root:tolvane 770",
        "/etc/tolvane/config.ini": "tolvane:tolvane 600",
        "/var/lib/tolvane": "tolvane:tolvane 700",
        "/var/log/tolvane": "tolvane:adm 2750",
        "/var/log/tolvane/tolvane.log": "tolvane:adm 640",
    }
    assert {p: owner_and_mode(sandbox, p) for p in expected} == expected
    assert (sandbox.path("/etc/tolvane/config.ini").read_text()
            == sandbox.path("/usr/share/tolvane/config.ini").read_text())
    assert os.readlink(sandbox.path("/opt/tolvane/config.ini")) == "/etc/tolvane/config.ini"
    status = sandbox.run("dpkg-query -W -f='${Status}' tolvane").stdout
    assert status == "install ok installed"
    # systemd's own parser accepts the package's unit.
    if shutil.which("systemd-analyze"):
        verified = sandbox.run(f"systemd-analyze verify --man=no {PKG_UNIT}")
        said = verified.stdout + verified.stderr
        # It exits 0 even for lines it ignores; those name the file.
        assert verified.returncode == 0, said
        assert "Tolvane.service" not in said, said

    dpkg(sandbox, "-r tolvane")
    calls = sandbox.systemd_asked()[3:]
    assert calls[:2] == ["stop Tolvane.service", "daemon-reload"], calls
    assert not sandbox.exists(PKG_UNIT)
    assert not sandbox.exists("/opt/tolvane/tolvane")
    # Removal keeps the configuration, the queue and the user.
    assert sandbox.exists("/etc/tolvane/config.ini")
    assert sandbox.exists("/var/lib/tolvane")
    assert user_exists(sandbox, "tolvane")

    dpkg(sandbox, "-P tolvane")
    for gone in ("/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane", "/opt/tolvane",
                 "/usr/share/tolvane", WANTS,
                 "/var/lib/systemd/deb-systemd-helper-enabled/Tolvane.service.dsh-also"):
        assert not sandbox.exists(gone), gone
    assert not user_exists(sandbox, "tolvane")
    assert not user_exists(sandbox, "tolvane", "group")

    # Nothing of it reached the real machine.
    assert (Path("/opt/tolvane").exists(), Path("/etc/tolvane").exists()) == real_before
    assert not Path(UNIT).exists()
    assert not user_exists_here("tolvane")


def user_exists_here(name: str) -> bool:
    return run(["getent", "passwd", name]).returncode == 0


def test_purge_keeps_a_user_that_still_owns_files(sandbox):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    made = sandbox.run("install -d -o tolvane -g tolvane /srv/elsewhere")
    assert made.returncode == 0, made.stderr
    res = dpkg(sandbox, "-P tolvane")
    assert "the user is kept" in res.stderr, res.stderr
    assert user_exists(sandbox, "tolvane")
    assert not sandbox.exists("/etc/tolvane")


def test_reinstall_keeps_the_service_and_the_config(sandbox):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    conf = "/etc/tolvane/config.ini"
    edited = sandbox.run(f"sed -i 's/^AgentID .*/AgentID            = kept-id/' {conf}")
    assert edited.returncode == 0, edited.stderr
    sandbox.run(f"chmod 0640 {conf}")  # the admin's choice
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    calls = sandbox.systemd_asked()
    # Reinstall: stopped by the old prerm before its executable is replaced;
    # the new postinst reloads systemd (the unit may have changed) and starts
    # the service again; it is enabled already, so not preset again.
    assert calls[3:] == ["stop Tolvane.service", "daemon-reload", "start Tolvane.service"], calls
    assert "kept-id" in sandbox.path(conf).read_text()
    assert owner_and_mode(sandbox, conf) == "tolvane:tolvane 640"
    assert sandbox.exists(PKG_UNIT) and sandbox.exists(WANTS)
    dpkg(sandbox, "-P tolvane")


def _exposure(root: Path) -> float:
    res = run(["systemd-analyze", "security", "--offline=true", f"--root={root}",
               "--no-pager", "Tolvane.service"])
    m = re.search(r"Overall exposure level for Tolvane\.service: (\d+\.\d+)", res.stdout)
    assert m, res.stdout + res.stderr
    return float(m.group(1))


# The package's unit is the agent's own (what "tolvane -service install"
# writes for /opt/tolvane/tolvane) with the sandbox added: a comment at its
# top and the sandbox's settings at the end of [Service], nothing else.
def test_packaged_unit_is_the_agents_own_with_the_sandbox(sandbox):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    packaged = sandbox.run(f"cat {PKG_UNIT}").stdout
    # The installed agent writes its unit for another name: it leaves a
    # unit that the package ships under its own name alone.
    for name in ("Probe", "Tolvane"):
        sandbox.path(f"/var/tmp/{name}.ini").write_text(
            f"[Service]\nName = {name}\nDescription = Tolvane Portal WebSocket Proxy Agent\n"
            "[Logging]\nFile =\n")
    refused = sandbox.run("/opt/tolvane/tolvane -config /var/tmp/Tolvane.ini -service install")
    assert f"Init already exists: {PKG_UNIT}" in refused.stdout + refused.stderr, refused
    assert not sandbox.exists(UNIT)
    made = sandbox.run("/opt/tolvane/tolvane -config /var/tmp/Probe.ini -service install")
    assert "completed successfully" in made.stdout, made.stdout + made.stderr
    own = sandbox.path("/etc/systemd/system/Probe.service").read_text()
    own = own.replace("/etc/sysconfig/Probe\n", "/etc/sysconfig/Tolvane\n")
    env = "EnvironmentFile=-/etc/sysconfig/Tolvane\n"
    top, cut, end = packaged.index("[Unit]\n"), packaged.index(env) + len(env), \
        packaged.index("\n[Install]\n")
    assert packaged[top:cut] + packaged[end:] == own
    assert all(line.startswith("#") for line in packaged[:top].splitlines() if line)
    sandbox_lines = packaged[cut:end]
    assert "[" not in sandbox_lines
    for line in ("User=tolvane", "Group=tolvane", "UMask=0077", "CapabilityBoundingSet=\n",
                 "ProtectSystem=strict",
                 "ReadWritePaths=/etc/tolvane /var/lib/tolvane -/var/log/tolvane",
                 "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                 "SystemCallFilter=@system-service"):
        assert line in sandbox_lines, line
    dpkg(sandbox, "-P tolvane")


# systemd's own rating of the service, offline against a copy of the
# package's unit and of the agent's own unit without the sandbox: 0 is fully
# locked down, 10 is wide open; 2.0 or lower rates "OK".
def test_sandbox_exposure(sandbox, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    packaged = sandbox.run(f"cat {PKG_UNIT}").stdout
    env = "EnvironmentFile=-/etc/sysconfig/Tolvane\n"
    own = packaged[packaged.index("[Unit]\n"):packaged.index(env) + len(env)] + \
        packaged[packaged.index("\n[Install]\n"):]
    ratings = []
    for name, text in (("own", own), ("packaged", packaged)):
        root = tmp_path / name
        unit = root / PKG_UNIT.lstrip("/")
        unit.parent.mkdir(parents=True)
        unit.write_text(text)
        ratings.append(_exposure(root))
    before, after = ratings
    print(f"exposure of Tolvane.service: {before} without the sandbox, {after} with it")
    assert before > 9.0
    assert after <= 2.0
    dpkg(sandbox, "-P tolvane")


# The installed agent as the service runs it: it registers with a portal on
# loopback, saves its ID through the link into /etc/tolvane/config.ini,
# queues an answer in /var/lib/tolvane while the connection is down and
# replays it after the reconnect.
def test_installed_agent_runs_as_its_user(sandbox, portal, pos, tmp_path):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    conf = write_agent_config(sandbox, portal)
    agent = RunningAgent(sandbox, tmp_path / "agent.log")
    try:
        portal.wait_for_connection(timeout=30)
        wait_until(lambda: AGENT_ID in conf.read_text(), 10, "the agent ID in /etc/tolvane")
        assert len(portal.recorded("register")) == 1
        assert portal.connections[0].agent_id == AGENT_ID
        # Saved by replacing the file: still a file, still the agent's alone.
        assert not conf.is_symlink()
        assert owner_and_mode(sandbox, "/etc/tolvane/config.ini") == "tolvane:tolvane 600"
        assert sandbox.run("ls /etc/tolvane").stdout.split() == ["config.ini"]
        assert os.readlink(sandbox.path("/opt/tolvane/config.ini")) == "/etc/tolvane/config.ini"
        assert "Offline queue initialized: /var/lib/tolvane/queue.jsonl" in agent.output()
        # It really runs as tolvane, with nothing to gain.
        uid = sandbox.run("id -u tolvane").stdout.strip()
        proc = agent.status()
        assert proc["Uid"].split() == [uid] * 4, proc["Uid"]
        assert proc["CapEff"] == proc["CapBnd"] == "0000000000000000"
        assert proc["NoNewPrivs"] == "1"

        queue_an_answer(agent, portal, pos, "r-held", connection=1)
        assert owner_and_mode(sandbox, "/var/lib/tolvane/queue.jsonl") == "tolvane:tolvane 600"
        assert "r-held" in sandbox.path("/var/lib/tolvane/queue.jsonl").read_text()

        portal.wait_for_connection(2, timeout=20)
        wait_until(lambda: replayed_on(portal, 2, "r-held"), 15, "the replayed answer")
        agent.wait_for("Replayed queued message: type=request_response requestId=r-held")
        assert "Permission denied" not in agent.output(), agent.output()
    finally:
        agent.stop()
    dpkg(sandbox, "-P tolvane")


# --------------------------------------------------------------------------
# Upgrading from 1.0.0


def repack(deb: Path, out: Path, work: Path, edit) -> Path:
    """deb unpacked into work, changed by edit(work), packed again as out
    with every file root's."""
    res = run(["dpkg-deb", "-R", str(deb), str(work)])
    assert res.returncode == 0, res.stderr
    edit(work)
    # The checksums dpkg --verify compares against, of the files as edited.
    files = sorted(str(p.relative_to(work)) for p in work.rglob("*")
                   if p.is_file() and not p.is_symlink() and p.parts[len(work.parts)] != "DEBIAN"
                   and not str(p.relative_to(work)).startswith("etc/"))
    sums = run(["md5sum", *files], cwd=work)
    assert sums.returncode == 0, sums.stderr
    (work / "DEBIAN/md5sums").write_text(sums.stdout)
    res = run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(work), str(out)])
    assert res.returncode == 0, res.stdout + res.stderr
    return out


def set_version(work: Path, version: str) -> None:
    control = work / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.M))


def old_layout(work: Path) -> None:
    """1.0.0: the template shipped as the conffile /etc/tolvane/config.ini
    (0640), no unit (its postinst had the agent write one), no user, the old
    maintainer scripts."""
    etc = work / "etc/tolvane"
    etc.mkdir(parents=True)
    shutil.move(work / "usr/share/tolvane/config.ini", etc / "config.ini")
    (etc / "config.ini").chmod(0o640)
    (work / "usr/share/tolvane").rmdir()
    shutil.rmtree(work / "usr/lib/systemd")
    if not any((work / "usr/lib").iterdir()):
        (work / "usr/lib").rmdir()
    for name in ("postinst", "prerm", "postrm", "conffiles"):
        shutil.copy(OLD_LAYOUT / name, work / "DEBIAN" / name)
    set_version(work, "1.0.0")


def newer_release(work: Path) -> None:
    """A later release whose template differs: with the configuration a
    conffile, dpkg would stop and ask."""
    template = work / "usr/share/tolvane/config.ini"
    template.write_text(template.read_text().replace(
        "[Portal]\n", "[Portal]\n# A comment that only the new template has.\n"))
    set_version(work, "1.1.0")


def test_upgrade_from_the_root_layout_keeps_the_id_and_the_queue(sandbox, portal, pos, tmp_path):
    repack(DEB, sandbox.path("/var/tmp/old.deb"), tmp_path / "old", old_layout)
    repack(DEB, sandbox.path("/var/tmp/new.deb"), tmp_path / "new", newer_release)
    conf = "/etc/tolvane/config.ini"

    # 1. 1.0.0: the configuration is a conffile, everything is root's.
    dpkg(sandbox, "-i /var/tmp/old.deb")
    conffiles = sandbox.run("dpkg-query -W -f='${Conffiles}' tolvane").stdout
    assert conf in conffiles, conffiles
    assert owner_and_mode(sandbox, conf) == "root:root 640"
    assert owner_and_mode(sandbox, "/var/lib/tolvane") == "root:root 700"
    assert not user_exists(sandbox, "tolvane")

    # 2. The agent, as root, registers, saves its ID and queues an answer.
    config = write_agent_config(sandbox, portal)
    agent = RunningAgent(sandbox, tmp_path / "old-agent.log", as_service=False)
    try:
        portal.wait_for_connection(timeout=30)
        wait_until(lambda: AGENT_ID in config.read_text(), 10, "the agent ID in /etc/tolvane")
        queue_an_answer(agent, portal, pos, "r-kept", connection=1)
    finally:
        agent.stop()
    saved = config.read_text()
    queue = sandbox.path("/var/lib/tolvane/queue.jsonl").read_text()
    assert "r-kept" in queue
    assert len(portal.recorded("register")) == 1

    # 3. The upgrade, with no terminal to answer a question: none is asked.
    upgrade = sandbox.run("dpkg -i /var/tmp/new.deb </dev/null")
    said = upgrade.stdout + upgrade.stderr
    assert upgrade.returncode == 0, said
    assert "Configuration file" not in said and "conffile" not in said.lower(), said
    assert sandbox.run("dpkg-query -W -f='${Version} ${Status}' tolvane").stdout == \
        "1.1.0 install ok installed"
    # dpkg keeps the old conffile's record, marked obsolete, until purge (its
    # way of letting a maintainer script take a conffile over), and leaves
    # the file to postinst; every file the package ships is as shipped.
    conffiles = sandbox.run("dpkg-query -W -f='${Conffiles}' tolvane").stdout.split()
    assert conffiles[0] == conf and conffiles[-1] == "obsolete", conffiles
    verified = sandbox.run("dpkg --verify tolvane").stdout.splitlines()
    assert [line.split()[-1] for line in verified] == [conf], verified

    # 4. The ID and the queue are there, now the agent's.
    assert config.read_text() == saved
    assert "A comment that only the new template has." not in saved
    assert sandbox.path("/var/lib/tolvane/queue.jsonl").read_text() == queue
    expected = {
        "/etc/tolvane": "root:tolvane 770",
        conf: "tolvane:tolvane 600",
        "/var/lib/tolvane": "tolvane:tolvane 700",
        "/var/lib/tolvane/queue.jsonl": "tolvane:tolvane 600",
        "/var/log/tolvane": "tolvane:adm 2750",
    }
    assert {p: owner_and_mode(sandbox, p) for p in expected} == expected
    assert "daemon-reload" in sandbox.systemd_asked()
    # The unit 1.0.0 had the agent write in /etc would hide the package's:
    # it is gone, and the enable link leads to the package's unit.
    assert not sandbox.exists(UNIT)
    assert sandbox.run(f"readlink -f {WANTS}").stdout.strip() == PKG_UNIT
    assert sandbox.systemd_asked()[-1] == "start Tolvane.service"

    # 5. The agent, now as the service runs it, connects under its saved ID
    # without registering again and delivers the queued answer.
    before = len(portal.connections)
    agent = RunningAgent(sandbox, tmp_path / "new-agent.log")
    try:
        new = portal.wait_for_connection(before + 1, timeout=30)
        assert new.agent_id == AGENT_ID
        wait_until(lambda: replayed_on(portal, before + 1, "r-kept"), 15, "the replayed answer")
        assert len(portal.recorded("register")) == 1
    finally:
        agent.stop()

    # 6. Removal keeps the configuration and the user; purge takes all.
    dpkg(sandbox, "-r tolvane")
    assert AGENT_ID in config.read_text()
    assert user_exists(sandbox, "tolvane")
    dpkg(sandbox, "-P tolvane")
    for gone in ("/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane"):
        assert not sandbox.exists(gone), gone
    assert not user_exists(sandbox, "tolvane")
    assert sandbox.run("dpkg-query -W tolvane").returncode != 0


# --------------------------------------------------------------------------
# The service user against root
#
# The user tolvane, confined as the service is, can write its configuration
# and its log directory. Whatever it puts there, root's reinstall and purge
# (and an operator's "tolvane -service stop" and "-check" as root) must not
# write a file on its say: root never runs the agent in the maintainer
# scripts, never follows the user's links, and never opens a log file that
# a configuration root does not own names.

def as_service_user(box: Sandbox, script: str) -> None:
    attack = box.path("/var/tmp/attack.sh")
    attack.write_text(script)
    attack.chmod(0o755)
    command = AS_SERVICE.replace("/opt/tolvane/tolvane\n", "/bin/sh -e /var/tmp/attack.sh\n")
    assert command != AS_SERVICE
    res = box.run(command)
    assert res.returncode == 0, res.stdout + res.stderr


# Every configuration the attacks write points the portal at a closed port
# on loopback, so root's -check tries nothing beyond this machine.
LOOPBACK_PORTAL = "[Portal]\\nURL = ws://127.0.0.1:9/ws\\nAPIURL = http://127.0.0.1:9\\n[Status]\\nListen =\\n"

ATTACKS = [
    # A service of its own name: an unconfined unit, and the real service
    # left running while its executable is replaced.
    pytest.param(f"printf '{LOOPBACK_PORTAL}[Service]\\nName = Pwn\\n' > /etc/tolvane/config.ini\n",
                 ["/etc/systemd/system/Pwn.service"], True, id="service-name"),
    # A log file where root's login shells read commands, with a command in
    # the name written into the log.
    pytest.param(f"printf '{LOOPBACK_PORTAL}[Logging]\\nFile = /etc/profile.d/zz-tolvane.sh\\n"
                 "Console = false\\n[Service]\\nName = $(id>pwned)\\n' > /etc/tolvane/config.ini\n",
                 ["/etc/profile.d/zz-tolvane.sh"], True, id="log-file"),
    # The log, a link to a file whose mere existence locks users out.
    pytest.param(f"printf '{LOOPBACK_PORTAL}[Logging]\\nFile = /var/log/tolvane/tolvane.log\\n'"
                 " > /etc/tolvane/config.ini\n"
                 "rm -f /var/log/tolvane/tolvane.log\n"
                 "ln -s /etc/nologin /var/log/tolvane/tolvane.log\n",
                 ["/etc/nologin"], True, id="log-link"),
    # The configuration, a link to where root would create it. (-check is
    # not run: on no configuration it would try the production portal.)
    pytest.param("rm -f /etc/tolvane/config.ini\n"
                 "ln -s /etc/tolvane-pwned.ini /etc/tolvane/config.ini\n",
                 ["/etc/tolvane-pwned.ini"], False, id="config-link"),
]


@pytest.mark.parametrize("attack, targets, checked", ATTACKS)
def test_root_writes_nothing_on_the_service_users_say(sandbox, attack, targets, checked):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    as_service_user(sandbox, attack)
    before = len(sandbox.systemd_asked())

    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    # The operator, as root, on the same configuration.
    stop = sandbox.run("cd /root && /opt/tolvane/tolvane -service stop")
    check = sandbox.run("cd /root && /opt/tolvane/tolvane -check" if checked else "true")
    for target in targets:
        assert not sandbox.exists(target), target
    asked = sandbox.systemd_asked()[before:]
    # The package's unit, stopped before its executable was replaced and
    # started after; nothing else.
    assert asked[:3] == ["stop Tolvane.service", "daemon-reload", "start Tolvane.service"], asked
    assert all(call.endswith("Tolvane.service") or call == "daemon-reload" for call in asked), asked
    if "tolvane-pwned.ini" in attack:
        # The link is left as the user made it, and nothing was made for it.
        assert sandbox.run("readlink /etc/tolvane/config.ini").stdout.strip() == \
            "/etc/tolvane-pwned.ini"
    else:
        # Root's service actions refuse a configuration that root does not own.
        assert "is not root's" in stop.stdout + stop.stderr, stop

    dpkg(sandbox, "-P tolvane")
    for target in targets:
        assert not sandbox.exists(target), target
    # No command of the user's ran, and no unit of the user's naming exists.
    assert not [p for p in sandbox.upper.rglob("*pwned*")], list(sandbox.upper.rglob("*pwned*"))
    assert not [p for p in sandbox.path("/etc/systemd").rglob("*Pwn*")]
    said = stop.stdout + stop.stderr + check.stdout + check.stderr
    if "zz-tolvane" in attack:
        # Root's own run kept its lines on the console rather than open the file.
        assert "Log file /etc/profile.d/zz-tolvane.sh not opened" in stop.stdout + stop.stderr, said
        assert "$(id>pwned)" in check.stdout  # shown, escaped, never run


# --------------------------------------------------------------------------
# -check against the installed unit's sandbox

def write_check_config(box: Sandbox, queue: str) -> None:
    box.path("/etc/tolvane/config.ini").write_text(render_ini({
        "Portal": {"URL": "ws://127.0.0.1:9/ws", "APIURL": "http://127.0.0.1:9"},
        "Queue": {"FilePath": queue},
        "Logging": {"File": "/var/log/tolvane/tolvane.log"},
        "Status": {"Listen": ""},
    }))


# A directory the operator (and even the user tolvane) can write is still
# read-only to the service when the unit's ReadWritePaths leave it out: -check
# says so, rather than "Problems: none".
@pytest.mark.parametrize("queue, hidden", [
    ("/var/lib/tolvane/queue.jsonl", False),
    ("/var/cache/tolvane/queue.jsonl", True),
], ids=["state-dir", "cache-dir"])
def test_check_sees_the_services_read_only_paths(sandbox, queue, hidden):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    made = sandbox.run("install -d -o tolvane -g tolvane -m 0700 /var/cache/tolvane")
    assert made.returncode == 0, made.stderr
    write_check_config(sandbox, queue)
    for who in ("", "setpriv --reuid=tolvane --regid=tolvane --clear-groups "):
        res = sandbox.run(f"cd / && {who}/opt/tolvane/tolvane -check")
        print(res.stdout)
        problems = [line for line in res.stdout.splitlines() if line.startswith("  - ")]
        wanted = (f"  - [Queue] FilePath = {queue}: the service could not write its queue and "
                  "would keep answers in memory only: /var/cache/tolvane is read-only to the "
                  f"service: {PKG_UNIT} has ProtectSystem=strict and ReadWritePaths="
                  "/etc/tolvane /var/lib/tolvane /var/log/tolvane")
        assert any(p.startswith(wanted) for p in problems) == hidden, problems
        assert not any("[Logging]" in p for p in problems), problems
        assert res.returncode == 1  # the portal on a closed port fails its test
    dpkg(sandbox, "-P tolvane")


# --------------------------------------------------------------------------
# Disk failures under the service's restrictions

def fetch_local(url: str) -> tuple[int, str]:
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=5) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


# The queue where the service cannot write it: outside its ReadWritePaths
# (read-only under ProtectSystem=strict), or on a full disk (a 64 KiB tmpfs
# filled up, mounted in the test's own mount namespace). The answer that
# misses the connection is held in memory only: it is never logged as
# queued, the failure names its request, and /healthz, the page and
# /metrics say so until the replay delivers it.
@pytest.mark.parametrize("case", ["read-only", "full-disk"])
def test_answers_held_in_memory_are_reported(sandbox, portal, pos, tmp_path, case):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    listen = f"{LOOPBACK}:{free_port()}"
    queue = "/var/lib/tolvane/queue.jsonl"
    prefix = ""
    if case == "read-only":
        queue = "/var/cache/tolvane/queue.jsonl"
        made = sandbox.run("install -d -o tolvane -g tolvane -m 0700 /var/cache/tolvane")
        assert made.returncode == 0, made.stderr
    else:
        prefix = ("mount -t tmpfs -o size=64k,mode=0700 tmpfs /var/lib/tolvane\n"
                  "chown tolvane:tolvane /var/lib/tolvane\n"
                  "dd if=/dev/zero of=/var/lib/tolvane/fill bs=4096 2>/dev/null || true\n"
                  "/opt/tolvane/tolvane -check >/var/tmp/check.out 2>&1 || true\n")
    sandbox.path("/etc/tolvane/config.ini").write_text(render_ini({
        "Portal": {"URL": portal.ws_url, "APIURL": portal.api_url, "HeartbeatInterval": "1",
                   "StatusPollInterval": "1", "ConnectionTimeout": "5"},
        "Queue": {"FilePath": queue},
        "Logging": {"File": "/var/log/tolvane/tolvane.log", "Console": "true"},
        "Status": {"Listen": listen},
    }))
    log = tmp_path / "agent.log"
    agent = RunningAgent.__new__(RunningAgent)
    agent.log = log
    agent.proc = sandbox.popen(prefix + AS_SERVICE, log)
    try:
        portal.wait_for_connection(timeout=30)
        pos.route("GET", "/api/r-held", Reply(200, {"id": "r-held"}, delay=1.5))
        portal.send_ws({"type": "request", "requestId": "r-held",
                        "payload": {"method": "GET", "url": f"{pos.base_url}/api/r-held"}})
        pos.wait_for_request("/api/r-held", timeout=10)
        portal.drop_ws()
        portal.wait_for_disconnect(1, timeout=10)
        agent.wait_for("Failed to queue message (requestId=r-held): ")
        failure = [line for line in agent.output().splitlines()
                   if "Failed to queue message (requestId=r-held)" in line][0]
        print(failure)
        assert ("Read-only file system" if case == "read-only" else "No space left on device") \
            in failure, failure

        if case == "full-disk":
            checked = sandbox.path("/var/tmp/check.out").read_text()
            print(checked)
            assert ("  - [Queue] FilePath = /var/lib/tolvane/queue.jsonl: the agent would keep "
                    "answers in memory only: the file system of /var/lib/tolvane has ") in checked
        status, body = fetch_local(f"http://{listen}/healthz")
        print(f"/healthz: {status} {body}")
        assert status == 503
        health = json.loads(body)
        assert health["status"] == "degraded" and health["heldInMemory"] == 1, health
        _, page = fetch_local(f"http://{listen}/")
        assert '<td id="queue-held"><span class="state down">1 answer not on disk' in page
        _, metrics = fetch_local(f"http://{listen}/metrics")
        assert "\ntolvane_queue_held_in_memory 1\n" in metrics, metrics

        # The reconnect delivers it from memory: all is well again.
        portal.wait_for_connection(2, timeout=30)
        wait_until(lambda: replayed_on(portal, 2, "r-held"), 15, "the replayed answer")
        wait_until(lambda: fetch_local(f"http://{listen}/healthz")[0] == 200, 10, "healthy again")
        assert "Queued message (requestId=r-held" not in agent.output(), agent.output()
    finally:
        agent.stop()
    dpkg(sandbox, "-P tolvane")
