"""plot(host="0.0.0.0"): which names a request may give the server in its Host. Run in a network namespace
of its own, whose only interface is loopback, so that the server listening on every interface listens on
loopback alone."""

import json
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

FORBIDDEN = b"Forbidden: this server answers requests for localhost and its own address only"
TESTS = pathlib.Path(__file__).resolve().parent

# In the namespace: the server of test_dashboard_server's script on 0.0.0.0, then each Host asked for.
DRIVER = textwrap.dedent("""
    import json, pathlib, sys
    sys.path.insert(0, sys.argv[1])
    from test_dashboard_server import free_port, get, listening_addresses, running, start, wait_until_serving, web_folder
    folder, hosts = pathlib.Path(sys.argv[2]), json.loads(sys.argv[3])
    web_folder(folder)
    port = free_port()
    with running(start(folder, port, host="0.0.0.0")) as process:
        wait_until_serving(process, port)
        listening = listening_addresses(port)
        answers = {host: get(port, "/api/health", headers={"Host": host.format(port=port)})[::2] for host in hosts}
    print(json.dumps({"listening": listening,
                      "answers": {host: [status, body.decode()] for host, (status, body) in answers.items()}}))
""")

NAMES = ["myserver.lan", "myserver.lan:{port}", "dashboard.example.com:{port}", "localhost.:{port}", "localhost."]
ADDRESSES = ["localhost:{port}", "LOCALHOST", "127.0.0.1:{port}", "[::1]:{port}", "192.168.1.20:{port}",
             "10.0.0.7", "[fe80::1]:{port}"]


def in_a_network_of_its_own(argv):
    """argv in new user and network namespaces, with loopback up; None where this system refuses them."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    command = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    if subprocess.run([*command, "true"], capture_output=True).returncode != 0:
        return None
    return [*command, *argv]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    command = in_a_network_of_its_own([sys.executable, "-c", DRIVER, str(TESTS),
                                       str(tmp_path_factory.mktemp("served")), json.dumps(NAMES + ADDRESSES)])
    if command is None:
        pytest.skip("no network namespace of its own for a server on 0.0.0.0 here")
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def test_it_listens_on_every_interface(served):
    assert served["listening"] == ["00000000"]            # 0.0.0.0


@pytest.mark.parametrize("host", NAMES)
def test_a_host_name_is_refused(served, host):
    assert served["answers"][host] == [403, FORBIDDEN.decode()]


@pytest.mark.parametrize("host", ADDRESSES)
def test_localhost_and_any_address_are_answered(served, host):
    status, body = served["answers"][host]
    assert status == 200 and json.loads(body)["status"] == "healthy"
