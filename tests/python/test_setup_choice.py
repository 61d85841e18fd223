"""The choices of scripts/setup.sh, made from the text apt and dpkg print: which Boost headers
package, and the system's python3 series."""

import pathlib
import subprocess

import pytest

CHOICE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup_choice.sh"


def shell(command, stdin=""):
    done = subprocess.run(["bash", "-c", f'. "$0"; {command}', str(CHOICE)], input=stdin,
                          capture_output=True, text=True, check=True, timeout=30)
    assert done.stderr == ""
    return done.stdout.strip()


def policy(*packages):
    """`apt-cache policy` text for (package, candidate) pairs; candidate None prints (none)."""
    return "".join(f"{name}:\n  Installed: (none)\n  Candidate: {candidate or '(none)'}\n"
                   f"  Version table:\n" + (f"     {candidate} 500\n        500 http://mirror/debian"
                                            f" main amd64 Packages\n" if candidate else "")
                   for name, candidate in packages)


BOOKWORM = [("libboost-dev", "1.74.0.3"), ("libboost1.74-dev", "1.74.0+ds1-21"),
            ("libboost1.81-dev", "1.81.0-5+deb12u1"), ("python3", "3.11.2-1+b1")]
TRIXIE = [("libboost-dev", "1.83.0.2+b2"), ("libboost1.83-dev", "1.83.0-4.2"),
          ("libboost1.88-dev", "1.88.0-1"), ("libboost1.81-dev", None), ("python3", "3.13.5-1")]


@pytest.mark.parametrize("packages, chosen", [
    (BOOKWORM, "libboost1.81-dev"),                    # default too old: the versioned one
    (TRIXIE, "libboost-dev"),                          # default new enough: preferred to 1.88
    (TRIXIE[::-1], "libboost-dev"),                    # whatever the order
    ([("libboost-dev", "1.74.0.3"), ("libboost1.81-dev", None)], ""),   # named but not packaged
    ([("libboost-dev", "1.74.0.3"), ("libboost1.9-dev", "1.9.0-1")], ""),   # 1.9 is older than 1.81
    ([("libboost1.81-dev", "1.81.0-5"), ("libboost1.100-dev", "1.100.0-1"),
      ("libboost1.83-dev", "1.83.0-4")], "libboost1.100-dev"),   # the newest, by number
    ([("libboost-dev", "1:1.81.0.1")], "libboost-dev"),          # an epoch
    ([("libboost-system1.83-dev", "1.83.0-4"), ("libboost-all-dev", "1.83.0.2")], ""),  # not the headers
    ([], ""),
])
def test_boost_is_chosen_from_the_candidates(packages, chosen):
    assert shell("policy_candidates | choose_boost", policy(*packages)) == chosen


def test_installed_boost_is_read_from_dpkg_lines():
    lines = ("libboost1.74-dev  not-installed\nlibboost1.81-dev 1.81.0-5+deb12u1 installed\n"
             "libboost-dev 1.74.0.3 config-files\n")
    installed = "installed_versions | choose_boost"
    assert shell(installed, lines) == "libboost1.81-dev"
    assert shell(installed, lines.replace(" installed", " half-installed")) == ""


@pytest.mark.parametrize("version, series, number", [
    ("3.13.5-1", "3.13", 3013),
    ("3.11.2-1+b1", "3.11", 3011),
    ("1:3.12.0-1", "3.12", 3012),
    ("3.012", "3.12", 3012),                           # not read as octal
    ("1.83.0.2+b2", "1.83", 1083),
    ("", "", 0),                                       # no candidate
    ("(none)", "", 0),
    ("3", "", 0),
    ("99999999999999999999.1", "", 0),                 # too long to be a version: no overflow
])
def test_versions_compare_by_series(version, series, number):
    assert shell(f"echo \"$(major_minor '{version}')|$(version_number '{version}')\"") \
        == f"{series}|{number}"


def test_the_system_python_is_read_from_the_policy():
    text = policy(*TRIXIE)
    assert shell("policy_candidates | candidate_of python3", text) == "3.13.5-1"
    assert shell("policy_candidates | candidate_of python3", policy(*BOOKWORM)) == "3.11.2-1+b1"
    assert shell("policy_candidates | candidate_of python3", policy(("python3", None))) == ""
