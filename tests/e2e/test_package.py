"""The Debian package: its contents as dpkg-deb shows them, and a real
install, remove and purge with dpkg.

dpkg runs inside a throw-away copy of this machine: an overlay of / in a
private mount namespace, entered with chroot. Everything the package and its
maintainer scripts write lands in the overlay's upper directory, which the
test reads and then deletes; the real file system is never changed. No
systemd runs here, so the copy gets the signs of a systemd machine (the
/run/systemd/system directory) and a stand-in systemctl that records its
arguments: the scripts' logic and the agent's own service actions run for
real, and the recorded calls show what systemd would have been asked.

The package comes from $TOLVANE_DEB, else build/tolvane_*_amd64.deb
(scripts/package.sh builds it).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import textwrap
from pathlib import Path

import pytest

from harness import (AGENT_ID, REPO_ROOT, LOOPBACK, free_port, render_ini, wait_until)

STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def find_deb() -> Path | None:
    value = os.environ.get("TOLVANE_DEB")
    if value:
        return Path(value)
    found = sorted((REPO_ROOT / "build").glob("tolvane_*_amd64.deb"))
    return found[-1] if found else None


DEB = find_deb()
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
    assert entries["/etc/tolvane/config.ini"][0] == "-rw-r-----"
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
    for lib in ("libc6", "libcurl4", "libssl3"):
        assert lib in depends, depends


def test_maintainer_scripts_and_conffiles(tmp_path):
    run(["dpkg-deb", "-e", str(DEB), str(tmp_path)])
    assert (tmp_path / "conffiles").read_text().split() == ["/etc/tolvane/config.ini"]
    for script in ("postinst", "prerm", "postrm"):
        path = tmp_path / script
        assert path.stat().st_mode & 0o777 == 0o755, script
        checked = run(["sh", "-n", str(path)])
        assert checked.returncode == 0, checked.stderr
        assert path.read_text().startswith("#!/bin/sh\n")


def test_packaged_config_points_state_at_var():
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(DEB)], stdout=subprocess.PIPE) as p:
        text = run(["tar", "-xO", "./etc/tolvane/config.ini"], stdin=p.stdout).stdout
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
        # Stand-in for systemctl: records the call, succeeds.
        echo "$*" >> /var/tmp/systemctl.calls
        exit 0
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


def test_install_remove_purge(sandbox):
    real_before = Path("/opt/tolvane").exists(), Path("/etc/tolvane").exists()

    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    assert sandbox.systemctl_calls() == ["enable Tolvane.service", "daemon-reload",
                                         "start Tolvane.service"]
    unit = sandbox.path("/etc/systemd/system/Tolvane.service").read_text()
    assert "ExecStart=/opt/tolvane/tolvane\n" in unit
    assert "ConditionFileIsExecutable=/opt/tolvane/tolvane\n" in unit
    assert (sandbox.path("/var/lib/tolvane").stat().st_mode & 0o777) == 0o700
    assert sandbox.path("/var/log/tolvane").is_dir()
    assert os.readlink(sandbox.path("/opt/tolvane/config.ini")) == "/etc/tolvane/config.ini"
    status = sandbox.run("dpkg-query -W -f='${Status}' tolvane").stdout
    assert status == "install ok installed"
    # systemd's own parser accepts the unit the agent wrote for itself.
    if shutil.which("systemd-analyze"):
        verified = sandbox.run("systemd-analyze verify --man=no "
                               "/etc/systemd/system/Tolvane.service")
        said = verified.stdout + verified.stderr
        # It exits 0 even for lines it ignores; those name the file.
        assert verified.returncode == 0 and "Tolvane.service" not in said, said

    dpkg(sandbox, "-r tolvane")
    calls = sandbox.systemctl_calls()[3:]
    assert calls == ["stop Tolvane.service", "disable Tolvane.service"]
    assert not sandbox.exists("/etc/systemd/system/Tolvane.service")
    assert not sandbox.exists("/opt/tolvane/tolvane")
    # Removal keeps the configuration (a conffile) and the queue.
    assert sandbox.exists("/etc/tolvane/config.ini")
    assert sandbox.exists("/var/lib/tolvane")

    dpkg(sandbox, "-P tolvane")
    for gone in ("/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane", "/opt/tolvane"):
        assert not sandbox.exists(gone), gone

    # Nothing of it reached the real machine.
    assert (Path("/opt/tolvane").exists(), Path("/etc/tolvane").exists()) == real_before
    assert not Path("/etc/systemd/system/Tolvane.service").exists()


def test_upgrade_keeps_the_service_and_the_config(sandbox):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    conf = "/etc/tolvane/config.ini"
    edited = sandbox.run(f"sed -i 's/^AgentID .*/AgentID            = kept-id/' {conf}")
    assert edited.returncode == 0, edited.stderr
    dpkg(sandbox, "-i --force-confold /var/tmp/tolvane.deb")
    calls = sandbox.systemctl_calls()
    # Reinstall: stopped by the old prerm, started by the new postinst; the
    # unit already exists, so it is not enabled twice.
    assert calls[3:] == ["stop Tolvane.service", "start Tolvane.service"], calls
    assert "kept-id" in sandbox.path(conf).read_text()
    assert sandbox.exists("/etc/systemd/system/Tolvane.service")
    dpkg(sandbox, "-P tolvane")


# The installed layout at run time: the agent, started from /opt/tolvane,
# registers with a portal on loopback and saves its ID through the link into
# /etc/tolvane/config.ini, which stays a file; its queue is in /var/lib.
def test_installed_agent_saves_its_id_into_etc(sandbox, portal, tmp_path):
    dpkg(sandbox, "-i /var/tmp/tolvane.deb")
    listen = f"{LOOPBACK}:{free_port()}"
    config = render_ini({
        "Portal": {"URL": portal.ws_url, "APIURL": portal.api_url, "HeartbeatInterval": "1",
                   "StatusPollInterval": "1", "ConnectionTimeout": "5"},
        "Queue": {"FilePath": "/var/lib/tolvane/queue.jsonl"},
        "Logging": {"File": "/var/log/tolvane/tolvane.log", "Console": "true"},
        "Status": {"Listen": listen},
    })
    conf = sandbox.path("/etc/tolvane/config.ini")
    conf.write_text(config)
    proc = sandbox.popen("exec /opt/tolvane/tolvane", tmp_path / "agent.log")
    try:
        portal.wait_for_connection(timeout=30)
        wait_until(lambda: AGENT_ID in conf.read_text(), 10, "the agent ID in /etc/tolvane")
        assert not conf.is_symlink()
        assert os.readlink(sandbox.path("/opt/tolvane/config.ini")) == "/etc/tolvane/config.ini"
        log = (tmp_path / "agent.log").read_text()
        assert "Offline queue initialized: /var/lib/tolvane/queue.jsonl" in log, log
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
    dpkg(sandbox, "-P tolvane")
